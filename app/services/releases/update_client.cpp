/*
 * Fetches the published release's metadata and installer from the release service with httplib.
 * fetch_current_release caps the answer at 1 MiB and parses it into ReleaseMetadata.
 * download_installer fetches that metadata, then streams the installer into a new temporary file,
 * counting and hashing as it goes. It hands the file out only once size and digest match the
 * metadata. DownloadedInstaller owns the file from creation, so any later throw deletes it.
 */
#include "app/services/releases/update_client.h"

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "app/core/config.h"
#include "app/core/crypto.h"
#include "app/core/errors.h"
#include "app/core/strings.h"
#include "app/services/releases/release_store.h"

namespace app::services::releases {

namespace fs = std::filesystem;

namespace {

constexpr time_t CONNECT_TIMEOUT_SECONDS = 10;
constexpr time_t METADATA_TIMEOUT_SECONDS = 30;
constexpr time_t DOWNLOAD_TIMEOUT_SECONDS = 300;
// A metadata answer is a few hundred bytes; anything far larger is not one.
constexpr size_t MAX_METADATA_BYTES = size_t(1) << 20;

[[noreturn]] void unavailable(const char* message) { throw ApiError(503, message); }

struct ServiceAddress {
  std::string origin;  // scheme, host and port
  std::string prefix;  // path of the base URL, without a trailing "/"
};

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

ServiceAddress release_service_address(const std::string& base_url) {
  std::string lower = to_lower(base_url);
  // Without "://" the whole string becomes the authority, and such an address then fails the
  // scheme test.
  size_t host_start = base_url.find("://");
  host_start = host_start == std::string::npos ? 0 : host_start + 3;
  size_t path_start = base_url.find('/', host_start);
  std::string authority = base_url.substr(host_start, path_start - host_start);
  // A bracketed IPv6 host keeps its brackets and loses the port: "[::1]:8080" gives "[::1]" and
  // "localhost:8080" gives "localhost".
  std::string host = !authority.empty() && authority.front() == '[' ? authority.substr(0, authority.find(']') + 1)
                                              : authority.substr(0, authority.find(':'));
  bool https = lower.rfind("https://", 0) == 0;
  bool local_http = lower.rfind("http://", 0) == 0 && is_loopback_host(to_lower(host));
  if (!https && !local_http) unavailable("软件发布服务地址必须使用HTTPS");
  // origin is everything before the first "/" after the scheme, and prefix is the rest; a path
  // "/svc/" becomes "/svc", no path gives "", and the endpoint paths are appended to it.
  ServiceAddress a{base_url.substr(0, path_start), path_start == std::string::npos ? "" : base_url.substr(path_start)};
  while (!a.prefix.empty() && a.prefix.back() == '/') a.prefix.pop_back();
  return a;
}

httplib::Client client_for(const ServiceAddress& address, time_t read_timeout) {
  httplib::Client cli(address.origin);
  cli.set_connection_timeout(CONNECT_TIMEOUT_SECONDS, 0);
  cli.set_read_timeout(read_timeout, 0);
  cli.set_write_timeout(CONNECT_TIMEOUT_SECONDS, 0);
  cli.enable_server_certificate_verification(true);
  return cli;
}

// A new empty file in the temporary folder, open for writing.
std::pair<fs::path, FILE*> create_temporary_installer() {
  std::string pattern = (fs::temp_directory_path() / "tlv-software-release-XXXXXX.exe").string();
  // mkstemps fills in XXXXXX, keeps the 4-character ".exe" suffix and creates the file
  // exclusively.
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::runtime_error("cannot create a temporary installer file");
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(pattern.c_str());
    throw std::runtime_error("cannot open a temporary installer file");
  }
  return {fs::path(pattern), f};
}

struct DownloadOutcome {
  int status = 0;
  bool transport_ok = false;
  bool too_large = false;
  bool write_failed = false;
  int64_t received = 0;
  std::string sha256;
};

DownloadOutcome stream_installer(const ServiceAddress& address, FILE* out) {
  httplib::Client cli = client_for(address, DOWNLOAD_TIMEOUT_SECONDS);
  DownloadOutcome o;
  Sha256Stream digest;
  auto res = cli.Get(
      (address.prefix + INSTALLER_DOWNLOAD_PATH).c_str(), httplib::Headers{},
      [&](const httplib::Response& r) {
        o.status = r.status;
        // Any status but 200 stops before the body, so an error page never lands in the installer
        // file.
        return r.status == 200;
      },
      [&](const char* data, size_t n) {
        // Checked before writing, so the file never passes MAX_RELEASE_BYTES; returning false
        // aborts the transfer and leaves res empty.
        if (o.received + static_cast<int64_t>(n) > MAX_RELEASE_BYTES) {
          o.too_large = true;
          return false;
        }
        if (std::fwrite(data, 1, n, out) != n) {
          o.write_failed = true;
          return false;
        }
        digest.update(std::string_view(data, n));
        o.received += static_cast<int64_t>(n);
        return true;
      });
  o.transport_ok = static_cast<bool>(res);
  if (std::fflush(out) != 0 || ::fsync(::fileno(out)) != 0) o.write_failed = true;
  o.sha256 = digest.hex_digest();
  return o;
}

// Order picks the message: an abort from a callback also leaves the transport failed, so status
// and size are checked before transport_ok. A status of 0 means no response header arrived.
void check_download(const DownloadOutcome& o, const ReleaseMetadata& m) {
  if (o.status == 404) unavailable("当前没有可下载的正式安装包");
  if (o.status != 0 && o.status != 200) unavailable("安装包下载服务暂时不可用，请稍后重试");
  if (o.too_large) unavailable("安装包超过500MB安全限制");
  if (!o.transport_ok || o.write_failed) unavailable("安装包下载中断，请检查网络后重试");
  // Metadata of 1048576 bytes with 1048000 received and no transport error fails here, before the
  // digest is compared.
  if (o.received != m.size_bytes) unavailable("安装包大小校验失败，已停止保存");
  if (!constant_time_equals(o.sha256, m.sha256)) unavailable("安装包完整性校验失败，已停止保存");
}

}  // namespace

DownloadedInstaller::~DownloadedInstaller() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

DownloadedInstaller::DownloadedInstaller(DownloadedInstaller&& other) noexcept
    : metadata_(std::move(other.metadata_)), path_(std::move(other.path_)) {
  // The moved-from object keeps an empty path, so only one destructor deletes the file.
  other.path_.clear();
}

ReleaseMetadata fetch_current_release(const std::string& base_url) {
  ServiceAddress address = release_service_address(base_url);
  httplib::Client cli = client_for(address, METADATA_TIMEOUT_SECONDS);
  std::string body;
  bool too_long = false;
  int status = 0;
  auto res = cli.Get(
      (address.prefix + CURRENT_RELEASE_PATH).c_str(), httplib::Headers{},
      [&](const httplib::Response& r) {
        status = r.status;
        // The header is always accepted, so the body of any status is read, but only a 200 answer
        // is parsed.
        return true;
      },
      [&](const char* data, size_t n) {
        too_long = body.size() + n > MAX_METADATA_BYTES;
        if (!too_long) body.append(data, n);
        return !too_long;
      });
  // A read aborted for size also leaves res empty; it is let through, so a 200 answer ends with
  // the format message rather than the connection one.
  if (!res && !too_long) unavailable("暂时无法连接软件发布服务，请稍后重试");
  if (status == 404) unavailable("当前没有可下载的正式安装包");
  if (status != 200) unavailable("软件发布服务暂时不可用，请稍后重试");
  JsonParse parsed = too_long ? JsonParse{} : parse_json(body);
  if (!parsed.ok()) unavailable("软件发布信息格式异常，请联系发行方");
  return read_release_metadata(parsed.value);
}

DownloadedInstaller download_installer(const std::string& base_url) {
  ReleaseMetadata metadata = fetch_current_release(base_url);
  ServiceAddress address = release_service_address(base_url);
  auto [path, file] = create_temporary_installer();
  // Owns the file from here: any failure below deletes it.
  DownloadedInstaller installer(std::move(metadata), path);
  DownloadOutcome outcome;
  // If the transfer throws, the FILE is closed here and installer's destructor deletes the file.
  try {
    outcome = stream_installer(address, file);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  // Checked after the file is closed and synced; a failed check throws, and the destructor removes
  // the file.
  check_download(outcome, installer.metadata());
  return installer;
}

Json update_status(const std::string& base_url) {
  ReleaseMetadata m = fetch_current_release(base_url);
  Json out = Json::object();
  out["current_version"] = SOFTWARE_VERSION;
  out["version"] = m.version;
  out["release_notes"] = m.release_notes;
  out["filename"] = m.filename;
  out["size_bytes"] = m.size_bytes;
  out["sha256"] = m.sha256;
  out["update_available"] = is_newer_version(m.version, SOFTWARE_VERSION);
  out["download_path"] = UPDATE_DOWNLOAD_PATH;
  return out;
}

}  // namespace app::services::releases
