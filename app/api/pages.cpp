// Pages, health, redirects, the download page and the static files.
#include <functional>

#include "app/api/routes.h"
#include "app/core/config.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/static_files.h"

namespace app::api {

using namespace http;

namespace {

// "/admin/hub?logout=1": the hub URL's path with "/admin/management" turned
// into "/admin/logout", without query or fragment.
std::string hub_logout_url(const std::string& hub) {
  std::string scheme_host, path;
  auto scheme_end = hub.find("://");
  // Without "://" the whole string is the path. With a scheme but no later "/", everything is
  // scheme and host and the path is empty.
  size_t path_start = scheme_end == std::string::npos ? 0 : hub.find('/', scheme_end + 3);
  if (path_start == std::string::npos) {
    scheme_host = hub;
    path = "";
  } else {
    scheme_host = hub.substr(0, path_start);
    path = hub.substr(path_start);
  }
  // Trace: ".../admin/management/?a#b" loses "?a#b", then its trailing "/", leaving
  // "/admin/management". That gives "/admin" plus "/logout".
  auto cut = path.find_first_of("?#");
  if (cut != std::string::npos) path = path.substr(0, cut);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string suffix = "/admin/management";
  // A path not ending in "/admin/management" is returned unchanged, only stripped of query,
  // fragment and trailing slashes.
  if (ends_with(path, suffix)) path = path.substr(0, path.size() - std::string("/management").size()) + "/logout";
  return scheme_host + path;
}

}  // namespace

void register_static_routes(Router& r) {
  r.get("/static/{path:path}", anonymous(),
        [](Request& req) { return cached_file_for_client(req, config().static_dir, req.path_params["path"]); });
}

void register_page_routes(Router& r) {
  r.get("/api/health", anonymous(), [](Request&) {
    Json out = Json::object();
    out["status"] = "ok";
    out["app"] = app_name();
    out["rule_version"] = RULE_VERSION;
    return Response::json(out);
  });
  // 307 keeps the request method on redirect.
  auto to_v4 = [](Request&) { return Response::redirect("/v4", 307); };
  r.get("/", anonymous(), to_v4);
  r.get("/app", anonymous(), to_v4);
  // The page address typed with a trailing slash.
  r.get("/v4/", anonymous(), to_v4);
  r.get("/v4", anonymous(), [](Request& req) {
    // no-store makes clients fetch the page entry file on each visit.
    Response res = file_for_client(req, config().static_dir, "v4/index.html");
    res.set_header("Cache-Control", "no-store");
    return res;
  });
  r.get(
      "/admin/hub", anonymous(),
      [](Request& req) {
        // Any nonzero logout sends the user to the hub's logout address instead of the hub itself.
        int64_t logout = req.arg_int("logout");
        const std::string& hub = config().admin_hub_url;
        return Response::redirect(logout ? hub_logout_url(hub) : hub, 302);
      },
      {Field::query("logout", FieldType::Integer).with_default(0)});
  r.get("/download", anonymous(),
        [](Request& req) { return file_for_client(req, config().static_dir, "download.html"); });
  // The preview addresses all lead to the same page.
  for (const char* p : {"/preview/saas", "/preview/dashboard", "/preview/business"}) r.get(p, anonymous(), to_v4);
}

}  // namespace app::api
