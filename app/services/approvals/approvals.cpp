/*
 * Sends an approved request to the apply function of the module that filed it, and hands that
 * choice to the confirmation area's approval flow.
 */
#include "app/services/approvals/approvals.h"

#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/body_reader.h"
#include "app/services/confirmation/requests.h"
#include "app/services/lifecycle/closure.h"
#include "app/services/projects/archives.h"
#include "app/services/projects/projects.h"
#include "app/services/records/approvals.h"

namespace app::services::approvals {

Json apply_approval_request(const Json& request, const Json& payload, const CurrentUser& reviewer) {
  const http::BodyReader in(request);
  // Module and action are upper-cased, so stored values in any case match, while object_type is
  // compared exactly as stored.
  const std::string module = to_upper(in.text_or("module", ""));
  const std::string action = to_upper(in.text_or("action", ""));
  if (module == "PROJECT" && action == "CREATE")
    return projects::create_project_from_approval_payload(payload, reviewer, request);
  const std::string object_type = in.text_or("object_type", "");
  // The CREATE test runs first, so a PROJECT request with action CREATE goes to project creation
  // even if its object type names a closure or reopen.
  if (module == "PROJECT" && object_type == "ProjectClosure")
    return lifecycle::apply_project_closure_approval_payload(payload, reviewer, request);
  if (module == "PROJECT" && object_type == "ProjectReopen")
    return lifecycle::apply_project_reopen_approval_payload(payload, reviewer, request);
  if (module == "BUSINESS" || module == "SETTLEMENT" || module == "LEDGER")
    return records::apply_approved_change(request, payload, reviewer);
  if (module == "ARCHIVE") return projects::apply_archive_approval_payload(payload, reviewer, request);
  throw ValidationError("该确认类型暂不支持自动生效");
}

Json approve(const CurrentUser& user, int64_t request_id, const std::string& comment) {
  // apply_approval_request is passed as the function that approve_request applies to the stored
  // request and payload.
  return confirmation::approve_request(user, request_id, comment, apply_approval_request);
}

}  // namespace app::services::approvals
