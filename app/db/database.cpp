#include "app/db/database.h"

#include <charconv>
#include <cstdlib>

#include "app/core/request_context.h"

namespace app::db {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  throw DbError(code, msg.empty() ? what : msg);
}

std::string double_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}
}  // namespace

int64_t Value::as_int(int64_t def) const {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) {
    char* end = nullptr;
    long long n = std::strtoll(s->c_str(), &end, 10);
    if (end != s->c_str()) return n;
  }
  return def;
}

double Value::as_double(double def) const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v_)) {
    char* end = nullptr;
    double n = std::strtod(s->c_str(), &end);
    if (end != s->c_str()) return n;
  }
  return def;
}

std::string Value::as_text(const std::string& def) const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v_)) return double_text(*d);
  if (auto* b = std::get_if<Blob>(&v_)) return b->bytes;
  return def;
}

Json Value::to_json() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return nullptr;
}

int Row::index_of(std::string_view name) const {
  const auto& c = *cols_;
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i] == name) return static_cast<int>(i);
  return -1;
}

const Value& Row::operator[](std::string_view name) const {
  int i = index_of(name);
  if (i < 0) throw std::out_of_range("no column " + std::string(name));
  return vals_[static_cast<size_t>(i)];
}

int64_t Row::get_int(std::string_view name, int64_t def) const {
  int i = index_of(name);
  return i < 0 ? def : vals_[static_cast<size_t>(i)].as_int(def);
}
double Row::get_double(std::string_view name, double def) const {
  int i = index_of(name);
  return i < 0 ? def : vals_[static_cast<size_t>(i)].as_double(def);
}
std::string Row::get_text(std::string_view name, const std::string& def) const {
  int i = index_of(name);
  return i < 0 ? def : vals_[static_cast<size_t>(i)].as_text(def);
}
std::optional<std::string> Row::get_optional_text(std::string_view name) const {
  int i = index_of(name);
  if (i < 0 || vals_[static_cast<size_t>(i)].is_null()) return std::nullopt;
  return vals_[static_cast<size_t>(i)].as_text();
}
bool Row::is_null(std::string_view name) const {
  int i = index_of(name);
  return i < 0 || vals_[static_cast<size_t>(i)].is_null();
}
Json Row::to_json() const {
  Json o = Json::object();
  for (size_t i = 0; i < vals_.size(); ++i) o[(*cols_)[i]] = vals_[i].to_json();
  return o;
}

Connection::Connection(const fs::path& path) : path_(path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(rc, msg + ": " + path.string());
  }
  sqlite3_extended_result_codes(db_, 1);
  try {
    exec_script("PRAGMA foreign_keys = ON");
    exec_script("PRAGMA busy_timeout = 10000");
    exec_script("PRAGMA journal_mode = WAL");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection Connection::open_read_only(const fs::path& path) {
  Connection c;
  c.path_ = path;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
    sqlite3_close(c.db_);
    c.db_ = nullptr;
    throw DbError(rc, msg);
  }
  sqlite3_extended_result_codes(c.db_, 1);
  sqlite3_busy_timeout(c.db_, 10000);
  return c;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), path_(std::move(o.path_)) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    path_ = std::move(o.path_);
    o.db_ = nullptr;
  }
  return *this;
}

void Connection::exec_script(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(sqlite3_extended_errcode(db_), msg);
  }
}

std::optional<Row> Connection::fetch_one(const std::string& sql, const Params& params) {
  Statement st(*this, sql);
  st.bind(params);
  if (st.step()) return st.row();
  return std::nullopt;
}

std::vector<Row> Connection::fetch_all(const std::string& sql, const Params& params) {
  Statement st(*this, sql);
  st.bind(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

int64_t Connection::execute(const std::string& sql, const Params& params) {
  Statement st(*this, sql);
  st.bind(params);
  while (st.step()) {
  }
  return sqlite3_last_insert_rowid(db_);
}

int64_t Connection::changes() const { return sqlite3_changes(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Statement::Statement(Connection& c, const std::string& sql) : conn_(c) {
  int rc = sqlite3_prepare_v2(c.db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(c.db_, rc, "prepare failed");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(const Params& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const auto& v = params[i].variant();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v))
      rc = sqlite3_bind_null(stmt_, idx);
    else if (auto* n = std::get_if<int64_t>(&v))
      rc = sqlite3_bind_int64(stmt_, idx, *n);
    else if (auto* d = std::get_if<double>(&v))
      rc = sqlite3_bind_double(stmt_, idx, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text(stmt_, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else if (auto* b = std::get_if<Blob>(&v))
      rc = sqlite3_bind_blob(stmt_, idx, b->bytes.data(), static_cast<int>(b->bytes.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(conn_.db_, rc, "bind failed");
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(conn_.db_, rc, "step failed");
}

Row Statement::row() {
  int n = sqlite3_column_count(stmt_);
  if (!cols_) {
    auto cols = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) cols->push_back(sqlite3_column_name(stmt_, i));
    cols_ = cols;
  }
  std::vector<Value> vals;
  vals.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: vals.emplace_back(static_cast<long long>(sqlite3_column_int64(stmt_, i))); break;
      case SQLITE_FLOAT: vals.emplace_back(sqlite3_column_double(stmt_, i)); break;
      case SQLITE_TEXT:
        vals.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                                      static_cast<size_t>(sqlite3_column_bytes(stmt_, i))));
        break;
      case SQLITE_BLOB: {
        const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        vals.emplace_back(Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))});
        break;
      }
      default: vals.emplace_back(nullptr);
    }
  }
  return Row(cols_, std::move(vals));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Transaction::Transaction(Connection& c, bool immediate) : conn_(c) {
  conn_.exec_script(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!done_ && conn_.in_transaction()) {
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  conn_.exec_script("COMMIT");
  done_ = true;
  request_context().committed_write = true;
}

Connection get_connection(const std::optional<fs::path>& path) {
  return Connection(path ? *path : current_database_path());
}

std::optional<Row> fetch_one(const std::string& sql, const Params& params, const std::optional<fs::path>& path) {
  Connection c = get_connection(path);
  return c.fetch_one(sql, params);
}

std::vector<Row> fetch_all(const std::string& sql, const Params& params, const std::optional<fs::path>& path) {
  Connection c = get_connection(path);
  return c.fetch_all(sql, params);
}

int64_t execute(const std::string& sql, const Params& params, const std::optional<fs::path>& path) {
  Connection c = get_connection(path);
  int64_t id = c.execute(sql, params);
  if (c.changes() > 0) request_context().committed_write = true;
  return id;
}

}  // namespace app::db
