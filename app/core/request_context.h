#pragma once
// Per-request context: the current workspace database and the correlation id.
// A request runs on one worker thread from start to end, so the context is
// thread-local and set by RAII scopes that restore the previous value on every
// path. Work handed to another thread must carry the values explicitly.
#include <filesystem>
#include <optional>
#include <string>

namespace app {

struct RequestContext {
  std::optional<std::filesystem::path> workspace_database;  // empty: the main database
  std::string correlation_id;
  std::string workspace_id;
  bool committed_write = false;  // set by the database layer after a commit
};

RequestContext& request_context();

// Selects a workspace database for the current thread until destroyed.
class WorkspaceDatabaseScope {
 public:
  explicit WorkspaceDatabaseScope(std::optional<std::filesystem::path> path);
  ~WorkspaceDatabaseScope();
  WorkspaceDatabaseScope(const WorkspaceDatabaseScope&) = delete;
  WorkspaceDatabaseScope& operator=(const WorkspaceDatabaseScope&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// Replaces the whole context for the current thread until destroyed.
class RequestContextScope {
 public:
  RequestContextScope();
  ~RequestContextScope();
  RequestContextScope(const RequestContextScope&) = delete;
  RequestContextScope& operator=(const RequestContextScope&) = delete;

 private:
  RequestContext previous_;
};

// The database file of the current request: the selected workspace database,
// else the main database of the configuration.
std::filesystem::path current_database_path();

}  // namespace app
