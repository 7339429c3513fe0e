#pragma once
// Closure (收口) of a finished project: its status with the four checks
// (upstream final settlement, archive documents returned, no unhandled
// exception, partner balances settled), closing with a snapshot of its
// figures, and reopening with a remark. A closed project refuses writes
// (projects::ensure_project_open). Both steps may wait for company approval
// (module PROJECT, action UPDATE; object types "ProjectClosure" and
// "ProjectReopen"); an approved request comes back through the two apply
// functions below, which run the same steps in the reviewer's name.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::lifecycle {

using identity::CurrentUser;

// GET closure-status: the project, the checks, the archive and exception
// lists (with their pending and rejected requests laid in), the unsettled
// partner balances, the available balance and the guarantee still held,
// the fixed notices. 404 "项目不存在"; a failing calculation answers 400.
Json closure_status(const CurrentUser& user, int64_t project_id);

// POST close: {id, project_status "已收口", closure_snapshot, message} or the
// approval answer; an already closed project answers "项目已经收口" unchanged;
// failed checks answer 400 "项目暂不能收口：" with their details.
Json submit_project_closure(const CurrentUser& user, int64_t project_id);
// POST reopen: {id, project_status "在建", message} or the approval answer;
// 400 "请填写撤销收口备注", "项目当前不是已收口状态".
Json submit_project_reopen(const CurrentUser& user, int64_t project_id, const std::string& remark);

// Apply functions of approved requests; 400 "收口确认缺少项目" and
// "撤销收口确认缺少项目或备注" when the payload lacks what they need.
Json apply_project_closure_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& request);
Json apply_project_reopen_approval_payload(const Json& payload, const CurrentUser& reviewer, const Json& request);

}  // namespace app::services::lifecycle
