#pragma once
// Composition of the service: the route groups in their fixed order, the
// access guard, the workspace stage and the start-up and shut-down steps.
#include <memory>

#include "app/http/app.h"

namespace app::api {

// Builds the application on the current configuration (config()).
std::unique_ptr<http::App> build_application();

}  // namespace app::api
