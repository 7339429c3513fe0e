#pragma once
// The five everyday kinds of project business: contracts (upstream and
// downstream), upstream invoices and receipts, downstream invoices and
// payments. Record types reach SQL only through the fixed table of kinds in
// business_records.cpp.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

// Rows of the project's live records, newest first (404 "项目不存在" for a
// project the person may not see).
Json list_business_records(const identity::CurrentUser& user, int64_t project_id);
// {id, record_type, record_type_name, message} or the confirmation answer.
// The record and its derived rows (tax lines, receipt deductions) commit
// together: a failing derived step fails the change and stores nothing.
Json create_business_record(const identity::CurrentUser& user, const Json& body);
Json update_business_record(const identity::CurrentUser& user, const std::string& record_type, int64_t record_id,
                            const Json& body);
Json delete_business_record(const identity::CurrentUser& user, const std::string& record_type, int64_t record_id);

// Performs a confirmed change for the approval service (every check runs
// again in the reviewer's name). `request` is the stored request row
// (`action`, `object_id`).
Json apply_business_record_approval_payload(const Json& payload, const identity::CurrentUser& reviewer,
                                            const Json& request);

}  // namespace app::services::records
