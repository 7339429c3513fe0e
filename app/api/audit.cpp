/*
 * Registers two signed-in audit routes: a paged, filtered read of the company's trail and a client
 * report that writes one entry. The read route builds an AuditQuery from validated query fields,
 * and the company is always the caller's own. The report route copies the body into a ClientReport
 * and answers the new log id.
 */
#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/audit/audit.h"
#include "app/services/confirmation/roles.h"

namespace app::api {

using namespace http;

void register_audit_routes(Router& r) {
  // The company administrator reads the company's trail.
  r.get(
      "/api/audit/logs", signed_in(),
      [](Request& req) {
        const auto& user = current_user(req);
        // Being signed in is not enough: the company administrator check runs before the query is
        // built.
        services::confirmation::require_company_admin(user);
        services::audit::AuditQuery q;
        // The company comes from the caller, never from the query, so no query field can widen the
        // read to another company.
        q.company_id = user.company_id();
        q.module = req.arg_text("module");
        q.action = req.arg_text("action");
        q.text = req.arg_text("q");
        q.from = req.arg_text("from");
        q.to = req.arg_text("to");
        // When absent, page and page_size arrive as their defaults, 1 and 50; the fields below
        // bound page_size to 1..200.
        q.page = req.arg_int("page");
        q.page_size = req.arg_int("page_size");
        return Response::json(services::audit::list_audit_logs(q));
      },
      {Field::query("module", FieldType::String).max_length(32).with_default(""),
       Field::query("action", FieldType::String).max_length(32).with_default(""),
       Field::query("q", FieldType::String).max_length(100).with_default(""),
       Field::query("from", FieldType::Date).with_default(""), Field::query("to", FieldType::Date).with_default(""),
       Field::query("page", FieldType::Integer).ge(1).with_default(1),
       Field::query("page_size", FieldType::Integer).ge(1).le(200).with_default(50)});
  r.post(
      "/api/audit/report", signed_in(),
      [](Request& req) {
        const Json& b = req.json;
        services::audit::ClientReport report;
        report.module = b.value("module", "");
        report.action = b.value("action", "");
        report.description = b.value("description", "");
        // An object_type of any other JSON type becomes empty rather than failing.
        report.object_type = b.contains("object_type") && b["object_type"].is_string() ? b["object_type"].get<std::string>() : "";
        // object_id is declared Any: a string is kept as it is, and an integer becomes its decimal
        // text, e.g. 42 becomes "42"; any other type leaves it unset.
        if (b.contains("object_id") && b["object_id"].is_string()) report.object_id = b["object_id"].get<std::string>();
        if (b.contains("object_id") && b["object_id"].is_number_integer())
          report.object_id = std::to_string(b["object_id"].get<int64_t>());
        // before_data and after_data are taken as any JSON value, without a type check.
        if (b.contains("before_data")) report.before_data = b["before_data"];
        if (b.contains("after_data")) report.after_data = b["after_data"];
        if (b.contains("result") && b["result"].is_string()) report.result = b["result"].get<std::string>();
        int64_t id = services::audit::report_audit_from_request(current_user(req), report);
        Json out = Json::object();
        out["success"] = true;
        out["log_id"] = id;
        return Response::json(out);
      },
      {Field::body("module", FieldType::String).required(), Field::body("action", FieldType::String).required(),
       Field::body("description", FieldType::String).required(), Field::body("object_type", FieldType::String),
       Field::body("object_id", FieldType::Any), Field::body("before_data", FieldType::Any),
       Field::body("after_data", FieldType::Any), Field::body("result", FieldType::String)});
}

}  // namespace app::api
