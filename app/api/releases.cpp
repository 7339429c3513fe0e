// The update client's routes and the download of the current installer.
#include "app/api/routes.h"
#include "app/core/config.h"
#include "app/services/releases/installer_downloads.h"
#include "app/services/releases/update_client.h"

namespace app::api {

using namespace http;
namespace releases = services::releases;

// All three routes are anonymous. The update status and the update download take the configured
// public release URL. The installer download reads from the default release store instead.
void register_release_routes(Router& r) {
  r.get("/api/software-update/current", anonymous(),
        [](Request&) { return Response::json(releases::update_status(config().software_release_public_url)); });
  // Both download routes return the service's Response as built, while the status route wraps its
  // result in JSON.
  r.get("/api/software-update/download", anonymous(),
        [](Request&) { return releases::verified_update_response(config().software_release_public_url); });
  r.get("/api/download/project-settlement", anonymous(),
        [](Request&) { return releases::current_installer_response(releases::default_release_store()); });
}

}  // namespace app::api
