#pragma once
// Approval requests: a guarded write that must be confirmed is stored as a
// request instead of being performed; a confirmer later approves it (the
// stored write is performed by the module's apply function) or rejects it,
// and the requester may withdraw it while it is pending.
//
// States: "pending" -> "processing" (claimed by one reviewer) -> "approved";
// "processing" -> "pending" when the apply function fails; "pending" ->
// "rejected" or "withdrawn". "approved", "rejected" and "withdrawn" are
// final. Claims and state moves are conditional updates, so two reviewers
// approving at once apply the request once; the other is refused.
//
// A request claimed by a process that dies before its final step stays
// "processing"; no route releases it.
//
// Errors are ApiError (403, 404, 409) and ValidationError (400) with the
// messages of the request routes; an apply function's own error reaches the
// caller unchanged after the claim is released. Thread-safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::confirmation {

using identity::CurrentUser;

// ---- which writes are held

// Project, ledger and business writes under the company-wide rule: a
// company, business role "staff" or "staff_approver", action CREATE, UPDATE
// or DELETE, module LEDGER, PROJECT or BUSINESS, and the approval switch on.
bool should_submit_for_approval(const CurrentUser& user, const std::string& module, const std::string& action);
// Data writes of one kind of data: action CREATE, UPDATE or DELETE, a
// company, the approval switch on, and the kind's mode stored and not "off".
bool should_submit_data_confirmation(const CurrentUser& user, const std::string& confirmation_module,
                                     const std::string& action = "CREATE");
// The bookkeeping keys a held data write adds to its payload
// (`_data_confirmation_module_code`, `_data_confirmation_mode`,
// `_data_confirmation_assigned_user_id`).
Json data_confirmation_payload_metadata(int64_t company_id, const std::string& confirmation_module);
// The body without any key that starts with "_data_confirmation_".
Json clean_data_confirmation_metadata(const Json& body);

// Stores a pending request and answers its record. 400
// "确认申请必须归属客户公司" for a person without company.
Json create_approval_request(const CurrentUser& user, const std::string& module, const std::string& action,
                             const std::string& object_type, const std::string& title, const Json& body,
                             std::optional<std::string> object_id = std::nullopt);

// ---- handling requests

// The stored request row (as JSON: id, module, action, object_type,
// object_id, ...) and its payload, for an apply function.
using ApplyFunction = std::function<Json(const Json& request, const Json& payload, const CurrentUser& reviewer)>;

// The requests of the person's company with the given status ("" for all),
// newest first, keeping those the person may handle. Confirmers only.
Json list_company_approval_requests(const CurrentUser& user, const std::string& status = "pending");
// The person's own requests, every status, newest first.
Json list_my_approval_requests(const CurrentUser& user);
// The company's requests in the given states, newest first, as stored
// (every column; `payload_json` as its raw text). No access check: for
// screens that show a project's pending and rejected changes in place.
std::vector<db::Row> company_requests_in_states(int64_t company_id, const std::vector<std::string>& states);
// The stored payload of a request of the person's company; 404
// "确认申请不存在" otherwise.
Json approval_request_payload(const CurrentUser& user, int64_t request_id);
// Claim, apply, finish; answers the request record with `result`.
Json approve_request(const CurrentUser& user, int64_t request_id, const std::string& comment,
                     const ApplyFunction& apply);
Json reject_request(const CurrentUser& user, int64_t request_id, const std::string& comment);
// The requester takes back a pending request; nothing else changes.
Json withdraw_request(const CurrentUser& user, int64_t request_id);

}  // namespace app::services::confirmation
