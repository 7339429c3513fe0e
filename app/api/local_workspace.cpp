#include "app/api/context.h"
#include "app/api/routes.h"
#include "app/services/network_identity/network_sign_in.h"

namespace app::api {

using namespace http;
namespace network = services::network_identity;

void register_local_workspace_routes(Router& r) {
  r.post(
      "/api/local-workspace/create-empty", anonymous(),
      [](Request& req) {
        std::string token;
        if (req.json.is_object() && req.json.contains("identity_token") && req.json["identity_token"].is_string())
          token = req.json["identity_token"].get<std::string>();
        return Response::json(network::create_empty_local_workspace(token));
      },
      {Field::body("identity_token", FieldType::String).required().max_length(4096)});
}

}  // namespace app::api
