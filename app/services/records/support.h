#pragma once
// What the record, ledger and settlement services share: the project facts
// they fill defaults from and writing rows. Bodies are read by
// app/http/body_reader.h; the sequence of a change is in change_pipeline.h.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/db/database.h"
#include "app/services/identity/current_user.h"

namespace app::services::records {

using identity::CurrentUser;

// ---- project facts
struct ProjectFacts {
  int64_t id = 0;
  std::optional<int64_t> customer_company_id;
  std::string project_no;
  int64_t owner_unit_id = 0;
  int64_t settlement_unit_id = 0;  // default settlement unit, else the owner
  int64_t invoice_unit_id = 0;     // default invoice unit, else settlement unit, else owner
  int64_t payer_unit_id = 0;       // default payer unit, else invoice unit, settlement unit, owner
  std::string vat_tax_method;      // "一般计税" when empty
};
// 400 "项目不存在" when the project is missing or deleted.
ProjectFacts load_project_facts(db::Connection& conn, int64_t project_id);
std::string unit_name(db::Connection& conn, int64_t unit_id);
// The change's project ("请先选择项目" when none), checked open for the
// person (404 "项目不存在" / 400 when the project is closed).
int64_t open_project(std::optional<int64_t> project_id, const CurrentUser& user);

// ---- writing rows (table and column names come from the callers' fixed lists)
using Columns = std::vector<std::pair<std::string, db::Value>>;
int64_t insert_row(db::Connection& conn, const char* table, const Columns& columns);
// Updates the live row `id`; 404 `not_found` when nothing changed.
void update_row(db::Connection& conn, const char* table, const Columns& columns, int64_t id,
                const std::string& not_found);
// Soft-deletes the live row `id`; 404 `not_found` when nothing changed.
void soft_delete_row(db::Connection& conn, const char* table, int64_t id, const std::string& not_found);

}  // namespace app::services::records
