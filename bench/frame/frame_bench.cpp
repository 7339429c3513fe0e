// Cost of the application frame: requests per second and p99 latency of
// GET /api/health and of a request answered 422, against a bare cpp-httplib
// handler in the same run; and the time from starting settlement-server on
// an empty data directory to its first health answer. Browser answers: a
// 50 KB JSON list and the front end's main script, each asked for plainly
// and with a browser's Accept-Encoding, against the same list from a bare
// cpp-httplib handler that compresses with its own defaults.
//
//   build/bench/bench/bench_frame --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/http/router.h"
#include "tests/support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the per-request times, then reports the median and the 99th percentile. For example, with
// 1,000 samples p99 is index 990. req_per_s turns the sample count into a rate over the
// benchmark's time.
void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

// Times each call of send on its own with the steady clock, one sample per iteration. The
// percentiles therefore come from single requests, not from averages.
template <class Send>
void measure(benchmark::State& state, Send send) {
  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    send();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros);
}

constexpr const char* BROWSER_ENCODING = "gzip, deflate, br";

// About 50 KB of JSON: rows of a project list.
std::string list_50k() {
  app::Json rows = app::Json::array();
  // Keeps adding rows until the serialised array reaches 50,000 bytes, so the last row can carry
  // it slightly past that size.
  for (int i = 0; rows.dump().size() < 50000; ++i)
    rows.push_back(app::Json{{"id", i},
                             {"project_no", "P2026" + std::to_string(1000 + i)},
                             {"project_name", "城南安置房项目" + std::to_string(i)},
                             {"contract_amount", 1234567.89 + i},
                             {"project_status", "在建"}});
  return rows.dump();
}

app::testing::TestServer& frame_server() {
  // One frame server for the whole run. Its extra routes are added and start() is called inside a
  // static initialiser, which happens exactly once.
  static app::testing::TestServer server(app::testing::Env{}, false);
  static bool started = [] {
    using namespace app::http;
    // Because fields are declared, the frame validates the body before the handler runs. The
    // handler itself only ever answers ok.
    server.app().router().post(
        "/bench/fields", anonymous(), [](Request&) { return Response::json(app::Json{{"ok", true}}); },
        {Field::body("name", FieldType::String).required(), Field::body("amount", FieldType::Number).ge(0)});
    // The 50 KB body is built on the first request and then sent as raw bytes, so the timings
    // leave out JSON serialisation.
    server.app().router().get("/bench/list", anonymous(), [](Request&) {
      static const std::string body = list_50k();
      return Response::bytes(body, "application/json");
    });
    server.start();
    return true;
  }();
  (void)started;
  return server;
}

void BM_FrameHealth(benchmark::State& state) {
  httplib::Client c("127.0.0.1", frame_server().port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  measure(state, [&] {
    auto r = c.Get("/api/health");
    if (!r || r->status != 200) state.SkipWithError("health failed");
  });
}

void BM_Frame422(benchmark::State& state) {
  httplib::Client c("127.0.0.1", frame_server().port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  measure(state, [&] {
    // The body lacks the required name and has a negative amount, so field validation answers 422.
    auto r = c.Post("/bench/fields", R"({"amount":-1})", "application/json");
    if (!r || r->status != 422) state.SkipWithError("expected 422");
  });
}

// A plain cpp-httplib server on the same routes, answering fixed bodies with no validation. It is
// the baseline for the frame's overhead.
struct BareServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  BareServer() {
    server.set_tcp_nodelay(true);
    server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok","app":"bare","rule_version":"V1.37"})", "application/json");
    });
    server.Get("/bench/list", [](const httplib::Request&, httplib::Response& res) {
      static const std::string body = list_50k();
      res.set_content(body, "application/json");
    });
    server.Post("/bench/fields", [](const httplib::Request&, httplib::Response& res) {
      res.status = 422;
      res.set_content(R"({"detail":[]})", "application/json");
    });
    // bind_to_any_port picks a free port before the thread starts, so the port is known here. The
    // spin loop waits until the server listens, so the first request is not refused.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  // stop() must come first; without it listen_after_bind would not return and join would block.
  ~BareServer() {
    server.stop();
    thread.join();
  }
};

BareServer& bare() {
  static BareServer s;
  return s;
}

void BM_BareHealth(benchmark::State& state) {
  httplib::Client c("127.0.0.1", bare().port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  // The bare benchmarks do not check the status, so only the round trip is timed.
  measure(state, [&] { c.Get("/api/health"); });
}

void BM_Bare422(benchmark::State& state) {
  httplib::Client c("127.0.0.1", bare().port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  measure(state, [&] { c.Post("/bench/fields", R"({"amount":-1})", "application/json"); });
}

// GET of `path` as a browser asks for it (`browser` true) or plainly; the
// body is left as sent, its size reported as bytes.
void measure_get(benchmark::State& state, int port, const std::string& path, bool browser) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  // Decompression is off, so the reported bytes are the size on the wire, compressed when the
  // server chose an encoding.
  c.set_decompress(false);
  httplib::Headers h;
  if (browser) h.emplace("Accept-Encoding", BROWSER_ENCODING);
  size_t bytes = 0;
  measure(state, [&] {
    auto r = c.Get(path, h);
    if (!r || r->status != 200) state.SkipWithError("GET failed");
    else bytes = r->body.size();
  });
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BrowserJson50K(benchmark::State& state) {
  measure_get(state, frame_server().port(), "/bench/list", state.range(0) == 1);
}

void BM_BareJson50K(benchmark::State& state) { measure_get(state, bare().port, "/bench/list", state.range(0) == 1); }

// The entry script that /v4 loads (read from the built index.html).
std::string main_script_path() {
  // Takes the first script tag whose src ends in .js. An unreadable file or no match gives an
  // empty path, and the benchmark is then skipped.
  std::ifstream in(app::config().static_dir / "v4" / "index.html");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string html = text.str();
  return std::regex_search(html, m, std::regex(R"re(<script[^>]+src="([^"]+\.js)")re")) ? m[1].str() : "";
}

void BM_BrowserMainScript(benchmark::State& state) {
  const int port = frame_server().port();
  const std::string path = main_script_path();
  if (path.empty()) {
    state.SkipWithError("front end not built");
    return;
  }
  measure_get(state, port, path, state.range(0) == 1);
}

// Start-up on an empty data directory until the first health answer.
void BM_ServerStartToFirstHealth(benchmark::State& state) {
  // Expects settlement-server one directory above the directory of this benchmark binary, found
  // through /proc/self/exe.
  auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "settlement-server";
  if (!std::filesystem::exists(bin)) {
    state.SkipWithError("settlement-server not built");
    return;
  }
  int port = 18500;
  for (auto _ : state) {
    app::testing::TempDir tmp;
    // Each iteration gets a new temporary data directory, so every start runs on an empty one.
    std::string data = "PROJECT_SETTLEMENT_DATA_DIR=" + (tmp.path() / "data").string();
    auto t0 = Clock::now();
    pid_t pid = fork();
    // The child sends stdout to /dev/null and replaces itself with the server under a minimal
    // environment. _exit(127) runs only if exec fails.
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      std::string p = std::to_string(port);
      char* env[] = {const_cast<char*>("APP_ENV=test"), data.data(), nullptr};
      execle(bin.c_str(), bin.c_str(), "--port", p.c_str(), nullptr, env);
      _exit(127);
    }
    httplib::Client c("127.0.0.1", port);
    // A 20 ms connect timeout keeps the polling loop retrying quickly while the server is not yet
    // listening.
    c.set_connection_timeout(0, 20000);
    while (true) {
      auto r = c.Get("/api/health");
      if (r && r->status == 200) break;
    }
    // The manual time covers fork up to the first 200 answer and leaves out the shutdown that
    // follows.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // SIGTERM followed by waitpid reaps the child, so the fixed port is free for the next
    // iteration.
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
  }
}

}  // namespace

// Uses wall-clock time, because each request mostly waits on the server rather than using this
// thread's CPU.
BENCHMARK(BM_BareHealth)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FrameHealth)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Bare422)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Frame422)->MinTime(2.0)->UseRealTime();
// Argument 0: no Accept-Encoding; 1: a browser's "gzip, deflate, br".
BENCHMARK(BM_BareJson50K)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BrowserJson50K)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BrowserMainScript)->Arg(0)->Arg(1)->MinTime(2.0)->UseRealTime();
// Ten manual-timed starts, each iteration's time set explicitly inside the loop.
BENCHMARK(BM_ServerStartToFirstHealth)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
