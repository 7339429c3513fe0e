/*
 * Registers the archive and exception record routes under ARCHIVE permissions: two project-scoped
 * lists, plus create, update and delete for each kind of record. Each handler passes the current
 * user, a path id and, for writes, the JSON body to the projects service and returns its answer as
 * JSON. The field lists declare what the router validates before a handler runs. The helpers here
 * build them so that the update routes reuse the create bodies.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/projects/archives.h"

namespace app::api {

using namespace http;
namespace projects = services::projects;

namespace {

// Optional string body field; callers add required() where the form needs it.
Field text(const char* name) { return Field::body(name, FieldType::String); }

std::vector<Field> archive_create_fields() {
  return {Field::body("project_id", FieldType::Integer).required(), text("document_name").required(),
          text("archive_status"), text("received_date"), text("is_original"), text("remark")};
}

// Unlike create, update leaves project_id out, makes document_name optional and requires
// archive_status, with the record id taken from the path.
std::vector<Field> archive_update_fields() {
  return {Field::path("record_id", FieldType::Integer).required(), text("document_name"),
          text("archive_status").required(), text("received_date"), text("is_original"), text("remark")};
}

std::vector<Field> exception_fields() {
  return {Field::body("project_id", FieldType::Integer).required(),
          text("exception_type").required(),
          text("is_occurred"),
          text("occur_date"),
          text("description"),
          Field::body("company_penalty_amount", FieldType::Number),
          Field::body("proposed_penalty_amount", FieldType::Number),
          text("is_handled"),
          text("remark")};
}

// Appends the required path record_id to a body field list. Called with an empty list, it yields
// the path-only fields of the delete routes.
std::vector<Field> with_record_id(std::vector<Field> f) {
  f.push_back(Field::path("record_id", FieldType::Integer).required());
  return f;
}

}  // namespace

void register_archive_routes(Router& r) {
  // Built once per registration and copied into each route that takes it.
  const std::vector<Field> project_id = {Field::path("project_id", FieldType::Integer).required()};
  const std::vector<Field> record_id = with_record_id({});
  r.get(
      "/api/projects/{project_id}/archives", permission("ARCHIVE", "VIEW"),
      [](Request& req) {
        return Response::json(projects::list_project_archives(current_user(req), req.arg_int("project_id")));
      },
      project_id);
  r.get(
      "/api/projects/{project_id}/exceptions", permission("ARCHIVE", "VIEW"),
      [](Request& req) {
        return Response::json(projects::list_project_exceptions(current_user(req), req.arg_int("project_id")));
      },
      project_id);
  r.post(
      "/api/archive-records", permission("ARCHIVE", "CREATE"),
      [](Request& req) { return Response::json(projects::submit_archive_create(current_user(req), req.json)); },
      archive_create_fields());
  r.put(
      "/api/archive-records/{record_id}", permission("ARCHIVE", "UPDATE"),
      [](Request& req) {
        return Response::json(projects::submit_archive_update(current_user(req), req.arg_int("record_id"), req.json));
      },
      archive_update_fields());
  r.del(
      "/api/archive-records/{record_id}", permission("ARCHIVE", "DELETE"),
      [](Request& req) {
        return Response::json(projects::submit_archive_delete(current_user(req), req.arg_int("record_id")));
      },
      record_id);
  r.post(
      "/api/exception-records", permission("ARCHIVE", "CREATE"),
      [](Request& req) { return Response::json(projects::submit_exception_create(current_user(req), req.json)); },
      exception_fields());
  // The update body is the full create body, so project_id and exception_type stay required here
  // as well.
  r.put(
      "/api/exception-records/{record_id}", permission("ARCHIVE", "UPDATE"),
      [](Request& req) {
        return Response::json(
            projects::submit_exception_update(current_user(req), req.arg_int("record_id"), req.json));
      },
      with_record_id(exception_fields()));
  r.del(
      "/api/exception-records/{record_id}", permission("ARCHIVE", "DELETE"),
      [](Request& req) {
        return Response::json(projects::submit_exception_delete(current_user(req), req.arg_int("record_id")));
      },
      record_id);
}

}  // namespace app::api
