// Group 12, /api/safety: the company administrator's local backups and
// restore. The administrator check, the password check and the audit rows
// live in the storage service.
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/storage/safety.h"

namespace app::api {

namespace storage = services::storage;
using http::Field;
using http::FieldType;
using http::Request;
using http::Response;

// The router asks each route only for a signed-in user. Every handler hands current_user to the
// storage service, which makes the remaining checks.
void register_safety_routes(http::Router& r) {
  r.get("/api/safety/local-info", http::signed_in(),
        [](Request& req) { return Response::json(storage::safety_local_info(current_user(req))); });
  r.get("/api/safety/backups", http::signed_in(),
        [](Request& req) { return Response::json(storage::safety_list_backups(current_user(req))); });
  // Creating a backup declares no fields, so no body is read.
  r.post("/api/safety/backup", http::signed_in(),
         [](Request& req) { return Response::json(storage::safety_create_backup(current_user(req))); });
  r.post(
      "/api/safety/restore/{file_name}", http::signed_in(),
      [](Request& req) {
        // The file name is the path segment as given. The password comes from the body, and its
        // declared field bounds it to 1 to 256 characters.
        return Response::json(storage::safety_restore_backup(current_user(req), req.arg_text("file_name"),
                                                             req.json["password"].get<std::string>()));
      },
      {Field::path("file_name", FieldType::String).required(),
       Field::body("password", FieldType::String).required().min_length(1).max_length(256)});
  // Like the other safety routes, this answers whatever JSON the storage service returns.
  r.post("/api/safety/open-backup-folder", http::signed_in(),
         [](Request& req) { return Response::json(storage::safety_open_backup_folder(current_user(req))); });
  r.get("/api/safety/migration-note", http::signed_in(),
        [](Request& req) { return Response::json(storage::safety_migration_note(current_user(req))); });
}

}  // namespace app::api
