// Service-to-service calls of the cloud business service (X-Cloud-Service-Key).
#include "tools/account-service/common.h"

namespace account_service {

void add_internal_routes(Service&) {}

}  // namespace account_service
