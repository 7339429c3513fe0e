#pragma once
// Approving a request performs its stored write through the apply function
// of the module that filed it. This area sits above every module that files
// requests and is the one place that chooses between them; the request
// lifecycle itself (claim, release, finish) is the confirmation area's.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::approvals {

using identity::CurrentUser;

// The apply function of a stored request, in this order: module "PROJECT"
// with action "CREATE" (project creation); module "PROJECT" with object type
// "ProjectClosure" or "ProjectReopen" (closing and reopening); modules
// "BUSINESS", "SETTLEMENT", "LEDGER" (the change pipeline of records); module
// "ARCHIVE" (archive and exception records); anything else 400
// "该确认类型暂不支持自动生效". Answers the apply function's result.
Json apply_approval_request(const Json& request, const Json& payload, const CurrentUser& reviewer);

// approve_request of the confirmation area with the dispatch above.
Json approve(const CurrentUser& user, int64_t request_id, const std::string& comment);

}  // namespace app::services::approvals
