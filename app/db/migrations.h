#pragma once
// Migrations that bring database files of older versions forward. Each is
// safe to repeat on a file that is already current.
#include "app/db/database.h"

namespace app::db {

void apply_lightweight_migrations(Connection& conn);
void apply_workspace_identity_projection(Connection& conn);
void apply_planning_migrations(Connection& conn);

// Helpers for migrations: column presence and guarded additions.
bool table_exists(Connection& conn, const std::string& table);
bool column_exists(Connection& conn, const std::string& table, const std::string& column);
// ALTER TABLE ... ADD COLUMN when the table exists and lacks the column.
// `table`, `column` and `definition` come from the program's fixed lists.
void add_column_if_missing(Connection& conn, const std::string& table, const std::string& column,
                           const std::string& definition);

}  // namespace app::db
