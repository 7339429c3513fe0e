#pragma once
// Request and response of the application frame, independent of the HTTP
// library underneath.
#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"

namespace app::http {

struct Route;

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method;  // upper case; HEAD is answered as GET
  std::string path;    // percent-decoded
  std::multimap<std::string, std::string, CaseInsensitiveLess> headers;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> path_params;  // raw texts
  std::string body;
  // Routes with a streamed body only (else empty): hands the body's pieces,
  // as they arrive, to `sink` until the body ends (true) or `sink` answers
  // false or the connection fails (false). A body the handler does not read
  // to its end closes the connection after the answer.
  using BodySink = std::function<bool(const char* data, size_t size)>;
  std::function<bool(const BodySink& sink)> read_body;
  std::map<std::string, std::string> form;        // multipart text fields
  std::map<std::string, UploadedFile> files;      // multipart files
  std::string remote_addr;
  int local_port = 0;

  // Filled by the frame.
  std::string correlation_id;
  const Route* route = nullptr;
  Json json;  // the body after validation (declared fields coerced); null without a body
  Json args = Json::object();  // declared path, query and header fields after validation, defaults applied
  std::any user;  // the signed-in person, set by the access guard

  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> query_value(const std::string& name) const;
  std::optional<std::string> cookie(const std::string& name) const;

  // Validated arguments (path, query, header) by name.
  const Json& arg(const std::string& name) const;
  int64_t arg_int(const std::string& name) const;
  std::string arg_text(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(const Json& value, int status = 200);
  static Response redirect(const std::string& location, int status);
  static Response bytes(std::string data, std::string content_type, int status = 200);
  // A file from disk; 404 {"detail":"Not Found"} when it cannot be read.
  static Response file(const std::filesystem::path& path, std::string content_type = "");
  // An attachment downloaded as `filename`. A plain ASCII name goes in the
  // quoted `filename` parameter. Any other name goes in the extended UTF-8
  // parameter (`filename*=UTF-8''`, percent-encoded; letters, digits and
  // _ . - ~ / stay). With `ascii_name`, both are sent: `ascii_name` quoted
  // beside the extended parameter.
  static Response attachment(std::string data, const std::string& filename, std::string content_type,
                             const std::string& ascii_name = "");

  void set_header(const std::string& name, const std::string& value);
  std::optional<std::string> header(const std::string& name) const;
};

// Serialises JSON as the system answers it: UTF-8 kept as is, invalid bytes
// replaced.
std::string dump_json(const Json& value, int indent = -1);
std::string content_type_for(const std::filesystem::path& p);

}  // namespace app::http
