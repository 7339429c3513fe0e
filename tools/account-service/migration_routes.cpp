// The data-location choice and the migration steps of a company.
#include "tools/account-service/common.h"

namespace account_service {

void add_migration_routes(Service&) {}

}  // namespace account_service
