// Requests an attacker would send: each is refused with a 4xx answer, stores
// nothing, and leaves the service answering everybody else at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/db/database.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::TestServer;

namespace {

// A raw connection, for requests no well-behaved client library would send.
class RawClient {
 public:
  // Connects to the loopback address; a failed socket or connect only shows through connected(),
  // and later sends then return false.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // The moved-from object gets fd -1, so exactly one destructor closes the socket; the vectors of
  // RawClient in the slow-client test move elements as they grow.
  RawClient(RawClient&& o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }

  bool connected() const { return connected_; }
  // Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE, and the first error or zero-byte send gives false.
  bool send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the header block and the Content-Length body have arrived,
  // or until `timeout` passes.
  std::string read_answer(std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each poll waits only for what is left of the deadline; a timeout, an error or the peer
    // closing ends the loop and returns whatever arrived, possibly nothing.
    while (!complete(out)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  // Complete once a blank line ends the headers and, if Content-Length appears before it, that
  // many body bytes follow: headers ending at offset 100 with Content-Length: 5 need 109 bytes.
  // The match is case-sensitive with one space.
  static bool complete(const std::string& s) {
    auto end = s.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto cl = s.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return true;
    size_t len = std::stoul(s.substr(cl + 16));
    return s.size() >= end + 4 + len;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// Reads the three digits after "HTTP/1.1 "; a short or non-HTTP answer, including an empty one
// after a timeout, gives 0.
int status_of(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::stoi(answer.substr(9, 3));
}

// One server serves the whole suite, so rows and failed sign-ins carry over between tests. The
// shared client() holds the admin's token, while each new_client() is anonymous unless given one.
class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestServer();
    admin_ = app::testing::seed_company_admin(*server_);
    server_->client().set_token(admin_.token);
    auto project = server_->client().post(
        "/api/projects", Json{{"project_name", "安全测试项目"}, {"owner_unit_name", "甲方"}, {"contract_amount", 1000000}});
    ASSERT_EQ(project.status, 200) << project.body;
    // Later tests use this id to build receipts that are valid apart from the field under test.
    project_id_ = project.json["id"];
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Counts rows straight from the database file, bypassing HTTP, so a test can show a refused
  // request stored nothing; the table name is pasted into the SQL, so only literal names are
  // passed.
  static int64_t count(const std::string& table) {
    return app::db::fetch_one("SELECT COUNT(*) AS n FROM " + table, {}, server_->database_path())->get_int("n");
  }
  static void expect_still_serving() {
    auto health = server_->new_client().get("/api/health");
    EXPECT_EQ(health.status, 200);
  }
  // Host header for raw requests, ending in its own CRLF.
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }

  static TestServer* server_;
  static app::testing::SeededPerson admin_;
  static int64_t project_id_;
};
TestServer* HostileInput::server_ = nullptr;
app::testing::SeededPerson HostileInput::admin_;
int64_t HostileInput::project_id_ = 0;

// nested(2, '{', '}') gives {"a":{"a":1}}; nested(3, '[', ']') gives [[[1]]].
std::string nested(size_t depth, char open, char close, const std::string& inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : std::string(1, open);
  s += inner;
  s.append(depth, close);
  return s;
}

TEST_F(HostileInput, DeeplyNestedJsonIsRefusedWithoutHarm) {
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    bool signed_in;
  };
  // Each case is expected to stop at parsing with json_too_deep, signed in or not, at top level or
  // inside a field; the first case is never closed, so depth must be refused before the document
  // ends.
  const std::vector<Case> cases = {
      {"60,000 open brackets, anonymous", "/api/auth/login", std::string(60000, '['), false},
      {"deep arrays, closed", "/api/auth/login", nested(5000, '[', ']'), false},
      {"deep objects in a field, anonymous", "/api/auth/login",
       "{\"phone\":" + nested(5000, '{', '}') + ",\"password\":\"x\"}", false},
      {"deep objects, signed in", "/api/business-records", "{\"remark\":" + nested(20000, '{', '}') + "}", true},
      {"65 levels, one past the limit", "/api/auth/login", nested(65, '[', ']'), false},
  };
  for (const auto& c : cases) {
    app::testing::TestClient client = server_->new_client();
    if (c.signed_in) client.set_token(admin_.token);
    auto res = client.send("POST", c.path, c.body, "application/json");
    EXPECT_EQ(res.status, 422) << c.what << ": " << res.body.substr(0, 300);
    // The detail is read only on a 422, so a wrong status gives one failure rather than a second
    // on a body of another shape.
    if (res.status == 422) {
      EXPECT_EQ(res.json["detail"][0]["type"], "json_too_deep") << c.what;
    }
  }
  // 64 levels is still JSON the routes read (and refuse for its shape).
  auto at_limit = server_->new_client().send("POST", "/api/auth/login", nested(64, '[', ']'), "application/json");
  // 64 levels parse and then fail model checks, so the depth limit lies between 64 and 65.
  EXPECT_EQ(at_limit.status, 422);
  EXPECT_EQ(at_limit.json["detail"][0]["type"], "model_attributes_type");
  expect_still_serving();
}

TEST_F(HostileInput, OversizedBodiesAre413BeforeTheyAreRead) {
  const int64_t logs = count("login_logs");
  const int64_t records = count("upstream_receipts");
  // Declared too large: answered before a byte of the body is sent.
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send("POST /api/auth/login HTTP/1.1\r\n" + host() +
                       "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n"));
  std::string answer = raw.read_answer(std::chrono::seconds(5));
  EXPECT_EQ(status_of(answer), 413) << answer;
  EXPECT_NE(answer.find("请求内容过大"), std::string::npos);

  // Sent in full: a 5 MiB phone and a 3 MiB remark.
  auto login = server_->new_client().post("/api/auth/login",
                                          Json{{"phone", std::string(5 << 20, '1')}, {"password", "x"}});
  EXPECT_EQ(login.status, 413);
  // Sent on the signed-in shared client, so the size and not a missing token decides the answer.
  auto remark = server_->client().post("/api/business-records",
                                       Json{{"record_type", "upstream_receipt"}, {"project_id", project_id_},
                                            {"record_date", "2026-01-15"}, {"amount", 100},
                                            {"remark", std::string(3 << 20, 'x')}});
  EXPECT_EQ(remark.status, 413);
  // Chunked, without a declared length: not kept beyond the limit.
  RawClient chunked(server_->port());
  std::string head = "POST /api/auth/login HTTP/1.1\r\n" + host() +
                     "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Three chunks of 1 MiB, each led by its hex size line "100000\r\n", with no declared total.
  std::string chunk(1 << 20, ' ');
  char size_line[32];
  snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  ASSERT_TRUE(chunked.send(head));
  // These sends are unchecked because the server may close the connection once the limit is
  // passed.
  for (int i = 0; i < 3; ++i) chunked.send(std::string(size_line) + chunk + "\r\n");
  chunked.send("0\r\n\r\n");
  EXPECT_EQ(status_of(chunked.read_answer(std::chrono::seconds(5))), 413);

  // Unchanged counts show none of the refused requests left a sign-in log or a receipt.
  EXPECT_EQ(count("login_logs"), logs);
  EXPECT_EQ(count("upstream_receipts"), records);
  expect_still_serving();
}

TEST_F(HostileInput, LongTextsAreRefusedAndNotLogged) {
  const int64_t logs = count("login_logs");
  // A 100-character phone is refused by its declared length before any sign-in is tried or logged.
  auto login = server_->new_client().post("/api/auth/login",
                                          Json{{"phone", std::string(100, '1')}, {"password", "wrong"}});
  EXPECT_EQ(login.status, 422) << login.body;
  EXPECT_EQ(login.json["detail"][0]["loc"], Json::array({"body", "phone"}));
  EXPECT_EQ(login.json["detail"][0]["type"], "string_too_long");
  EXPECT_EQ(count("login_logs"), logs);

  // A text without a declared length, and one inside an undeclared part.
  const int64_t records = count("upstream_receipts");
  Json receipt = {{"record_type", "upstream_receipt"}, {"project_id", project_id_}, {"record_date", "2026-01-15"},
                  {"amount", 100}};
  Json long_remark = receipt;
  long_remark["remark"] = std::string(20001, 'x');
  Json long_extra = receipt;
  long_extra["extra"] = Json::array({Json{{"note", std::string(20001, 'y')}}});
  // Both the undeclared remark length and a text nested inside an undeclared array are capped:
  // 20001 characters are refused.
  for (const Json& body : {long_remark, long_extra}) {
    auto res = server_->client().post("/api/business-records", body);
    EXPECT_EQ(res.status, 422) << res.body.substr(0, 300);
    EXPECT_EQ(res.json["detail"][0]["type"], "string_too_long");
    // An answer under 2000 bytes shows the 20001-character text was not echoed back.
    EXPECT_LT(res.body.size(), 2000u) << "the refused text is not echoed back";
  }
  EXPECT_EQ(count("upstream_receipts"), records);
}

TEST_F(HostileInput, AbsurdNumbersDatesAndIdsAreRefused) {
  const int64_t records = count("upstream_receipts");
  struct Case {
    const char* what;
    const char* key;
    Json value;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"1e308", "amount", 1e308, "number_out_of_range"},
      {"1e20 (no double holds its cents)", "amount", 1e20, "number_out_of_range"},
      {"exactly 1e13", "amount", 1e13, "number_out_of_range"},
      {"hexadecimal text", "amount", "0x10", "float_parsing"},
      {"exponent text", "amount", "1e5", "float_parsing"},
      {"infinity text", "amount", "inf", "float_parsing"},
      {"text with NUL", "amount", std::string("12\0", 3), "float_parsing"},
      {"partly numeric", "amount", "12abc", "float_parsing"},
      {"letters for a date", "record_date", "abc", "date_parsing"},
      {"month 99", "record_date", "9999-99-99", "date_parsing"},
      {"30 February", "record_date", "2026-02-30", "date_parsing"},
      {"29 February of a common year", "record_date", "2025-02-29", "date_parsing"},
      {"date with time", "record_date", "2026-01-15 08:00:00", "date_parsing"},
      {"hexadecimal id", "project_id", "0x1", "int_parsing"},
  };
  // Each case changes one field of an otherwise valid receipt, so the first error's loc must name
  // exactly that field.
  for (const auto& c : cases) {
    Json body = {{"record_type", "upstream_receipt"}, {"project_id", project_id_}, {"record_date", "2026-01-15"},
                 {"amount", 100}};
    body[c.key] = c.value;
    auto res = server_->client().post("/api/business-records", body);
    EXPECT_EQ(res.status, 422) << c.what << ": " << res.body;
    if (res.status == 422) {
      EXPECT_EQ(res.json["detail"][0]["type"], c.type) << c.what;
      EXPECT_EQ(res.json["detail"][0]["loc"], Json::array({"body", c.key})) << c.what;
    }
  }
  // A number nlohmann reads as infinity is not JSON the service accepts.
  auto huge = server_->client().send(
      "POST", "/api/business-records",
      R"({"record_type":"upstream_receipt","project_id":)" + std::to_string(project_id_) +
          R"(,"record_date":"2026-01-15","amount":1e400})",
      "application/json");
  // 1e400 is beyond the range of a double, and is refused as well.
  EXPECT_EQ(huge.status, 422) << huge.body;
  EXPECT_EQ(count("upstream_receipts"), records);

  // The largest amount that keeps its cents, and a leap day, are accepted.
  auto ok = server_->client().post("/api/business-records", Json{{"record_type", "upstream_receipt"},
                                                                 {"project_id", project_id_},
                                                                 {"record_date", "2024-02-29"},
                                                                 {"amount", "9999999999999.99"}});
  EXPECT_EQ(ok.status, 200) << ok.body;

  // Path ids are plain digits: "1%00" and "%201" do not name project 1.
  for (const std::string path : {"/api/projects/1%00", "/api/projects/%201", "/api/projects/1x",
                                 "/api/projects/99999999999999999999"}) {
    auto res = server_->client().get(path);
    EXPECT_EQ(res.status, 422) << path << ": " << res.body;
  }
  expect_still_serving();
}

TEST_F(HostileInput, RepeatedFailedSignInsAreSlowedDown) {
  auto person = app::testing::seed_member(*server_, admin_.company_id);
  // Five wrong passwords for one phone, each an ordinary 401.
  for (int i = 0; i < 5; ++i) {
    auto res = server_->new_client().post("/api/auth/login", Json{{"phone", person.phone}, {"password", "wrong"}});
    EXPECT_EQ(res.status, 401) << i;
  }
  // Refused now, even with the right password, without another log row.
  const int64_t logs = count("login_logs");
  // The sixth try, with the right password, is refused with 429 before any log row is written, as
  // the unchanged count shows.
  auto refused =
      server_->new_client().post("/api/auth/login", Json{{"phone", person.phone}, {"password", person.password}});
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(refused.json["detail"], "登录失败次数过多，请15分钟后再试");
  EXPECT_EQ(count("login_logs"), logs);
  // Another phone from the same address is not yet affected.
  auto other = app::testing::seed_member(*server_, admin_.company_id);
  // A second phone from the same client address still signs in after the first phone's five
  // failures.
  auto fine = server_->new_client().post("/api/auth/login", Json{{"phone", other.phone}, {"password", other.password}});
  EXPECT_EQ(fine.status, 200) << fine.body;
}

// A POST with neither Content-Length nor Transfer-Encoding is read as an empty body and answered
// at once; a took under 2 s, against a 10 s read timeout, shows the server did not wait for a
// body.
TEST_F(HostileInput, PostWithoutLengthHasAnEmptyBody) {
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.send("POST /api/auth/login HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\n\r\n"));
  auto started = std::chrono::steady_clock::now();
  std::string answer = raw.read_answer(std::chrono::seconds(10));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status_of(answer), 422) << answer;
  EXPECT_LT(took, std::chrono::seconds(2));
  // The connection stays usable for the next request.
  ASSERT_TRUE(raw.send("GET /api/health HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_EQ(status_of(raw.read_answer(std::chrono::seconds(5))), 200);
}

TEST_F(HostileInput, SlowAndSilentClientsDoNotStopOthers) {
  // Forty clients that send their headers a line at a time, and two hundred
  // that connect and say nothing.
  std::vector<RawClient> slow;
  for (int i = 0; i < 40; ++i) {
    // Each slow client sends only the request line; connect results are not checked.
    slow.emplace_back(server_->port());
    slow.back().send("POST /api/auth/login HTTP/1.1\r\n");
  }
  std::vector<RawClient> silent;
  for (int i = 0; i < 200; ++i) silent.emplace_back(server_->port());
  for (int round = 0; round < 3; ++round) {
    // Each round adds one more header line, keeping the slow clients mid-request while health is
    // asked.
    for (auto& c : slow) c.send("X-Slow-" + std::to_string(round) + ": 1\r\n");
    auto started = std::chrono::steady_clock::now();
    auto health = server_->new_client().get("/api/health");
    EXPECT_EQ(health.status, 200);
    // Well inside what a fixed pool gave (9 s for the silent clients, no
    // answer at all while the slow ones kept going), with room for a loaded
    // machine starting a few hundred workers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "round " << round;
  }
}

}  // namespace

namespace {

// A route that reads its body as it arrives (streamed_body): it takes the
// body only when asked to, and answers what it saw.
class StreamedBody : public ::testing::Test {
 protected:
  // A fresh server per test; start() follows the route registration so the route exists when
  // requests arrive.
  void SetUp() override {
    server_ = std::make_unique<TestServer>(app::testing::Env{}, false);
    using namespace app::http;
    server_->app()
        .router()
        .post("/test/streamed", anonymous(),
              [](Request& req) {
                // Without X-Read: yes the handler answers 400 and never touches the body, which
                // the second test relies on.
                if (req.header("X-Read") != "yes") return Response::json(Json{{"detail", "不读"}}, 400);
                size_t bytes = 0, pieces = 0;
                // read_body hands the body over piece by piece; the callback counts bytes and
                // pieces and returns true to go on, and the result reports whether the whole body
                // arrived.
                bool complete = req.read_body([&](const char*, size_t n) {
                  bytes += n;
                  ++pieces;
                  return true;
                });
                // buffered shows how much was left in req.body, and again calls read_body a second
                // time on the same request.
                return Response::json(Json{{"bytes", bytes}, {"pieces", pieces}, {"buffered", req.body.size()},
                                           {"complete", complete}, {"again", req.read_body([](const char*, size_t) {
                                              return true;
                                            })}});
              })
        .streamed_body = true;
    server_->start();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }
  std::unique_ptr<TestServer> server_;
};

}  // namespace

TEST_F(StreamedBody, TheHandlerReadsTheWholeBodyInPiecesBeyondTheUsualLimit) {
  const size_t size = size_t(5) << 20;  // above the 2 MiB limit of ordinary bodies
  auto res = server_->new_client().send("POST", "/test/streamed", std::string(size, 'x'), "application/octet-stream",
                                        {{"X-Read", "yes"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["bytes"], size);
  // More than one piece shows the body arrived in parts rather than at once.
  EXPECT_GT(res.json["pieces"].get<int>(), 1);
  EXPECT_EQ(res.json["buffered"], 0);  // never held by the frame
  EXPECT_EQ(res.json["complete"], true);
  EXPECT_EQ(res.json["again"], false);  // a body is read once

  // An empty body still counts as completely read, with zero bytes.
  auto empty = server_->new_client().send("POST", "/test/streamed", "", "application/octet-stream", {{"X-Read", "yes"}});
  EXPECT_EQ(empty.json["bytes"], 0);
  EXPECT_EQ(empty.json["complete"], true);
}

TEST_F(StreamedBody, AnAnswerGivenWithoutReadingReachesTheClient) {
  // A small unread body is thrown away: the client gets the answer.
  auto small = server_->new_client().send("POST", "/test/streamed", std::string(1 << 20, 'x'),
                                          "application/octet-stream");
  EXPECT_EQ(small.status, 400);
  EXPECT_EQ(small.json["detail"], "不读");
  // A huge declared body is never read: the answer closes the connection.
  RawClient raw(server_->port());
  ASSERT_TRUE(raw.connected());
  // Only three body bytes follow the 1 GiB declaration; the 400 arrives with Connection: close
  // instead of the server waiting for the rest.
  ASSERT_TRUE(raw.send("POST /test/streamed HTTP/1.1\r\n" + host() + "Content-Length: 1073741824\r\n\r\nxyz"));
  std::string answer = raw.read_answer(std::chrono::seconds(5));
  EXPECT_EQ(status_of(answer), 400) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  // Health still answers on a new connection.
  EXPECT_EQ(server_->new_client().get("/api/health").status, 200);
}
