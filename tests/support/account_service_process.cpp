/*
 * Starts the account-service binary as a child process on port 0, sends its stdout and stderr
 * through a pipe to a reader thread that appends to output_ under mutex_, and waits on ready_
 * until a complete listening line appears or the pipe closes. The port comes from that line, and
 * one HTTP request confirms the service answers; any failure stops the child before the exception
 * leaves the constructor. stop sends SIGTERM, reaps the child and joins the reader, and the
 * destructor calls it again. Every control helper goes through control, which throws on any status
 * other than 200.
 */
#include "tests/support/account_service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace app::testing {

namespace {

// Without the build-time macro, the binary sits two levels above this test's own executable:
// /x/build/tests/t gives /x/build/account-service.
std::filesystem::path binary_path() {
#ifdef SETTLEMENT_ACCOUNT_SERVICE_BINARY
  return SETTLEMENT_ACCOUNT_SERVICE_BINARY;
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "account-service";
#endif
}

constexpr const char* LISTENING = "listening on http://127.0.0.1:";

}  // namespace

AccountServiceProcess::AccountServiceProcess(std::vector<std::string> extra_args, bool test_control)
    : data_dir_(root_.path() / "data"), code_file_(root_.path() / "codes.txt") {
  std::vector<std::string> args = {binary_path().string(), "--host", "127.0.0.1", "--port", "0", "--data-dir",
                                   data_dir_.string(), "--code-file", code_file_.string(), "--password-iterations", "1000"};
  if (test_control) args.push_back("--test-control");
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 onto descriptors 1 and 2 does
  // not copy that flag, so only stdout and stderr stay open in the child.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(argv[0], argv.data(), environ);
    // Exit code 127 when execve fails; the pipe then closes, output_closed_ wakes the wait, and
    // the constructor throws with the output so far.
    _exit(127);
  }
  // The parent must close its write end, or the reader would never see end of file after the child
  // exits.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });

  std::unique_lock<std::mutex> lock(mutex_);
  auto listening_line = [this] {
    // The marker alone is not enough: the newline after it proves the port digits are complete.
    size_t at = output_.find(LISTENING);
    return at != std::string::npos && output_.find('\n', at) != std::string::npos;
  };
  // Waits at most 60 seconds; on timeout the predicate is still false and the check below throws.
  ready_.wait_for(lock, std::chrono::seconds(60), [&] { return output_closed_ || listening_line(); });
  size_t at = output_.find(LISTENING);
  if (!listening_line()) {
    std::string out = output_;
    lock.unlock();
    stop();
    throw std::runtime_error("account service did not start: " + out);
  }
  port_ = std::stoi(output_.substr(at + std::string(LISTENING).size()));
  lock.unlock();
  // Answering at all is the readiness check.
  try {
    client().get("/api/client/cloud-context");
  } catch (...) {
    stop();
    throw;
  }
}

AccountServiceProcess::~AccountServiceProcess() { stop(); }

std::string AccountServiceProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads until end of file or an error, waking waiters after every chunk so the constructor can
// recheck for the listening line.
void AccountServiceProcess::read_output(int fd) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buf, static_cast<size_t>(n));
    ready_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  output_closed_ = true;
  ready_.notify_all();
}

std::string AccountServiceProcess::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

int AccountServiceProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // A child killed by a signal reports 128 plus the signal: SIGTERM (15) gives 143.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }
  // Joined after waitpid; the reader thread ends once its read reaches end of file.
  if (reader_.joinable()) reader_.join();
  return exit_code_;
}

HttpResult AccountServiceProcess::control(const std::string& method, const std::string& path,
                                          const Json& body) const {
  TestClient c = client();
  // GET and DELETE send no body; any other method sends the JSON body.
  HttpResult r = method == "GET"      ? c.get(path)
                 : method == "DELETE" ? c.del(path)
                                      : c.send(method, path, body.dump(), "application/json");
  if (r.status != 200) throw std::runtime_error("control call " + path + " answered " + r.body);
  return r;
}

Json AccountServiceProcess::seed(const Json& state) const { return control("POST", "/_control/seed", state).json; }

void AccountServiceProcess::reset() const { control("POST", "/_control/reset"); }

std::string AccountServiceProcess::last_code(const std::string& phone) const {
  return control("GET", "/_control/codes/" + phone).json["code"].get<std::string>();
}

std::string AccountServiceProcess::last_request_id(const std::string& phone) const {
  // Makes its own control call, so pairing it with last_code costs two requests.
  return control("GET", "/_control/codes/" + phone).json["request_id"].get<std::string>();
}

Json AccountServiceProcess::calls() const { return control("GET", "/_control/calls").json["calls"]; }

void AccountServiceProcess::force(const Json& fault) const { control("POST", "/_control/faults", fault); }

void AccountServiceProcess::clear_faults() const { control("DELETE", "/_control/faults"); }

std::string AccountServiceProcess::access_token(const std::string& phone, const std::string& workspace_id) const {
  return control("POST", "/_control/tokens", Json{{"phone", phone}, {"workspace_id", workspace_id}})
      .json["access_token"]
      .get<std::string>();
}

void AccountServiceProcess::expire(const std::string& what, const std::string& phone) const {
  control("POST", "/_control/expire", Json{{"what", what}, {"phone", phone}});
}

Json AccountServiceProcess::workspace_state(const std::string& workspace_id) const {
  return control("GET", "/_control/workspaces/" + workspace_id).json;
}

}  // namespace app::testing
