/*
 * Reads and saves the design layout. DESIGN VIEW may read it; saving needs DESIGN ADMIN and
 * answers with a message plus the layout as the service stored it. Neither route passes the user
 * to the service.
 */
#include "app/api/routes.h"
#include "app/services/design/layout.h"

namespace app::api {

using namespace http;

void register_design_routes(Router& r) {
  r.get("/api/design/layout", permission("DESIGN", "VIEW"),
        [](Request&) { return Response::json(services::design::read_layout()); });
  r.put(
      "/api/design/layout", permission("DESIGN", "ADMIN"),
      [](Request& req) {
        Json stored = services::design::save_layout(req.json["layout"]);
        Json out = Json::object();
        out["message"] = "排版配置已保存";
        out["layout"] = stored;
        return Response::json(out);
      },
      {Field::body("layout", FieldType::Object).required()});
}

}  // namespace app::api
