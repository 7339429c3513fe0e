#include "app/http/server.h"

#include <httplib.h>

#include <strings.h>

#include <algorithm>

#include "app/core/numbers.h"
#include "app/core/strings.h"
#include "app/http/compression.h"
#include "app/http/worker_pool.h"

namespace app::http {

namespace {

// How long a connection may wait between two reads of its request, and how
// long an idle keep-alive connection is kept.
constexpr int READ_TIMEOUT_SECONDS = 5;
constexpr int KEEP_ALIVE_SECONDS = 2;
// A body over its limit but not over this is read and thrown away, so that
// the client, still sending, gets the 413 answer rather than a reset
// connection; a larger one is refused unread.
constexpr size_t DISCARD_LIMIT = size_t(16) << 20;
// Workers kept warm.
constexpr size_t MIN_WORKERS = 8;
constexpr std::chrono::milliseconds WORKER_IDLE_TIME{10000};

class PoolQueue : public httplib::TaskQueue {
 public:
  explicit PoolQueue(size_t max_workers) : pool_(MIN_WORKERS, max_workers, WORKER_IDLE_TIME) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  WorkerPool pool_;
};

Request convert_head(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  r.remote_addr = in.remote_addr;
  r.local_port = in.local_port;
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

Response plain_error(int status, const char* detail) {
  Response r = Response::json(Json{{"detail", detail}}, status);
  add_security_headers(r);
  return r;
}

enum class BodyRead { Ok, TooLarge, Malformed };

// Reads the request body as HTTP says it is framed: by Content-Length, by
// chunked transfer coding, or else empty. Keeps at most `limit` bytes: what
// comes beyond is thrown away up to DISCARD_LIMIT, and a declared length
// above DISCARD_LIMIT is refused before a byte of the body is read.
BodyRead read_body(const httplib::Request& in, const httplib::ContentReader& reader, size_t limit, Request& out) {
  bool chunked = strcasecmp(in.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
  if (in.has_header("Content-Length")) {
    auto declared = parse_integer_text(trim(in.get_header_value("Content-Length")));
    if (!declared || *declared < 0) return BodyRead::Malformed;
    if (static_cast<uint64_t>(*declared) > std::max(limit, DISCARD_LIMIT)) return BodyRead::TooLarge;
    if (*declared == 0) return BodyRead::Ok;
  } else if (!chunked) {
    return BodyRead::Ok;
  }
  // Counts what arrives; false once even discarding must stop.
  size_t received = 0;
  auto keep_reading = [&](size_t n) {
    received += n;
    return received <= std::max(limit, DISCARD_LIMIT);
  };
  bool complete = false;
  if (in.is_multipart_form_data()) {
    std::vector<httplib::MultipartFormData> parts;
    complete = reader(
        [&](const httplib::MultipartFormData& part) {
          parts.push_back(part);
          return true;
        },
        [&](const char* data, size_t n) {
          if (!keep_reading(n) || parts.empty()) return false;
          if (received <= limit) parts.back().content.append(data, n);
          return true;
        });
    for (auto& part : parts) {
      if (part.filename.empty() && part.content_type.empty())
        out.form[part.name] = std::move(part.content);
      else
        out.files[part.name] = UploadedFile{part.filename, part.content_type, std::move(part.content)};
    }
  } else {
    complete = reader([&](const char* data, size_t n) {
      if (!keep_reading(n)) return false;
      if (received <= limit) out.body.append(data, n);
      return true;
    });
  }
  if (received > limit) return BodyRead::TooLarge;
  return complete ? BodyRead::Ok : BodyRead::Malformed;
}

// The body of a streamed route, read by its handler.
struct BodyStream {
  bool framed = false;   // a length above 0 or chunked coding
  bool started = false;  // the handler has begun to read
  bool drained = false;  // every byte of the body has been read
};

// Lets the handler of a streamed route read the body itself. Without a
// framed body (no length, not chunked) there is nothing to read.
void attach_body_stream(const httplib::Request& in, const httplib::ContentReader& reader, Request& req,
                        BodyStream& stream) {
  bool chunked = strcasecmp(in.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
  stream.framed = chunked || (in.has_header("Content-Length") &&
                              parse_integer_text(trim(in.get_header_value("Content-Length"))).value_or(0) > 0);
  stream.drained = !stream.framed;
  req.read_body = [&reader, &stream](const Request::BodySink& sink) {
    if (stream.started) return false;  // a body is read once
    stream.started = true;
    if (!stream.framed) return true;
    bool stopped = false;
    bool complete = reader([&](const char* data, size_t n) {
      if (sink(data, n)) return true;
      stopped = true;
      return false;
    });
    stream.drained = complete && !stopped;
    return stream.drained;
  };
}

// After the answer of a streamed route: a body left unread (up to
// DISCARD_LIMIT) is read and thrown away so that the client, still sending,
// gets the answer; beyond that the client is told not to reuse the
// connection, whose remaining bytes are not a request.
void finish_body_stream(const httplib::Request& in, const httplib::ContentReader& reader, BodyStream& stream,
                        Response& res) {
  if (!stream.drained && !stream.started) {
    auto declared = parse_integer_text(trim(in.get_header_value("Content-Length")));
    if (declared && *declared > 0 && static_cast<uint64_t>(*declared) <= DISCARD_LIMIT) {
      size_t received = 0;
      stream.drained = reader([&](const char*, size_t n) {
        received += n;
        return received <= DISCARD_LIMIT;
      });
    }
  }
  if (!stream.drained) res.set_header("Connection", "close");
}

void write_answer(const Request& req, Response res, httplib::Response& out) {
  encode_for_client(req, res);
  out.status = res.status;
  for (const auto& [k, v] : res.headers) out.set_header(k, v);
  set_body(out, res);
}

}  // namespace

Server::Server(App& app, int worker_threads) : app_(app), server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](Request& req, const httplib::Request& in) {
    return host_allowed(in.get_header_value("Host")) ? app_.handle(req) : plain_error(400, "Invalid host header");
  };
  auto without_body = [this, serve](const httplib::Request& in, httplib::Response& out) {
    Request req = convert_head(in);
    write_answer(req, serve(req, in), out);
  };
  // Methods that may carry a body read it here, not in the HTTP library, so
  // that the route's limit applies before the body is read whole.
  auto with_body = [this, serve](const httplib::Request& in, httplib::Response& out,
                                 const httplib::ContentReader& reader) {
    Request req = convert_head(in);
    if (app_.streams_body(req.method, req.path)) {
      BodyStream stream;
      attach_body_stream(in, reader, req, stream);
      Response res = serve(req, in);
      req.read_body = nullptr;
      finish_body_stream(in, reader, stream, res);
      write_answer(req, std::move(res), out);
      return;
    }
    switch (read_body(in, reader, app_.body_limit(req.method, req.path), req)) {
      case BodyRead::Ok: write_answer(req, serve(req, in), out); return;
      case BodyRead::TooLarge: write_answer(req, plain_error(413, "请求内容过大"), out); return;
      case BodyRead::Malformed: write_answer(req, plain_error(400, "请求内容不完整"), out); return;
    }
  };
  const char* any = R"(.*)";
  server_->Get(any, without_body);
  server_->Options(any, without_body);
  server_->Post(any, with_body);
  server_->Put(any, with_body);
  server_->Patch(any, with_body);
  server_->Delete(any, with_body);
  server_->set_tcp_nodelay(true);
  // Each connection holds a worker while it is open: idle keep-alive
  // connections are let go quickly, a client that stops sending in the
  // middle of a request is dropped after READ_TIMEOUT_SECONDS, and workers
  // are added as connections arrive (up to worker_threads).
  server_->set_keep_alive_max_count(100);
  server_->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  server_->set_read_timeout(READ_TIMEOUT_SECONDS, 0);
  server_->set_write_timeout(60, 0);
  server_->set_payload_max_length(MAX_BODY_LIMIT);
  size_t max_workers = static_cast<size_t>(worker_threads < 1 ? 1 : worker_threads);
  server_->new_task_queue = [max_workers] { return new PoolQueue(max_workers); };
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
