/*
 * Implements the frame's request accessors, response builders and header helpers. Request headers
 * sit in a multimap ordered case-insensitively, while response headers are an ordered vector
 * searched case-insensitively by set_header and header; validated arguments are read from args
 * through arg and its typed variants.
 */
#include "app/http/request.h"

#include <strings.h>

#include "app/core/errors.h"
#include "app/core/numbers.h"
#include "app/core/paths.h"
#include "app/core/strings.h"

namespace app::http {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // strcasecmp makes "content-type" and "Content-Type" the same key.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> Request::header(const std::string& name) const {
  // When a header repeats, multimap::find returns one of its values; the others are not reached
  // here.
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::cookie(const std::string& name) const {
  auto h = header("Cookie");
  if (!h) return std::nullopt;
  for (const auto& part : split(*h, ';')) {
    std::string p = trim(part);
    auto eq = p.find('=');
    if (eq == std::string::npos) continue;
    // Names match case-sensitively and the first matching pair wins; pieces without '=' are
    // skipped, and surrounding double quotes are stripped, so a="x y" gives x y.
    if (p.substr(0, eq) == name) {
      std::string v = p.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

const Json& Request::arg(const std::string& name) const {
  // A function-local static lets absent names return a reference that stays valid.
  static const Json null_value;
  auto it = args.find(name);
  return it == args.end() ? null_value : *it;
}

int64_t Request::arg_int(const std::string& name) const {
  const Json& v = arg(name);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    if (auto n = parse_integer_text(v.get_ref<const std::string&>())) return *n;
    Json e = Json::object();
    e["type"] = "int_parsing";
    e["loc"] = Json::array({"path", name});
    e["msg"] = "Input should be a valid integer, unable to parse string as an integer";
    e["input"] = v;
    // A string that is not an integer answers 422 with a detail array holding one validation entry
    // for the path field.
    throw ApiError(422, Json{{"detail", Json::array({e})}});
  }
  // Null, booleans and fractional numbers read as 0.
  return 0;
}

std::string Request::arg_text(const std::string& name) const {
  const Json& v = arg(name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::string dump_json(const Json& value, int indent) {
  if (indent < 0) return dump_compact(value);
  // ensure_ascii is false, so UTF-8 is emitted as is, and the replace handler substitutes invalid
  // bytes instead of throwing.
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_json(value);
  r.content_type = "application/json";
  return r;
}

Response Response::redirect(const std::string& location, int status) {
  Response r;
  r.status = status;
  r.content_type = "";
  // A redirect has no body and an empty content type.
  r.set_header("Location", location);
  return r;
}

Response Response::bytes(std::string data, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(data);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::file(const std::filesystem::path& path, std::string content_type) {
  try {
    return bytes(read_file(path), content_type.empty() ? content_type_for(path) : content_type);
  } catch (const std::exception&) {
    return json(Json{{"detail", "Not Found"}}, 404);
  }
}

namespace {
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each byte outside the kept set becomes % and two upper-case hex digits: a space gives %20,
      // and each byte of a UTF-8 character is encoded separately.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}
}  // namespace

Response Response::attachment(std::string data, const std::string& filename, std::string content_type,
                              const std::string& ascii_name) {
  Response r = bytes(std::move(data), std::move(content_type));
  bool ascii = true;
  for (unsigned char c : filename)
    if (c >= 0x80 || c == '"' || c == '\\' || c < 0x20) ascii = false;
  const std::string extended = "filename*=UTF-8''" + percent_encode(filename);
  if (!ascii_name.empty())
    r.set_header("Content-Disposition", "attachment; filename=\"" + ascii_name + "\"; " + extended);
  else if (ascii)
    r.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  else
    r.set_header("Content-Disposition", "attachment; " + extended);
  return r;
}

void Response::set_header(const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    // Replacing the first case-insensitive match in place keeps the header's position and adds no
    // second entry for it.
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::nullopt;
}

std::string content_type_for(const std::filesystem::path& p) {
  // The extension is lowercased, so "REPORT.PNG" gets image/png; unknown or missing extensions
  // fall back to application/octet-stream.
  std::string ext = to_lower(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".csv") return "text/csv; charset=utf-8";
  if (ext == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == ".map") return "application/json";
  return "application/octet-stream";
}

}  // namespace app::http
