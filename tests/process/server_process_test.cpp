// settlement-server as a program: start-up line, signals, start-up failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/test_server.h"

namespace {

// Finds the server executable next to the directory that holds this test binary. It reads the
// running binary's path from /proc/self/exe, goes up two directories and appends the program name,
// so the test works only on Linux and only in a build tree laid out that way.
std::filesystem::path server_binary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "settlement-server";
}

// Handle to a spawned server. Both streams are read ends of pipes that the caller must fclose, and
// the pid must be reaped with wait_exit.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;   // the child's stdout
  FILE* err = nullptr;   // the child's stderr
};

// Forks and execs the server with exactly these arguments. Its environment is built only from env,
// so nothing in the test's own environment (PATH included) reaches the child.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  // In the child, stdout and stderr are pointed at the pipes' write ends before exec, and the
  // child drops the read ends it does not need.
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> argv, envp;
    std::string bin = server_binary().string();
    // The char pointers point into bin, args and env, which stay alive in the child until execve
    // copies them.
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit leaves without running handlers or flushing stdio
    // buffers copied from the test process.
    _exit(127);
  }
  // The parent must drop its own write ends, otherwise read_all would never see end of file while
  // the parent still held a writer.
  close(out_pipe[1]);
  close(err_pipe[1]);
  return Child{pid, fdopen(out_pipe[0], "r"), fdopen(err_pipe[0], "r")};
}

// Reads one line of at most 511 bytes and strips its newline. It returns an empty string when the
// stream ends before any byte arrives, so the prefix assertion below fails.
std::string read_line(FILE* f) {
  std::array<char, 512> buf{};
  if (!fgets(buf.data(), buf.size(), f)) return "";
  std::string s(buf.data());
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Blocks until every writer of the pipe has closed it, which in practice means until the server
// has exited.
std::string read_all(FILE* f) {
  std::string s;
  std::array<char, 512> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), f)) s.append(buf.data(), n);
  return s;
}

// Returns the exit code, or 128 plus the signal number when a signal killed the child, so a crash
// can never read as 0.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(ServerProcess, PrintsListeningServesAndStopsCleanlyOnSignals) {
  // Each signal gets a fresh process and temporary directory, and each must end with exit code 0.
  for (int sig : {SIGTERM, SIGINT}) {
    app::testing::TempDir tmp;
    // Port 0 lets the server pick a free port; the test learns which one from the first stdout
    // line.
    Child c = spawn({"--host", "127.0.0.1", "--port", "0"},
                    {"APP_ENV=test", "PROJECT_SETTLEMENT_DATA_DIR=" + (tmp.path() / "data").string(),
                     "HOME=" + tmp.path().string()});
    std::string line = read_line(c.out);
    // rfind with position 0 is a prefix test. On failure, the child's stderr is appended to show
    // why it did not start.
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line << read_all(c.err);
    int port = std::stoi(line.substr(std::string("listening on http://127.0.0.1:").size()));
    app::testing::TestClient client("127.0.0.1", port);
    auto res = client.get("/api/health");
    EXPECT_EQ(res.status, 200);
    // The database file must already exist under the configured data directory by the time health
    // answers.
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "data" / "project_settlement.db"));
    kill(c.pid, sig);
    // A death by signal would show here as 128 plus the signal number, never 0.
    EXPECT_EQ(wait_exit(c.pid), 0);
    fclose(c.out);
    fclose(c.err);
  }
}

// Production mode with no JWT_SECRET in the environment must exit nonzero before printing any
// listening line.
TEST(ServerProcess, StartupFailureReportsAndExitsWithoutServing) {
  app::testing::TempDir tmp;
  Child c = spawn({"--port", "0"},
                  {"APP_ENV=production", "PROJECT_SETTLEMENT_DATA_DIR=" + (tmp.path() / "data").string(),
                   "HOME=" + tmp.path().string()});
  std::string out = read_all(c.out);
  std::string err = read_all(c.err);
  EXPECT_NE(wait_exit(c.pid), 0);
  EXPECT_EQ(out.find("listening"), std::string::npos);
  EXPECT_NE(err.find("生产环境必须通过环境变量 JWT_SECRET 配置 JWT 密钥。"), std::string::npos) << err;
  fclose(c.out);
  fclose(c.err);
}

TEST(ServerProcess, InvalidRuntimeModeStopsWhileReadingConfiguration) {
  app::testing::TempDir tmp;
  // There is no APP_ENV or HOME here; a runtime mode value outside the two accepted ones must stop
  // start-up.
  Child c = spawn({"--port", "0"}, {"PROJECT_SETTLEMENT_RUNTIME_MODE=hybrid",
                                    "PROJECT_SETTLEMENT_DATA_DIR=" + (tmp.path() / "data").string()});
  std::string err = read_all(c.err);
  EXPECT_NE(wait_exit(c.pid), 0);
  EXPECT_NE(err.find("PROJECT_SETTLEMENT_RUNTIME_MODE 只能设置为 local 或 cloud"), std::string::npos) << err;
  fclose(c.out);
  fclose(c.err);
}
