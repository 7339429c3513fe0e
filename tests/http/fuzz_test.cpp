// A bounded fuzzing run over every route that takes a JSON body: declared
// fields filled with hostile values, malformed and huge bodies, odd path
// parameters. Whatever is sent, the answer is never a 500 and the service
// keeps answering. The run is deterministic (fixed seed) and time-boxed.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "app/http/router.h"
#include "tests/support/identity_fixtures.h"
#include "tests/support/test_server.h"

using app::Json;
using app::testing::TestServer;

namespace {

// Builds depth opening brackets followed by as many closing ones, so deep(3) gives "[[[]]]", a
// valid array nested three levels.
std::string deep(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class Fuzzer {
 public:
  explicit Fuzzer(uint32_t seed) : rng_(seed) {}

  // Draws one value: case 0 of twelve is a run of 3000 or 20001 copies of one byte, case 1 an
  // array nested 1 to 40 levels, and the other ten cases a pick from the fixed pool.
  Json value() {
    static const std::vector<Json> pool = {
        nullptr, true, false, 0, -1, 1, 1.5, -0.01, 1e308, -1e308, 1e13, 9999999999999.99, 1e20,
        INT64_MAX, static_cast<uint64_t>(UINT64_MAX), "", " ", "0", "12", "0x10", "1e5", "inf", "NaN", "12abc",
        "abc", std::string("1\0", 2), "2026-01-15", "2026-02-30", "9999-99-99", "一般计税", "是", "否",
        "对上回款", "upstream_receipt", "contract", "\xff\xfe", Json::object(), Json::array(),
        Json::array({1, 2, 3}), Json{{"a", Json::array({Json::object()})}}};
    switch (pick(12)) {
      // Indexing the literal picks single bytes, so index 2 is the first byte of the multibyte
      // character alone and that run is not valid UTF-8.
      case 0: return std::string(pick(2) ? 20001 : 3000, "x9中"[pick(3)]);
      case 1: return Json::parse(deep(1 + pick(40)));
      default: return pool[pick(pool.size())];
    }
  }

  // A body for the route: its declared fields, some left out, some extra.
  std::string body(const app::http::Route& route) {
    // Three bodies in ten are not JSON at all: up to about 101,000 unclosed brackets, an object
    // cut off after up to 49 open braces, or up to 199 random bytes.
    switch (pick(10)) {
      case 0: return std::string(1000 + pick(100000), '[');
      case 1: return "{\"a\":" + std::string(pick(50), '{');
      case 2: {
        std::string junk(pick(200), '\0');
        for (auto& c : junk) c = static_cast<char>(pick(256));
        return junk;
      }
      default: break;
    }
    Json b = Json::object();
    for (const auto& f : route.fields) {
      // Only body fields are filled, and each is left out one time in five, so missing required
      // fields are exercised too.
      if (f.loc != app::http::Loc::Body || pick(5) == 0) continue;
      b[f.name] = value();
    }
    // One body in three also gets an undeclared key, unexpected_0 to unexpected_4.
    if (pick(3) == 0) b["unexpected_" + std::to_string(pick(5))] = value();
    // The replace handler keeps dump from throwing on the invalid UTF-8 strings that value() can
    // return.
    return b.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }

  std::string path(const std::string& pattern) {
    static const std::vector<std::string> ids = {"1", "2", "0", "-1", "abc", "99999999", "1%00", "%201", "x%2Fy"};
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '{') {
        out += ids[pick(ids.size())];
        i = pattern.find('}', i);
      } else {
        out += pattern[i];
      }
    }
    return out;
  }

  // Uniform over 0 to n - 1; n must be at least 1, since n - 1 would wrap for zero.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(Fuzzing, JsonRoutesNeverAnswer500) {
  TestServer server;
  auto admin = app::testing::seed_company_admin(server);
  auto project = server.client().post("/api/projects", Json{{"project_name", "模糊测试项目"}, {"owner_unit_name", "甲方"}},
                                      {{"Authorization", "Bearer " + admin.token}});
  ASSERT_EQ(project.status, 200) << project.body;

  // A fixed seed makes every run send the same requests in the same order.
  Fuzzer fuzz(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int requests = 0;
  // At most six passes over the routes; the deadline is checked again for each route so a slow
  // pass stops midway.
  for (int round = 0; round < 6 && std::chrono::steady_clock::now() < deadline; ++round) {
    for (const auto& route : server.app().router().routes()) {
      if (route.method == "GET" || std::chrono::steady_clock::now() >= deadline) continue;
      // A fresh client for each request; one in six carries no token, so sign-in checks are hit as
      // well.
      app::testing::TestClient client = server.new_client();
      if (fuzz.pick(6) != 0) client.set_token(admin.token);
      std::string path = fuzz.path(route.pattern);
      std::string body = fuzz.body(route);
      auto res = client.send(route.method, path, body, "application/json");
      ++requests;
      // Status 0 means no answer came, and the ASSERT stops the run there instead of sending into
      // a dead server.
      ASSERT_NE(res.status, 0) << route.method << " " << path << " got no answer";
      EXPECT_LT(res.status, 500) << route.method << " " << path << "\nbody: " << body.substr(0, 400)
                                 << "\nanswer: " << res.body.substr(0, 400);
    }
  }
  EXPECT_GT(requests, 0);
  // A last health check shows the server still answers after the whole run.
  EXPECT_EQ(server.new_client().get("/api/health").status, 200);
}

}  // namespace
