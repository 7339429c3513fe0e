/*
 * Connects the HTTP layer to identity and workspace selection. request_credentials gathers the
 * token, the address and the shortened user agent that both the access guard and the workspace
 * stage read. The guard resolves the caller, checks a route's permission when the route asks for
 * one, and then stores the person on req.user; attach_optional_user does the same for anonymous
 * routes but answers nullptr instead of requiring a user. The workspace stage writes the selected
 * database and workspace into the request context before any refusal is returned.
 */
#include "app/api/access_guard.h"

#include "app/api/context.h"
#include "app/core/config.h"
#include "app/core/request_context.h"
#include "app/core/strings.h"
#include "app/services/identity/tokens.h"
#include "app/services/workspace/workspace.h"

namespace app::api {

namespace identity = services::identity;

identity::Credentials request_credentials(const http::Request& req) {
  identity::Credentials c;
  c.token = identity::extract_token(req.header("Authorization"), req.cookie(SETTLEMENT_ADMIN_COOKIE_NAME));
  c.ip = req.remote_addr;
  // Stored with sessions and sign-in logs: kept to a sane length.
  c.user_agent = utf8_prefix(req.header("User-Agent").value_or(""), MAX_USER_AGENT_LENGTH);
  return c;
}

http::AccessGuard make_access_guard() {
  return [](http::Request& req, const http::Route& route) {
    identity::CurrentUser user = identity::get_current_user(request_credentials(req));
    if (route.access.kind == http::Access::Kind::Permission)
      identity::require_permission(user, route.access.module, route.access.action);
    req.user = std::move(user);
  };
}

const identity::CurrentUser* attach_optional_user(http::Request& req) {
  // A person already on the request is answered as is, without resolving the token again.
  if (const auto* existing = optional_user(req)) return existing;
  auto user = identity::optional_current_user(request_credentials(req));
  if (!user) return nullptr;
  req.user = std::move(*user);
  return optional_user(req);
}

http::WorkspaceStage make_workspace_stage() {
  return [](http::Request& req) -> std::optional<http::Response> {
    services::workspace::RequestFacts facts;
    facts.token = request_credentials(req).token;
    facts.method = req.method;
    facts.path = req.path;
    auto selection = services::workspace::select_workspace(facts);
    // App::handle restores the whole request context when the request ends,
    // on every path, so the selection never outlives the request.
    request_context().workspace_database = selection.database;
    // Both values are set even when the selection refuses, before the error response is built.
    request_context().workspace_id = selection.workspace;
    if (selection.refusal_status != 0)
      return http::error_response(selection.refusal_status, Json{{"detail", selection.refusal_message}});
    return std::nullopt;
  };
}

}  // namespace app::api
