/*
 * Builds the HTTP app for the release service, with every route backed by one ReleaseStore kept
 * under the data directory. An upload goes through stage_upload, which checks the declared digest
 * and then streams the body into the store as a pending package. Confirm promotes that package,
 * and rollback swaps current and previous. With the test control on, a PUT stores a canned
 * Response per path in a shared ForcedAnswers map. The metadata and download handlers consult that
 * map before touching the store, and a DELETE empties it.
 */
#include "tools/release-service/release_service.h"

#include <map>
#include <mutex>

#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/http/router.h"
#include "app/services/releases/installer_downloads.h"
#include "app/services/releases/release_store.h"
#include "app/services/releases/update_client.h"

namespace release_service {

using namespace app::http;
namespace releases = app::services::releases;
using app::Json;

namespace {

constexpr const char* NO_RELEASE = "当前没有已发布的安装包";
constexpr const char* STATE_PATH = "/api/releases/project-settlement/state";
constexpr const char* UPLOAD_PATH = "/api/releases/project-settlement/packages";
constexpr const char* CONFIRM_PATH = "/api/releases/project-settlement/confirm";
constexpr const char* ROLLBACK_PATH = "/api/releases/project-settlement/rollback";
constexpr const char* FORCED_ANSWER_PATH = "/test/forced-answer";

// Answers that the test control puts in place of the real ones, by path.
class ForcedAnswers {
 public:
  void set(const std::string& path, Response r) {
    std::lock_guard guard(lock_);
    // A second set for the same path replaces the earlier answer.
    answers_[path] = std::move(r);
  }
  void clear() {
    std::lock_guard guard(lock_);
    answers_.clear();
  }
  std::optional<Response> find(const std::string& path) {
    std::lock_guard guard(lock_);
    auto it = answers_.find(path);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex lock_;
  std::map<std::string, Response> answers_;
};

// Throws 404 when there is no active package. release_notes comes from state()["current"] and
// falls back to an empty string.
Json current_metadata(releases::ReleaseStore& store) {
  auto active = store.active_path();
  if (!active) throw app::ApiError(404, NO_RELEASE);
  Json state = store.state();
  Json m = Json::object();
  m["version"] = active->version;
  m["filename"] = active->original_filename;
  m["size_bytes"] = active->size_bytes;
  m["sha256"] = active->sha256;
  m["release_notes"] = state["current"].value("release_notes", "");
  return m;
}

// The upload's declared digest is checked before the store sees a byte; the
// store checks the size against the declared length (the frame has read
// exactly Content-Length bytes, so a short upload never gets this far).
Json stage_upload(releases::ReleaseStore& store, const Request& req) {
  // The declared digest is trimmed and lowercased before the constant-time compare, so " AB12…"
  // matches "ab12…". Without a sha256 query value, no digest check happens here.
  auto declared_sha256 = req.query_value("sha256");
  if (declared_sha256 && !app::constant_time_equals(app::to_lower(app::trim(*declared_sha256)),
                                                    app::sha256_hex(req.body)))
    throw app::ValidationError("安装包校验值与声明不一致。");
  std::optional<int64_t> declared_length;
  // With a Content-Length header, the declared length is simply the body size. Without the header,
  // no length reaches the store.
  if (req.header("Content-Length")) declared_length = static_cast<int64_t>(req.body.size());
  bool sent = false;
  // Yields the whole body once and then nullopt. sent and req are captured by reference, so the
  // source is only valid during this call.
  releases::ChunkSource whole_body = [&]() -> std::optional<std::string_view> {
    if (sent) return std::nullopt;
    sent = true;
    return std::string_view(req.body);
  };
  return store.stage_stream(whole_body, req.query_value("version").value_or(""),
                            req.query_value("release_notes").value_or(""), req.query_value("filename").value_or(""),
                            declared_length);
}

}  // namespace

std::unique_ptr<App> build_release_service(const std::filesystem::path& data_dir, bool test_control) {
  auto app = std::make_unique<App>();
  Router& r = app->router();
  releases::ReleaseStore& store =
      releases::get_release_store(data_dir / "settlement_releases.db", data_dir / "releases" / releases::PRODUCT_KEY);
  // Shared so that each route lambda that copies forced keeps the same map alive.
  auto forced = std::make_shared<ForcedAnswers>();

  r.get("/api/health", anonymous(), [](Request&) { return Response::json({{"status", "ok"}}); });
  r.get(releases::CURRENT_RELEASE_PATH, anonymous(), [&store, forced](Request&) {
    // A forced answer is checked first, so it replaces even the 404 for no release.
    if (auto f = forced->find(releases::CURRENT_RELEASE_PATH)) return *f;
    return Response::json(current_metadata(store));
  });
  r.get(releases::INSTALLER_DOWNLOAD_PATH, anonymous(), [&store, forced](Request&) {
    if (auto f = forced->find(releases::INSTALLER_DOWNLOAD_PATH)) return *f;
    if (!store.active_path()) throw app::ApiError(404, NO_RELEASE);
    return releases::current_installer_response(store);
  });
  // The state, upload, confirm and rollback routes never consult forced answers.
  r.get(STATE_PATH, anonymous(), [&store](Request&) { return Response::json(store.state()); });
  // The 64-character cap on sha256 is the length of a hex SHA-256 digest. A missing optional query
  // value reaches the store as an empty string.
  r.post(UPLOAD_PATH, anonymous(), [&store](Request& req) { return Response::json(stage_upload(store, req)); },
         {Field::query("version", FieldType::String).required().max_length(64),
          Field::query("filename", FieldType::String).required().max_length(255),
          Field::query("release_notes", FieldType::String).max_length(4000),
          Field::query("sha256", FieldType::String).max_length(64)})
      .body_limit = MAX_BODY_LIMIT;
  r.post(CONFIRM_PATH, anonymous(), [&store](Request&) { return Response::json(store.confirm()); });
  r.post(ROLLBACK_PATH, anonymous(), [&store](Request&) { return Response::json(store.rollback()); });

  // Without test_control these paths are not routed at all.
  if (test_control) {
    r.put(FORCED_ANSWER_PATH, anonymous(),
          [forced](Request& req) {
            const Json& b = req.json;
            // content_type defaults to application/json. status has already been limited to
            // 100..599 by the field rules.
            Response answer = Response::bytes(b.value("body", ""), b.value("content_type", "application/json"),
                                              static_cast<int>(b.value("status", int64_t(200))));
            forced->set(b.value("path", ""), std::move(answer));
            return Response::json({{"forced", b.value("path", "")}});
          },
          {Field::body("path", FieldType::String).required().one_of(
               {releases::CURRENT_RELEASE_PATH, releases::INSTALLER_DOWNLOAD_PATH}),
           Field::body("status", FieldType::Integer).required().ge(100).le(599),
           Field::body("content_type", FieldType::String).max_length(200),
           Field::body("body", FieldType::String).required().max_length(size_t(1) << 24)})
        .body_limit = MAX_BODY_LIMIT;
    // Clears the forced answers for both paths at once.
    r.del(FORCED_ANSWER_PATH, anonymous(), [forced](Request&) {
      forced->clear();
      return Response::json({{"forced", nullptr}});
    });
  }
  return app;
}

}  // namespace release_service
