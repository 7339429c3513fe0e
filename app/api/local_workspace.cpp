/*
 * Anonymous routes that create, list, link or restore a local workspace. The caller proves
 * identity with an identity token, sent in the body or in the X-Identity-Token header, which is
 * passed unchecked to the network identity service. Restore streams the database file rather than
 * buffering it.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/network_identity/local_workspaces.h"
#include "app/services/network_identity/network_sign_in.h"

namespace app::api {

using namespace http;
namespace network = services::network_identity;

namespace {

// Returns "" when the body is not an object, lacks the key, or holds a non-string there.
std::string body_text(const Request& req, const char* key) {
  if (req.json.is_object() && req.json.contains(key) && req.json[key].is_string()) return req.json[key].get<std::string>();
  return "";
}

}  // namespace

void register_local_workspace_routes(Router& r) {
  r.post(
      "/api/local-workspace/create-empty", anonymous(),
      [](Request& req) { return Response::json(network::create_empty_local_workspace(body_text(req, "identity_token"))); },
      {Field::body("identity_token", FieldType::String).required().max_length(4096)});
  r.get("/api/local-workspace/candidates", anonymous(), [](Request& req) {
    return Response::json(network::local_workspace_candidates(req.header("X-Identity-Token").value_or("")));
  });
  r.post(
      "/api/local-workspace/link-existing", anonymous(),
      [](Request& req) {
        return Response::json(
            network::link_local_workspace(body_text(req, "identity_token"), body_text(req, "candidate_code")));
      },
      {Field::body("identity_token", FieldType::String).required().max_length(4096),
       Field::body("candidate_code", FieldType::String).required().max_length(200)});
  // The body is the database file itself, read as it arrives.
  r.post("/api/local-workspace/restore", anonymous(), [](Request& req) {
     // The token defaults to empty, while the file name and declared size keep the optional header
     // values as they are. The read callback captures req by reference; this holds only because
     // restore_local_workspace runs inside the handler, while req is alive.
     network::RestoreUpload upload;
     upload.identity_token = req.header("X-Identity-Token").value_or("");
     upload.file_name = req.header("X-Backup-File-Name");
     upload.declared_size = req.header("X-Database-Size");
     upload.read = [&req](const network::UploadSink& sink) { return req.read_body(sink); };
     return Response::json(network::restore_local_workspace(upload));
   }).streamed_body = true;
}

}  // namespace app::api
