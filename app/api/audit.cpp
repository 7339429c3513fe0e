#include "app/api/routes.h"

namespace app::api {

// Routes of this area are registered here as the area lands.
void register_audit_routes(http::Router& r) {}

}  // namespace app::api
