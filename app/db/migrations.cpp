#include "app/db/migrations.h"

namespace app::db {

bool table_exists(Connection& conn, const std::string& table) {
  return conn.fetch_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

bool column_exists(Connection& conn, const std::string& table, const std::string& column) {
  auto row = conn.fetch_one("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column});
  return row.has_value();
}

void add_column_if_missing(Connection& conn, const std::string& table, const std::string& column,
                           const std::string& definition) {
  if (!table_exists(conn, table) || column_exists(conn, table, column)) return;
  conn.exec_script("ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
}

// The column additions for files of older versions. Each area adds its own
// steps here as its tables evolve.
void apply_lightweight_migrations(Connection& conn) {
  add_column_if_missing(conn, "system_modules", "status", "TEXT NOT NULL DEFAULT 'active'");
}

void apply_workspace_identity_projection(Connection& conn) {}

void apply_planning_migrations(Connection& conn) {}

}  // namespace app::db
