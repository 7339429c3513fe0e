#include "app/db/database.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include "app/core/paths.h"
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

int64_t Row::get_int(std::string_view name, int64_t def) const { return (*this)[name].as_int(def); }
double Row::get_double(std::string_view name, double def) const { return (*this)[name].as_double(def); }
std::string Row::get_text(std::string_view name, const std::string& def) const { return (*this)[name].as_text(def); }
std::optional<std::string> Row::get_optional_text(std::string_view name) const {
  const Value& v = (*this)[name];
  if (v.is_null()) return std::nullopt;
  return v.as_text();
}
bool Row::is_null(std::string_view name) const { return (*this)[name].is_null(); }
Json Row::to_json() const {
  Json o = Json::object();
  for (size_t i = 0; i < vals_.size(); ++i) o[(*cols_)[i]] = vals_[i].to_json();
  return o;
}

// ---------------------------------------------------------------------------
// Process-wide settings

void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both must come before SQLite initializes; a later call is refused by
    // SQLite and changes nothing.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_initialize();
  });
}

namespace {
// At process start, before any other code may open a database.
[[maybe_unused]] const bool kSqliteConfigured = (configure_sqlite(), true);

// The identity of a file on disk: a pooled connection holds its file open, so
// the pair cannot be reused by another file while the connection lives.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string pool_key(const fs::path& path) { return absolute_normal(path).string(); }

constexpr size_t kStatementsPerConnection = 64;
constexpr size_t kIdlePerFile = 16;
constexpr size_t kIdleInAll = 64;
constexpr int kBusyTimeoutMs = 10000;

// Prepared statements of one connection by SQL text, most recently used
// first. A statement in use is taken out and put back when its use ends.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // The idle statement for `sql`, removed from the cache; null when none.
  sqlite3_stmt* take(const std::string& sql, std::string& sql_out) {
    auto it = index_.find(std::string_view(sql));
    if (it == index_.end()) return nullptr;
    auto entry = it->second;
    index_.erase(it);
    sqlite3_stmt* stmt = entry->stmt;
    sql_out = std::move(entry->sql);
    lru_.erase(entry);
    return stmt;
  }

  // Keeps `stmt` (already reset) for later; a second copy of the same text
  // or the least recently used beyond the bound is finalized.
  void put(std::string sql, sqlite3_stmt* stmt) {
    if (index_.count(std::string_view(sql))) {
      sqlite3_finalize(stmt);
      return;
    }
    lru_.push_front(Entry{std::move(sql), stmt});
    index_.emplace(std::string_view(lru_.front().sql), lru_.begin());
    if (lru_.size() > kStatementsPerConnection) {
      index_.erase(std::string_view(lru_.back().sql));
      sqlite3_finalize(lru_.back().stmt);
      lru_.pop_back();
    }
  }

  void clear() {
    for (auto& e : lru_) sqlite3_finalize(e.stmt);
    lru_.clear();
    index_.clear();
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};
}  // namespace

struct Connection::Handle {
  sqlite3* db = nullptr;
  StatementCache statements;
  std::string pool_key;  // empty: not pooled
  FileId file;           // the file the connection opened
  uint64_t generation = 0;
  uint64_t last_used = 0;
  // A statement failed or a transaction was abandoned: closed, never reused.
  bool failed = false;
  // Total changes when handed out, so that changes() answers for this use only.
  int64_t changes_base = 0;
  // A transaction committed since the last checkpoint.
  bool wrote = false;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    checkpoint_if_written();
    statements.clear();
    if (db) sqlite3_close_v2(db);
  }

  // Copies what this connection committed from the write-ahead log into the
  // database file, as far as readers allow, without waiting for anyone: the
  // file alone stays current while connections stay open, as it was when
  // every unit of work closed its connection. Replaces SQLite's automatic
  // checkpoint, which a commit hook turns off.
  void checkpoint_if_written() {
    if (!wrote || !db || sqlite3_get_autocommit(db) == 0) return;
    wrote = false;
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // A connection whose file is gone or replaced must leave whatever now lies
  // at its path alone: no checkpoint into it, no removal of its journal.
  void close_without_checkpoint() {
    if (!db) return;
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    statements.clear();
    sqlite3_close_v2(db);
    db = nullptr;
  }

  [[noreturn]] void fail(int rc, const std::string& what) {
    failed = true;
    app::db::fail(db, rc, what);
  }

  // Clean: in autocommit mode and no statement stepped without a reset.
  bool clean() const {
    if (failed || !db || sqlite3_get_autocommit(db) == 0) return false;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
      if (sqlite3_stmt_busy(s)) return false;
    return true;
  }

  // Makes a reused connection look fresh to its new user.
  void hand_out() {
    sqlite3_set_last_insert_rowid(db, 0);
    changes_base = sqlite3_total_changes64(db);
  }
};

namespace {

int note_commit(void* handle, sqlite3*, const char*, int) {
  static_cast<Connection::Handle*>(handle)->wrote = true;
  return SQLITE_OK;
}

void exec_on(Connection::Handle& h, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(h.db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    h.failed = true;
    throw DbError(sqlite3_extended_errcode(h.db), msg);
  }
}

// Opens `path` read-write (creating it and its folder) with the
// per-connection settings: extended result codes, foreign keys, busy timeout.
std::unique_ptr<Connection::Handle> open_handle(const fs::path& path) {
  configure_sqlite();
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  auto h = std::make_unique<Connection::Handle>();
  int rc = sqlite3_open_v2(path.c_str(), &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc);
    throw DbError(rc, msg + ": " + path.string());
  }
  sqlite3_extended_result_codes(h->db, 1);
  sqlite3_wal_hook(h->db, note_commit, h.get());
  exec_on(*h, "PRAGMA foreign_keys = ON");
  sqlite3_busy_timeout(h->db, kBusyTimeoutMs);
  return h;
}

void set_wal(Connection::Handle& h) { exec_on(h, "PRAGMA journal_mode = WAL"); }

// Idle connections per database file. The generation of a file changes when
// its pool is drained; a connection of an older generation is closed when it
// comes back.
class Pool {
 public:
  // An idle connection of `key`, most recently used first; null when none.
  std::unique_ptr<Connection::Handle> take(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end() || it->second.idle.empty()) return nullptr;
    auto h = std::move(it->second.idle.back());
    it->second.idle.pop_back();
    --idle_count_;
    return h;
  }

  uint64_t generation(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_[key].generation;
  }

  // True when the journal mode still has to be set for this file.
  bool needs_wal(const std::string& key, const FileId& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_[key].wal_set_for != std::optional<FileId>(id);
  }
  void wal_set(const std::string& key, const FileId& id, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& f = files_[key];
    if (f.generation == generation) f.wal_set_for = id;
  }

  void give_back(std::unique_ptr<Connection::Handle> h) {
    if (!h->clean()) return;  // closed by the destructor
    h->checkpoint_if_written();
    std::vector<std::unique_ptr<Connection::Handle>> closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& f = files_[h->pool_key];
      if (h->generation != f.generation) {
        closing.push_back(std::move(h));
      } else {
        h->last_used = ++clock_;
        f.idle.push_back(std::move(h));
        ++idle_count_;
        if (f.idle.size() > kIdlePerFile) closing.push_back(remove_idle(f, 0));
        while (idle_count_ > kIdleInAll) closing.push_back(remove_least_recently_used());
      }
    }
    // Closed outside the lock: closing may checkpoint.
  }

  std::vector<std::unique_ptr<Connection::Handle>> drain(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& f = files_[key];
    return retire(f);
  }

  std::vector<std::unique_ptr<Connection::Handle>> drain_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::unique_ptr<Connection::Handle>> out;
    for (auto& [key, f] : files_)
      for (auto& h : retire(f)) out.push_back(std::move(h));
    return out;
  }

 private:
  struct File {
    std::vector<std::unique_ptr<Connection::Handle>> idle;  // oldest first
    uint64_t generation = 0;
    std::optional<FileId> wal_set_for;
  };

  std::vector<std::unique_ptr<Connection::Handle>> retire(File& f) {
    ++f.generation;
    f.wal_set_for.reset();
    idle_count_ -= f.idle.size();
    return std::exchange(f.idle, {});
  }

  std::unique_ptr<Connection::Handle> remove_idle(File& f, size_t i) {
    auto h = std::move(f.idle[i]);
    f.idle.erase(f.idle.begin() + static_cast<std::ptrdiff_t>(i));
    --idle_count_;
    return h;
  }

  std::unique_ptr<Connection::Handle> remove_least_recently_used() {
    File* oldest = nullptr;
    for (auto& [key, f] : files_)
      if (!f.idle.empty() && (!oldest || f.idle.front()->last_used < oldest->idle.front()->last_used)) oldest = &f;
    return remove_idle(*oldest, 0);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, File> files_;
  size_t idle_count_ = 0;
  uint64_t clock_ = 0;
};

Pool& pool() {
  static Pool p;
  return p;
}

// A new pooled connection to `path`; the journal mode is set when this
// process has not yet set it on the file now at the path.
std::unique_ptr<Connection::Handle> open_pooled(const fs::path& path, const std::string& key) {
  uint64_t generation = pool().generation(key);
  auto h = open_handle(path);
  auto id = file_id(path);
  if (!id) throw DbError(SQLITE_CANTOPEN, "unable to open database file: " + path.string());
  if (pool().needs_wal(key, *id)) {
    set_wal(*h);
    pool().wal_set(key, *id, generation);
  }
  h->pool_key = key;
  h->file = *id;
  h->generation = generation;
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(const fs::path& path) : h_(open_handle(path)), path_(path) { set_wal(*h_); }

Connection::Connection(std::unique_ptr<Handle> h, fs::path path) : h_(std::move(h)), path_(std::move(path)) {}

Connection Connection::open_read_only(const fs::path& path) {
  configure_sqlite();
  auto h = std::make_unique<Handle>();
  int rc = sqlite3_open_v2(path.c_str(), &h->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc);
    throw DbError(rc, msg);
  }
  sqlite3_extended_result_codes(h->db, 1);
  sqlite3_busy_timeout(h->db, kBusyTimeoutMs);
  return Connection(std::move(h), path);
}

namespace {
void release(std::unique_ptr<Connection::Handle> h) {
  if (h && !h->pool_key.empty()) pool().give_back(std::move(h));
}
}  // namespace

Connection::~Connection() { release(std::move(h_)); }

Connection::Connection(Connection&& o) noexcept : h_(std::move(o.h_)), path_(std::move(o.path_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    release(std::move(h_));
    h_ = std::move(o.h_);
    path_ = std::move(o.path_);
  }
  return *this;
}

sqlite3* Connection::handle() const { return h_ ? h_->db : nullptr; }

void Connection::exec_script(const std::string& sql) { exec_on(*h_, sql.c_str()); }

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
  return sqlite3_last_insert_rowid(h_->db);
}

int64_t Connection::changes() const {
  if (sqlite3_total_changes64(h_->db) == h_->changes_base) return 0;
  return sqlite3_changes64(h_->db);
}
bool Connection::in_transaction() const { return sqlite3_get_autocommit(h_->db) == 0; }

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& c, const std::string& sql) : h_(*c.h_) {
  stmt_ = h_.statements.take(sql, sql_);
  if (stmt_) return;
  sql_ = sql;
  int rc = sqlite3_prepare_v3(h_.db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    app::db::fail(h_.db, rc, "prepare failed");
  }
}

Statement::~Statement() {
  if (!stmt_) return;  // empty statement text
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  h_.statements.put(std::move(sql_), stmt_);
}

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
    if (rc != SQLITE_OK) h_.fail(rc, "bind failed");
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  h_.fail(rc, "step failed");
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
  if (done_) return;
  // An abandoned transaction leaves the connection in a state nobody checked:
  // it is rolled back and the connection is not reused.
  conn_.h_->failed = true;
  if (conn_.in_transaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  conn_.exec_script("COMMIT");
  done_ = true;
  request_context().committed_write = true;
}

// ---------------------------------------------------------------------------
// The pool

Connection get_connection(const std::optional<fs::path>& path) {
  fs::path file = path ? *path : current_database_path();
  std::string key = pool_key(file);
  auto id = file_id(file);
  while (auto h = pool().take(key)) {
    if (id && h->file == *id) {
      h->hand_out();
      return Connection(std::move(h), std::move(file));
    }
    h->close_without_checkpoint();
  }
  auto h = open_pooled(file, key);
  h->hand_out();
  return Connection(std::move(h), std::move(file));
}

namespace {
void close_all(std::vector<std::unique_ptr<Connection::Handle>> handles) { handles.clear(); }
}  // namespace

void drain_pool(const fs::path& path) { close_all(pool().drain(pool_key(path))); }

void drain_all_pools() { close_all(pool().drain_all()); }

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
