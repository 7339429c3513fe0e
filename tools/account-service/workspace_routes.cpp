// Company administration under /api/client/workspaces/{workspace}.
#include "tools/account-service/common.h"

namespace account_service {

void add_workspace_routes(Service&) {}

}  // namespace account_service
