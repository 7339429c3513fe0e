#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/audit/audit.h"

namespace app::api {

using namespace http;

void register_audit_routes(Router& r) {
  r.post(
      "/api/audit/report", signed_in(),
      [](Request& req) {
        const Json& b = req.json;
        services::audit::ClientReport report;
        report.module = b.value("module", "");
        report.action = b.value("action", "");
        report.description = b.value("description", "");
        report.object_type = b.contains("object_type") && b["object_type"].is_string() ? b["object_type"].get<std::string>() : "";
        if (b.contains("object_id") && b["object_id"].is_string()) report.object_id = b["object_id"].get<std::string>();
        if (b.contains("object_id") && b["object_id"].is_number_integer())
          report.object_id = std::to_string(b["object_id"].get<int64_t>());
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
