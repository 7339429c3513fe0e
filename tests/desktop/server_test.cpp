// Port choice, the server thread, the readiness wait, the launcher sequence
// with a stand-in window, and the per-user instance guard.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <random>
#include <regex>

#include <httplib.h>

#include "app/api/application.h"
#include "app/core/logging.h"
#include "app/core/paths.h"
#include "app/core/strings.h"
#include "app/http/app.h"
#include "desktop/instance.h"
#include "desktop/launcher.h"
#include "tests/support/test_server.h"

namespace app::desktop {
namespace {

namespace fs = std::filesystem;
using app::testing::TempDir;

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `taken` consecutive ports with a listener each, followed by `free_after`
// ports on which nothing listens.
class PortBlock {
 public:
  // Makes up to 200 attempts at random starts from 20000 to 44999. The taken ports keep their
  // listeners open. Each free port is bound once and closed at once, which shows it was free at
  // that moment. If any port fails, all held descriptors are closed and a new start is tried.
  PortBlock(int taken, int free_after) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      first_ = 20000 + static_cast<int>(rng() % 25000);
      bool ok = true;
      for (int p = first_; ok && p < first_ + taken; ++p) {
        int fd = listen_on(p);
        if (fd < 0) ok = false;
        else fds_.push_back(fd);
      }
      for (int p = first_ + taken; ok && p < first_ + taken + free_after; ++p) {
        int fd = listen_on(p);
        if (fd < 0) ok = false;
        else ::close(fd);
      }
      if (ok) return;
      close_all();
    }
    // Reached only after 200 failed attempts.
    throw std::runtime_error("no free block of ports");
  }
  ~PortBlock() { close_all(); }
  int first() const { return first_; }

 private:
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  int first_ = 0;
  std::vector<int> fds_;
};

// Ports first and first+1 are held and first+2 is free, so a search that starts at first returns
// first+2.
TEST(FindFreePort, SkipsPortsThatAnswer) {
  PortBlock block(2, 1);
  EXPECT_EQ(find_free_port(LOCAL_HOST, block.first()), block.first() + 2);
}

TEST(FindFreePort, AllThirtyTakenIsRefused) {
  // Holding PORT_RANGE_SIZE ports from the start fills the whole search range, so find_free_port
  // must throw a runtime_error instead of returning a port.
  PortBlock block(PORT_RANGE_SIZE, 0);
  try {
    find_free_port(LOCAL_HOST, block.first());
    FAIL() << "a port was chosen";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "8000-8029 端口都被占用，请关闭其他本地服务后重试。");
  }
}

// A health route on an ephemeral port that answers with the given body.
class HealthServer {
 public:
  // bind_to_any_port picks an ephemeral port before the thread starts, so url() works as soon as
  // the constructor returns. The body is captured by value, and every request returns the same
  // JSON.
  explicit HealthServer(Json body) {
    server_.Get("/api/health", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Spins until the listen loop is running, so stop() acts on a started server before the thread
  // is joined.
  ~HealthServer() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/health"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Builds the body {"status":"ok","app":app}. Only an app field equal to app_name() makes
// wait_until_ready report ready.
Json health(const std::string& app) {
  Json j = Json::object();
  j["status"] = "ok";
  j["app"] = app;
  return j;
}

// Short timings keep the failing cases quick: the whole wait is 0.3 s, each probe 0.2 s, and the
// pause between probes 0.05 s.
ReadinessOptions short_wait() {
  ReadinessOptions o;
  o.timeout_seconds = 0.3;
  o.probe_timeout_seconds = 0.2;
  o.pause_seconds = 0.05;
  o.startup_hook_limit_seconds = 0.3;
  return o;
}

// Readiness needs two things: a health body with our app name and a Serving phase from the
// callback. An Ended phase fails even when our own body answers.
TEST(WaitUntilReady, OnlyOurOwnHealthAnswerFromALiveServerCounts) {
  struct Case {
    std::string name;
    Json body;
    ServerPhase phase;
    bool ready;
  };
  std::vector<Case> cases = {
      {"ours", health(app_name()), ServerPhase::Serving, true},
      {"another program on the port", health("Another App 1.0"), ServerPhase::Serving, false},
      {"no app key", Json{{"status", "ok"}}, ServerPhase::Serving, false},
      {"our own thread has ended", health(app_name()), ServerPhase::Ended, false},
  };
  for (const auto& c : cases) {
    HealthServer server(c.body);
    EXPECT_EQ(wait_until_ready(server.url(), [&] { return c.phase; }, short_wait()), c.ready) << c.name;
  }
}

// Nothing listens on the port, so every probe fails. Only the phase callback or the cancel
// callback can end the default wait early.
TEST(WaitUntilReady, StopsAtOnceWhenTheThreadEndsOrTheWaitIsCancelled) {
  PortBlock nothing(0, 1);
  std::string url = "http://127.0.0.1:" + std::to_string(nothing.first()) + "/api/health";
  ReadinessOptions long_wait;  // 15 s: only the phase or the cancel can end it early
  int probes = 0;
  EXPECT_FALSE(wait_until_ready(url, [&] { return ++probes > 2 ? ServerPhase::Ended : ServerPhase::Starting; },
                                long_wait));
  // The phase is Starting on the first two checks and Ended on the third, and no check follows, so
  // probes ends at 3.
  EXPECT_EQ(probes, 3);
  int asks = 0;
  // Cancel returns true on its second call, so the wait stops there and asks ends at 2.
  EXPECT_FALSE(wait_until_ready(url, [] { return ServerPhase::Starting; }, long_wait, [&] { return ++asks > 1; }));
  EXPECT_EQ(asks, 2);
}

// Builds a minimal app with one anonymous health route that reports app_name(). An optional
// startup step runs when the server starts, so tests can watch the hook or make it throw.
std::unique_ptr<http::App> health_app(std::function<void()> startup = {}) {
  auto a = std::make_unique<http::App>();
  a->router().get("/api/health", http::anonymous(), [](http::Request&) { return http::Response::json(health(app_name())); });
  if (startup) a->add_startup_step("test", std::move(startup));
  return a;
}

// The port is held by PortBlock's listener, so LocalServer cannot bind it. Its thread ends, the
// wait sees the phase and returns false, and failure() names the host and port.
TEST(LocalServer, PortTakenSinceTheProbeEndsTheThread) {
  PortBlock block(1, 0);
  LocalServer server(health_app(), LOCAL_HOST, block.first());
  server.start();
  EXPECT_FALSE(wait_until_ready("http://127.0.0.1:" + std::to_string(block.first()) + "/api/health",
                                [&] { return server.phase(); }));
  EXPECT_TRUE(server.stop_and_wait(std::chrono::seconds(5)));
  EXPECT_EQ(server.failure(), "本地服务无法监听 127.0.0.1:" + std::to_string(block.first()));
}

TEST(LocalServer, ServesAfterTheStartupHookAndStops) {
  PortBlock free_port(0, 1);
  bool started = false;
  // started is set only by the startup step. Checking it after readiness shows the hook ran before
  // the server answered.
  LocalServer server(health_app([&] { started = true; }), LOCAL_HOST, free_port.first());
  server.start();
  EXPECT_TRUE(wait_until_ready("http://127.0.0.1:" + std::to_string(free_port.first()) + "/api/health",
                               [&] { return server.phase(); }));
  EXPECT_TRUE(started);
  // stop_and_wait returns true when the thread ends within 5 s. After that the phase is Ended and
  // failure() stays empty.
  EXPECT_TRUE(server.stop_and_wait(std::chrono::seconds(5)));
  EXPECT_EQ(server.phase(), ServerPhase::Ended);
  EXPECT_EQ(server.failure(), "");
}

// ---- the launcher sequence with a stand-in window -------------------------

struct FakeGuard : InstanceGuardApi {
  // allow decides what acquire returns. acquired and released count the calls, so tests can check
  // how often the launcher released the guard.
  bool allow = true;
  int acquired = 0;
  int released = 0;
  bool acquire() override {
    ++acquired;
    return allow;
  }
  void release() override { ++released; }
};

class LauncherSequence : public ::testing::Test {
 protected:
  TempDir root;
  FakeGuard guard;
  // Keeps PORT_RANGE_SIZE ports free from first(), so the launcher's preferred port is free when
  // the test starts.
  PortBlock port{0, PORT_RANGE_SIZE};
  std::vector<std::string> shown;
  std::vector<std::string> opened;

  // Installs a test configuration with the data folder and HOME under the temp root, then points
  // launcher logging at log_path.
  void SetUp() override {
    app::testing::install_config({{"APP_ENV", "test"},
                                  {"JWT_SECRET", app::testing::TEST_JWT_SECRET},
                                  {"PROJECT_SETTLEMENT_DATA_DIR", (root.path() / "data").string()},
                                  {"HOME", root.path().string()}});
    configure_launcher_logging(log_path());
  }
  fs::path log_path() const { return root.path() / "velmark" / "logs" / "desktop_launcher.log"; }

  LauncherHooks hooks() {
    LauncherHooks h;
    h.log_path = log_path();
    h.preferred_port = port.first();
    h.guard = &guard;
    h.build_app = [] { return api::build_application(); };
    // Records the URL and makes a real GET on the health route while the window callback runs.
    // This shows the server is serving while the window is open.
    h.open_window = [this](const std::string& url) {
      opened.push_back(url);
      // The service answers while the window is open.
      httplib::Client c("127.0.0.1", port.first());
      auto res = c.Get("/api/health");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    };
    h.show_failure = [this](const std::string& m) { shown.push_back(m); };
    return h;
  }

  // The messages of the log, each record's first line without time and level.
  std::vector<std::string> logged() {
    // Flushes first so buffered records are in the file before it is read. Lines that do not start
    // with a timestamp and a level, such as continuation lines, are dropped.
    logger()->flush();
    std::vector<std::string> out;
    std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR) (.*)$)");
    for (const std::string& line : split(read_file(log_path()), '\n')) {
      std::smatch m;
      if (std::regex_match(line, m, record)) out.push_back(m[2]);
    }
    return out;
  }
};

// A normal run opens one window at /v4#/login on the chosen port and writes four log records in
// this order. It shows no failure and releases the guard once.
TEST_F(LauncherSequence, ReadyWindowClosedServerStopped) {
  LauncherOutcome out = run_launcher(hooks());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.server_thread_ended);
  std::string base = "http://127.0.0.1:" + std::to_string(port.first());
  EXPECT_EQ(opened, std::vector<std::string>{base + "/v4#/login"});
  EXPECT_EQ(logged(), (std::vector<std::string>{"Formal desktop launcher starting", "Local server is ready at " + base,
                                                "Formal desktop window closed normally", "Local server stopped"}));
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(guard.released, 1);
}

// When acquire is refused, the launcher exits 0 without building the app or opening a window.
TEST_F(LauncherSequence, AnotherInstanceHandlesTheRequest) {
  guard.allow = false;
  bool built = false;
  LauncherHooks h = hooks();
  h.build_app = [&] {
    built = true;
    return api::build_application();
  };
  EXPECT_EQ(run_launcher(h).exit_code, 0);
  EXPECT_FALSE(built);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{"Formal desktop launcher starting",
                                                "An existing formal desktop instance handled the request"}));
}

// Each case replaces one hook. server_built says whether "Local server stopped" must appear; it is
// false when build_app throws before any server exists.
TEST_F(LauncherSequence, FailuresGiveTheStartupMessageAndExitOne) {
  struct Case {
    std::string name;
    std::function<void(LauncherHooks&)> change;
    std::string failure;
    bool server_built;
  };
  std::vector<Case> cases = {
      {"page load failed",
       [](LauncherHooks& h) { h.open_window = [](const std::string&) { throw std::runtime_error(PAGE_LOAD_FAILED_MESSAGE); }; },
       "本机系统页面加载失败，请重新启动软件。", true},
      {"service start-up failed",
       [](LauncherHooks& h) {
         h.build_app = [] { return health_app([] { throw StartupError("TOKEN_EXPIRE_HOURS 必须大于0"); }); };
       },
       "本地服务启动失败：TOKEN_EXPIRE_HOURS 必须大于0", true},
      {"configuration unreadable",
       [](LauncherHooks& h) {
         h.build_app = []() -> std::unique_ptr<http::App> { throw ConfigError("PROJECT_SETTLEMENT_RUNTIME_MODE 只能设置为 local 或 cloud"); };
       },
       "PROJECT_SETTLEMENT_RUNTIME_MODE 只能设置为 local 或 cloud", false},
  };
  for (const auto& c : cases) {
    // The log is removed and logging set up again for each case, so logged() sees only that case's
    // records.
    fs::remove(log_path());
    configure_launcher_logging(log_path());
    shown.clear();
    LauncherHooks h = hooks();
    c.change(h);
    EXPECT_EQ(run_launcher(h).exit_code, 1) << c.name;
    EXPECT_EQ(shown, std::vector<std::string>{"Talvenor项目经营结算系统启动失败：" + c.failure + "\n\n详细日志：" +
                                              log_path().string()})
        << c.name;
    std::vector<std::string> log = logged();
    EXPECT_NE(std::find(log.begin(), log.end(), "Formal desktop launcher failed"), log.end()) << c.name;
    EXPECT_EQ(std::find(log.begin(), log.end(), "Local server stopped") != log.end(), c.server_built) << c.name;
  }
  // Three failing runs give three releases, so the guard is released even when the launcher fails.
  EXPECT_EQ(guard.released, 3);
}

TEST_F(LauncherSequence, StopRequestedBeforeTheWindowOpens) {
  LauncherHooks h = hooks();
  h.build_app = [] { return health_app(); };
  // stop_requested returns true, so the run ends after the server started but before open_window.
  // The exit is 0, no failure is shown, and the last record is the server stop.
  h.stop_requested = [] { return true; };
  EXPECT_EQ(run_launcher(h).exit_code, 0);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(logged().back(), "Local server stopped");
}

// ---- instance guard --------------------------------------------------------

class Messages {
 public:
  void add(const std::string& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(m);
    // notify_all is called while the lock is held, and it wakes any wait_for caller so it can
    // recheck the count.
    cv_.notify_all();
  }
  // Waits for the n-th message (bounded, so that a fault fails instead of hanging).
  std::string wait_for(size_t n) {
    // n counts from 1. The call returns the n-th message, or an empty string if 10 s pass before
    // it arrives.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
    return received_.size() >= n ? received_[n - 1] : "";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

// A second guard on the same folder cannot acquire it and sends "show" to the first guard's
// handler. Once the first releases, the second can acquire.
TEST(InstanceGuard, SecondStartAsksTheFirstToShowItsWindow) {
  TempDir dir;
  Messages messages;
  InstanceGuard first(dir.path());
  first.set_message_handler([&](const std::string& m) { messages.add(m); });
  ASSERT_TRUE(first.acquire());
  InstanceGuard second(dir.path());
  EXPECT_FALSE(second.acquire());
  EXPECT_EQ(messages.wait_for(1), "show");
  first.release();
  EXPECT_TRUE(second.acquire());
  second.release();
}

TEST(InstanceGuard, WithoutRuntimeFolderThereIsNoGuard) {
  // An empty runtime folder disables the guard: both acquires succeed and asking to exit returns 0
  // at once. A blank or relative XDG_RUNTIME_DIR gives that empty path.
  InstanceGuard a{fs::path()}, b{fs::path()};
  EXPECT_TRUE(a.acquire());
  EXPECT_TRUE(b.acquire());
  EXPECT_EQ(ask_running_instance_to_exit(fs::path(), std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(instance_runtime_dir(app::testing::map_env({{"XDG_RUNTIME_DIR", " "}})), fs::path());
  EXPECT_EQ(instance_runtime_dir(app::testing::map_env({{"XDG_RUNTIME_DIR", "relative/run"}})), fs::path());
}

TEST(InstanceGuard, UninstallHandshake) {
  TempDir dir;
  // No instance has ever run, then one ran and ended.
  EXPECT_EQ(ask_running_instance_to_exit(dir.path(), std::chrono::milliseconds(0)), 0);
  {
    // The guard is acquired and destroyed at the end of this scope, and the next ask still returns
    // 0.
    InstanceGuard ended(dir.path());
    ASSERT_TRUE(ended.acquire());
  }
  EXPECT_EQ(ask_running_instance_to_exit(dir.path(), std::chrono::milliseconds(0)), 0);

  // A running instance that closes on the message.
  Messages messages;
  InstanceGuard running(dir.path());
  running.set_message_handler([&](const std::string& m) { messages.add(m); });
  ASSERT_TRUE(running.acquire());
  // The ask runs on another thread because it waits up to UNINSTALL_WAIT_MILLISECONDS for the
  // instance to go. The main thread receives "exit" and releases, and the ask then returns 0.
  auto asked = std::async(std::launch::async, [&] {
    return ask_running_instance_to_exit(dir.path(), std::chrono::milliseconds(UNINSTALL_WAIT_MILLISECONDS));
  });
  EXPECT_EQ(messages.wait_for(1), "exit");
  running.release();
  EXPECT_EQ(asked.get(), 0);

  // A running instance that does not close in time.
  ASSERT_TRUE(running.acquire());
  // With no release within 100 ms the ask returns 3. The "exit" message is still delivered, as the
  // second one.
  EXPECT_EQ(ask_running_instance_to_exit(dir.path(), std::chrono::milliseconds(100)), 3);
  EXPECT_EQ(messages.wait_for(2), "exit");
  running.release();
}

}  // namespace
}  // namespace app::desktop
