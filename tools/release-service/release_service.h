#pragma once
// release-service: a small publishing service of our own for development,
// tests and single-machine installs. It keeps installers in a release store
// under its data folder and answers what the update client asks:
//
//   GET  /api/health
//   GET  /api/releases/project-settlement/current   the current release's metadata (404 without one)
//   GET  /api/download/project-settlement           the current installer (404 without one)
//   GET  /api/releases/project-settlement/state     pending, current and previous packages
//   POST /api/releases/project-settlement/packages  an upload: the installer as the raw body, with
//        ?version=&filename=[&release_notes=][&sha256=]; refused unless size and digest match
//   POST /api/releases/project-settlement/confirm   the pending package becomes current
//   POST /api/releases/project-settlement/rollback  current and previous swap
//
// With the test control on, PUT /test/forced-answer {path, status, content_type, body}
// makes the metadata or download route give that answer instead (a broken
// or hostile release service), and DELETE /test/forced-answer ends it.
#include <filesystem>
#include <memory>

#include "app/http/app.h"

namespace release_service {

std::unique_ptr<app::http::App> build_release_service(const std::filesystem::path& data_dir, bool test_control);

}  // namespace release_service
