#pragma once
// Migrations that bring database files of older versions forward. Each is
// safe to repeat on a file that is already current.
#include <functional>
#include <optional>
#include <string_view>

#include "app/db/database.h"

namespace app::db {

// The tax rules that two data repairs need (the category of a tax type, the
// prepayment types and their category); they belong to the calculation layer
// above this one, and the application installs them before the first
// initialization. Without them those two repairs wait for a run that has them.
struct TaxRules {
  std::function<std::string(std::string_view)> category_for_type;
  std::function<bool(std::string_view)> is_prepayment_type;
  std::function<std::optional<std::string>(std::string_view)> prepayment_category;
};
void set_tax_rules(TaxRules rules);

// Each runs inside the caller's transaction when one is open (the
// initialization runs them all in one) and commits nothing itself.
void apply_lightweight_migrations(Connection& conn);
// Returns the projection report: `revision`, `legacy_users`,
// `workspace_members` and, per older user column ("table.column"),
// `legacy_count` and `unmapped_count`.
Json apply_workspace_identity_projection(Connection& conn);
void apply_planning_migrations(Connection& conn);

inline constexpr const char* MIGRATION_REVISION = "2026-08-21-workspace-identity-projection-v2";

// A new public token of a support thread: 24 random bytes in URL-safe Base64
// without padding (32 characters), drawn again while a thread has it.
std::string new_support_thread_token(Connection& conn);

// Rebuilds `table` as `columns_sql` (used where a constraint changes): rows
// keep their ids and the columns both definitions share; then `index_sql`.
// Under a savepoint: a failure leaves the old table as it was.
void rebuild_table(Connection& conn, const std::string& table, const std::string& columns_sql,
                   const std::string& index_sql);

// Helpers for migrations: column presence and guarded additions.
bool table_exists(Connection& conn, const std::string& table);
bool column_exists(Connection& conn, const std::string& table, const std::string& column);
// ALTER TABLE ... ADD COLUMN when the table exists and lacks the column.
// `table`, `column` and `definition` come from the program's fixed lists.
void add_column_if_missing(Connection& conn, const std::string& table, const std::string& column,
                           const std::string& definition);

}  // namespace app::db
