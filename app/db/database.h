#pragma once
// The single way the system opens SQLite databases.
//
// get_connection opens a connection with the three pragmas (foreign keys,
// 10 s busy timeout, WAL) on the given file, else on the request's current
// workspace database, else on the main database. fetch_one / fetch_all /
// execute are the shorthand calls of one statement each. A unit of work opens
// its own connection and wraps its writes in one Transaction.
//
// Values are always bound parameters; only names from the program's own fixed
// lists may be placed into statement text.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/json.h"

namespace app::db {

struct Blob {
  std::string bytes;
};

// A bound parameter or a column value.
class Value {
 public:
  using Variant = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(static_cast<int64_t>(b ? 1 : 0)) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <class T>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_int() const { return std::holds_alternative<int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Blob>(v_); }
  const Variant& variant() const { return v_; }

  // Lenient readers: numbers from text are parsed; null gives the default.
  int64_t as_int(int64_t def = 0) const;
  double as_double(double def = 0.0) const;
  std::string as_text(const std::string& def = "") const;
  Json to_json() const;

 private:
  Variant v_;
};

using Params = std::vector<Value>;

// A result row, addressable by column name and by position.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<Value> vals)
      : cols_(std::move(cols)), vals_(std::move(vals)) {}
  size_t size() const { return vals_.size(); }
  const Value& operator[](size_t i) const { return vals_.at(i); }
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const { return index_of(name) >= 0; }
  const std::vector<std::string>& columns() const { return *cols_; }

  int64_t get_int(std::string_view name, int64_t def = 0) const;
  double get_double(std::string_view name, double def = 0.0) const;
  std::string get_text(std::string_view name, const std::string& def = "") const;
  std::optional<std::string> get_optional_text(std::string_view name) const;
  bool is_null(std::string_view name) const;
  // All columns in order, as a JSON object.
  Json to_json() const;

 private:
  int index_of(std::string_view name) const;
  std::shared_ptr<const std::vector<std::string>> cols_;
  std::vector<Value> vals_;
};

class DbError : public std::runtime_error {
 public:
  DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  bool is_constraint() const { return (code_ & 0xFF) == SQLITE_CONSTRAINT; }
  bool is_busy() const { return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED; }

 private:
  int code_;
};

class Statement;

class Connection {
 public:
  // Opens `path` (creating its parent folder) with the three pragmas.
  explicit Connection(const std::filesystem::path& path);
  // Opens without the pragmas, read-only; for inspecting backup or uploaded
  // files that must not be changed.
  static Connection open_read_only(const std::filesystem::path& path);
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

  // Runs a script of several statements (no parameters).
  void exec_script(const std::string& sql);
  std::optional<Row> fetch_one(const std::string& sql, const Params& params = {});
  std::vector<Row> fetch_all(const std::string& sql, const Params& params = {});
  // Runs one statement; returns the row id of the connection's last insert.
  int64_t execute(const std::string& sql, const Params& params = {});
  // Rows changed by the last statement.
  int64_t changes() const;
  bool in_transaction() const;
  // Streams rows to `f` without collecting them.
  template <class F>
  void for_each(const std::string& sql, const Params& params, F&& f);

 private:
  Connection() = default;
  friend class Statement;
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

class Statement {
 public:
  Statement(Connection& c, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void bind(const Params& params);
  // Steps once; true when a row is available.
  bool step();
  Row row();
  void reset();

 private:
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> cols_;
};

template <class F>
void Connection::for_each(const std::string& sql, const Params& params, F&& f) {
  Statement st(*this, sql);
  st.bind(params);
  while (st.step()) f(st.row());
}

// A transaction on one connection: BEGIN (or BEGIN IMMEDIATE, for a read
// followed by a dependent write such as numbering) on construction; rolled
// back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c, bool immediate = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// Opens a connection: the given file, else the request's current workspace
// database, else the main database.
Connection get_connection(const std::optional<std::filesystem::path>& path = std::nullopt);

std::optional<Row> fetch_one(const std::string& sql, const Params& params = {},
                             const std::optional<std::filesystem::path>& path = std::nullopt);
std::vector<Row> fetch_all(const std::string& sql, const Params& params = {},
                           const std::optional<std::filesystem::path>& path = std::nullopt);
// Runs one statement and commits; returns the last inserted row id (0 when
// the connection inserted nothing).
int64_t execute(const std::string& sql, const Params& params = {},
                const std::optional<std::filesystem::path>& path = std::nullopt);

// Runs `f(conn)` in one transaction on a fresh connection: committed when f
// returns, rolled back when it throws. The transaction takes the write lock
// at its start (BEGIN IMMEDIATE), waiting up to the busy timeout: a unit that
// reads and then writes can otherwise fail at once with "database is locked"
// when another writer committed in between.
template <class F>
auto unit_of_work(F&& f, bool immediate = true, const std::optional<std::filesystem::path>& path = std::nullopt) {
  Connection conn = get_connection(path);
  Transaction tx(conn, immediate);
  if constexpr (std::is_void_v<decltype(f(conn))>) {
    f(conn);
    tx.commit();
  } else {
    auto result = f(conn);
    tx.commit();
    return result;
  }
}

}  // namespace app::db
