#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/reference/reference.h"

namespace app::api {

using namespace http;

// The unit list offered to business-record entry.
void register_unit_routes(Router& r) {
  r.get("/api/units", permission("BUSINESS", "VIEW"),
        [](Request& req) { return Response::json(services::reference::list_units(current_user(req))); });
}

}  // namespace app::api
