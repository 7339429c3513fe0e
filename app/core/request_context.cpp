/*
 * Keeps one RequestContext per thread; each scope saves the current value on construction and
 * restores it on destruction, so nested scopes unwind in reverse order.
 */
#include "app/core/request_context.h"

#include "app/core/config.h"

namespace app {

namespace {
thread_local RequestContext tls_context;
}

RequestContext& request_context() { return tls_context; }

WorkspaceDatabaseScope::WorkspaceDatabaseScope(std::optional<std::filesystem::path> path)
    : previous_(tls_context.workspace_database) {
  tls_context.workspace_database = std::move(path);
}

WorkspaceDatabaseScope::~WorkspaceDatabaseScope() { tls_context.workspace_database = previous_; }

RequestContextScope::RequestContextScope() : previous_(tls_context) { tls_context = RequestContext{}; }

RequestContextScope::~RequestContextScope() { tls_context = previous_; }

// Falls back to the configured main database whenever no workspace scope has set one.
std::filesystem::path current_database_path() {
  if (tls_context.workspace_database) return *tls_context.workspace_database;
  return config().database_path;
}

}  // namespace app
