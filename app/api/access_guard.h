#pragma once
// The two request seams filled by identity and workspace selection.
#include "app/http/app.h"
#include "app/services/identity/current_user.h"

namespace app::api {

// For every non-anonymous route: builds the CurrentUser from the request's
// token (401 otherwise), applies the route's module/action permission (403)
// and attaches the person to req.user.
http::AccessGuard make_access_guard();

// Picks the request's database from the token's workspace and applies the
// local write guard (early 423/503/409 answers).
http::WorkspaceStage make_workspace_stage();

// What the request offers to prove who it is.
services::identity::Credentials request_credentials(const http::Request& req);

// For anonymous routes that serve signed-in callers too: attaches the person
// when the token is valid and answers it, else nullptr.
const services::identity::CurrentUser* attach_optional_user(http::Request& req);

}  // namespace app::api
