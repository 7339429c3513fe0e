#include "app/http/server.h"

#include <httplib.h>

#include <strings.h>

#include "app/core/strings.h"
#include "app/http/compression.h"

namespace app::http {

namespace {

Request convert(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  r.remote_addr = in.remote_addr;
  r.local_port = in.local_port;
  if (in.is_multipart_form_data()) {
    for (const auto& [name, file] : in.files) {
      if (file.filename.empty() && file.content_type.empty())
        r.form[name] = file.content;
      else
        r.files[name] = UploadedFile{file.filename, file.content_type, file.content};
    }
  } else {
    r.body = in.body;
  }
  return r;
}

// Hands the body over as a sized content: the library then sends it as it is
// (it would otherwise compress any text body itself, ignoring the coding the
// answer already has).
void set_body(httplib::Response& out, Response& res) {
  const std::string type = res.content_type.empty() ? "application/octet-stream" : res.content_type;
  if (res.body.empty()) {
    if (!res.content_type.empty()) out.set_content("", type.c_str());
    return;
  }
  auto body = std::make_shared<std::string>(std::move(res.body));
  out.set_content_provider(body->size(), type.c_str(), [body](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(body->data() + offset, length);
  });
}

Response refused_host() {
  Response r = Response::json(Json{{"detail", "Invalid host header"}}, 400);
  add_security_headers(r);
  return r;
}

}  // namespace

Server::Server(App& app, int worker_threads) : app_(app), server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    Request req = convert(in);
    Response res = host_allowed(in.get_header_value("Host")) ? app_.handle(req) : refused_host();
    encode_for_client(req, res);
    out.status = res.status;
    for (const auto& [k, v] : res.headers) out.set_header(k, v);
    set_body(out, res);
  };
  const char* any = R"(.*)";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  server_->set_tcp_nodelay(true);
  // Each keep-alive connection holds a worker: keep idle connections short
  // so that a browser's parallel connections cannot starve the pool.
  server_->set_keep_alive_max_count(100);
  server_->set_keep_alive_timeout(2);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(60, 0);
  server_->set_payload_max_length(size_t(1) << 30);
  server_->new_task_queue = [worker_threads] { return new httplib::ThreadPool(static_cast<size_t>(worker_threads)); };
}

Server::~Server() { stop(); }

int Server::bind(const std::string& host, int port) {
  int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound > 0 && (host == "127.0.0.1" || host == "localhost" || host == "::1")) {
    // A service on the loopback interface answers only requests addressed to
    // it by a loopback name: a page of another site that rebinds its own name
    // to 127.0.0.1 cannot drive it.
    std::string p = ":" + std::to_string(bound);
    allowed_hosts_ = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
  }
  return bound;
}

bool Server::host_allowed(const std::string& host) const {
  if (allowed_hosts_.empty()) return true;
  for (const auto& h : allowed_hosts_)
    if (strcasecmp(h.c_str(), host.c_str()) == 0) return true;
  return false;
}

bool Server::listen() { return server_->listen_after_bind(); }

void Server::stop() {
  if (server_) server_->stop();
}

bool Server::is_running() const { return server_->is_running(); }

}  // namespace app::http
