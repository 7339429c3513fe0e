#pragma once
// SQLite alone, the floor the project benchmarks measure against: the
// loader's statements for one project (its own row, then its business rows),
// taken from the connection's statement cache as the service takes them,
// each row stepped and every column read by position (value or text
// pointer), with nothing built from them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>

#include "app/db/database.h"
#include "app/services/taxes/loader.h"

namespace bench_support {

// Returns a checksum of what was read, so that nothing is optimised away.
inline double read_project_rows(app::db::Connection& c, int64_t project_id) {
  double sum = 0;
  for (const char* sql : app::services::taxes::project_row_statements()) {
    app::db::Statement statement(c, sql);
    sqlite3_stmt* st = statement.raw();
    sqlite3_bind_int64(st, 1, project_id);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int cols = sqlite3_column_count(st);
      for (int i = 0; i < cols; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: sum += static_cast<double>(sqlite3_column_int64(st, i)); break;
          case SQLITE_FLOAT: sum += sqlite3_column_double(st, i); break;
          case SQLITE_TEXT:
            sum += sqlite3_column_bytes(st, i);
            benchmark::DoNotOptimize(sqlite3_column_text(st, i));
            break;
          default: break;
        }
      }
    }
  }
  return sum;
}

}  // namespace bench_support
