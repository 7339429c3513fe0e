#pragma once
// The special ledgers of a project: tax records, management fees, guarantees,
// partner transfers (two generations of entry form), penalties, deductions and
// positive adjustments, and the execution overview of the fee and the
// guarantee. Ledger types reach SQL only through the fixed LEDGER_TYPES map;
// only the declared fields of a ledger's body are ever written.
//
// Every change runs: ledger type -> stored row visible and its project open
// (update, delete) -> tax-record normalisation, deduction and positive
// adjustment checks -> data-confirmation decision -> the common and per-ledger
// checks -> one transaction -> audit entry.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

// True for the ledger types of the generic list, update and delete routes
// (every type but "partner-transactions-v2").
bool is_generic_ledger_type(const std::string& ledger_type);

// Rows of the ledger, in id order (404 "台账类型不存在" for an unknown type,
// 404 "项目不存在" for a project the person may not see). With
// `include_approvals`, the company's pending and rejected confirmation
// requests of this ledger mark their rows or come first as draft rows.
Json list_ledger(const identity::CurrentUser& user, const std::string& ledger_type, int64_t project_id,
                 bool include_approvals = false);
// {management_fee, guarantee} of the project.
Json ledger_execution_overview(const identity::CurrentUser& user, int64_t project_id);

// {id} or the confirmation answer; `ledger_type` may be "partner-transactions-v2".
Json create_ledger_record(const identity::CurrentUser& user, const std::string& ledger_type, const Json& body);
// {id, message "台账记录修改成功"} or the confirmation answer.
Json update_ledger_record(const identity::CurrentUser& user, const std::string& ledger_type, int64_t record_id,
                          const Json& body);
// {id, message "项目往来修改成功"} or the confirmation answer.
Json update_partner_transaction_v2(const identity::CurrentUser& user, int64_t record_id, const Json& body);
// {id, message "台账记录已删除"} or the confirmation answer.
Json delete_ledger_record(const identity::CurrentUser& user, const std::string& ledger_type, int64_t record_id);

// Performs a confirmed change for the approval service (every check runs
// again in the reviewer's name). `request` is the stored request row
// (`action`, `object_id`); the payload carries `_ledger_type` and, for
// updates and deletes, `_ledger_record_id`.
Json apply_ledger_approval_payload(const Json& payload, const identity::CurrentUser& reviewer, const Json& request);

}  // namespace app::services::records
