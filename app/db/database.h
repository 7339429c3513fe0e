#pragma once
// The single way the system opens SQLite databases.
//
// get_connection hands out a connection to the given file, else to the
// request's current workspace database, else to the main database. Connections
// are pooled per database file (keyed by the absolute, lexically normal path):
// a unit of work takes one, uses it alone and gives it back when its
// Connection goes away. A connection goes back only clean (no open
// transaction, no statement in progress, no failed statement); any other is
// closed. A pooled connection whose file was deleted or replaced by another
// file at the same path is closed, never used: it would read the old file or
// bring a deleted one back. drain_pool(path) retires every connection of a
// file after the file was replaced by a restore or removed.
//
// Set-up: a new connection gets foreign keys on and a 10 s busy timeout once;
// journal_mode = WAL, which persists in the file, is set when the process
// first opens that file. Each connection keeps its prepared statements (keyed
// by SQL text, reset and unbound between uses; a bounded cache). SQLite runs
// in multi-thread mode without memory statistics (configure_sqlite, before
// the first connection).
//
// fetch_one / fetch_all / execute are the shorthand calls of one statement
// each. A unit of work wraps its writes in one Transaction.
//
// Threads and lifetimes: a Connection is used by one thread at a time (it may
// be moved to another thread between uses). A Statement or Transaction must
// not outlive the Connection it was made on. The pool itself, get_connection,
// drain_pool and drain_all_pools are safe to call from any thread.
//
// Failures: every SQLite error (opening, preparing, binding, stepping,
// committing) is thrown as DbError carrying SQLite's extended result code;
// Row::operator[] with an unknown name throws std::out_of_range.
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

  // Reading a column by name: a column the row does not have is a
  // programming fault and throws std::out_of_range (so a misspelt name never
  // reads as 0); NULL reads as `def` (get_optional_text: nullopt).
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
class Transaction;

class Connection {
 public:
  // Opens a fresh connection to `path` (creating its parent folder) with the
  // three pragmas; it is not pooled and is closed when destroyed. For set-up
  // work on a file (initialization, migrations); requests use get_connection.
  explicit Connection(const std::filesystem::path& path);
  // Opens without the pragmas, read-only, not pooled; for inspecting backup
  // or uploaded files that must not be changed.
  static Connection open_read_only(const std::filesystem::path& path);
  // A pooled connection goes back to its pool (or is closed when it is not
  // clean); any other is closed.
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const;
  const std::filesystem::path& path() const { return path_; }

  // Runs a script of several statements (no parameters).
  void exec_script(const std::string& sql);
  std::optional<Row> fetch_one(const std::string& sql, const Params& params = {});
  std::vector<Row> fetch_all(const std::string& sql, const Params& params = {});
  // Runs one statement; returns the row id of the last insert made since the
  // connection was handed out (0 when none).
  int64_t execute(const std::string& sql, const Params& params = {});
  // Rows changed by the last statement since the connection was handed out.
  int64_t changes() const;
  bool in_transaction() const;
  // Streams rows to `f` without collecting them.
  template <class F>
  void for_each(const std::string& sql, const Params& params, F&& f);

  // The connection's SQLite handle with its statement cache and pool
  // bookkeeping (defined in database.cpp).
  struct Handle;

 private:
  Connection(std::unique_ptr<Handle> h, std::filesystem::path path);
  friend class Statement;
  friend class Transaction;
  friend Connection get_connection(const std::optional<std::filesystem::path>& path);
  std::unique_ptr<Handle> h_;
  std::filesystem::path path_;
};

// One statement of a connection, taken from the connection's cache (or
// prepared) and given back reset, with its bindings cleared, when destroyed.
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
  // SQLite's statement itself, for readers that bind and take columns by
  // position without Row objects. It stays owned by this Statement (reset and
  // cached again on destruction): never finalize it.
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Connection::Handle& h_;
  std::string sql_;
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
// back on destruction unless committed, and then the connection is closed
// rather than pooled again.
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

// A connection to the given file, else the request's current workspace
// database, else the main database: an idle pooled one whose file is still the
// one it opened, else a new one (creating the file and its folder when
// missing).
Connection get_connection(const std::optional<std::filesystem::path>& path = std::nullopt);

// Retires the pool of one file: idle connections are closed now, those in use
// are closed when given back, and the next connection sets the file's journal
// mode again. Call it after the file was replaced or removed.
void drain_pool(const std::filesystem::path& path);
// The same for every file (shut-down).
void drain_all_pools();

// Process-wide SQLite settings (multi-thread mode, no memory statistics);
// runs once, before the first connection. Harmless to call again.
void configure_sqlite();

std::optional<Row> fetch_one(const std::string& sql, const Params& params = {},
                             const std::optional<std::filesystem::path>& path = std::nullopt);
std::vector<Row> fetch_all(const std::string& sql, const Params& params = {},
                           const std::optional<std::filesystem::path>& path = std::nullopt);
// Runs one statement and commits; returns the last inserted row id (0 when
// the connection inserted nothing).
int64_t execute(const std::string& sql, const Params& params = {},
                const std::optional<std::filesystem::path>& path = std::nullopt);

// Runs `f(conn)` in one transaction on a connection of its own: committed when f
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
