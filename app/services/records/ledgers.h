#pragma once
// The special ledgers of a project: tax records, management fees, guarantees,
// partner transfers, penalties, deductions and positive adjustments. Ledger
// types reach SQL only through the fixed LEDGER_TYPES map.
#include <cstdint>
#include <string>

#include "app/core/json.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

// Rows of the ledger, in id order (404 "台账类型不存在" for an unknown type,
// 404 "项目不存在" for a project the person may not see).
Json list_ledger(const identity::CurrentUser& user, const std::string& ledger_type, int64_t project_id);

}  // namespace app::services::records
