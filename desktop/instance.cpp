/*
 * Keeps one desktop process per user with an exclusive, non-blocking flock on a lock file in the
 * runtime folder, plus a Unix stream socket beside it for one-line messages. The holder binds the
 * socket and runs a listener thread that reads one short line per connection from a peer of the
 * same user and hands "show" or "exit" to the handler. A later process that finds the lock held
 * sends "show" instead. A self-pipe wakes the listener so release() can join it before the socket
 * is closed and the lock dropped, and ask_running_instance_to_exit sends "exit" and then polls for
 * the lock.
 */
#include "desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/core/logging.h"
#include "app/core/strings.h"

namespace app::desktop {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_MESSAGE_BYTES = 32;

fs::path lock_path(const fs::path& dir) { return dir / INSTANCE_LOCK_FILE_NAME; }
fs::path socket_path(const fs::path& dir) { return dir / INSTANCE_SOCKET_FILE_NAME; }

// Fills a Unix socket address; false when the path is too long for it.
bool socket_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::string s = path.string();
  // sun_path also needs room for the terminating NUL, so a path of exactly its size is refused.
  if (s.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads one short message from a connected peer of the same user.
std::string read_message(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // Connections from another user ID are dropped before any byte is read; the empty result matches
  // no message.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return "";
  std::string message;
  char buf[MAX_MESSAGE_BYTES];
  while (message.size() < MAX_MESSAGE_BYTES) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    message.append(buf, static_cast<size_t>(n));
    // The newline that send_instance_message appends ends the read; trim removes it.
    if (message.find('\n') != std::string::npos) break;
  }
  return trim(message);
}

}  // namespace

fs::path instance_runtime_dir(const EnvLookup& env) {
  auto v = env("XDG_RUNTIME_DIR");
  if (!v) return {};
  std::string dir = trim(*v);
  if (dir.empty() || dir[0] != '/') return {};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  return fs::path(dir);
}

InstanceGuard::InstanceGuard(fs::path runtime_dir) : dir_(std::move(runtime_dir)) {}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::set_message_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  handler_ = std::move(handler);
}

bool InstanceGuard::acquire() {
  if (dir_.empty() || lock_fd_ >= 0) return true;
  int fd = ::open(lock_path(dir_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no guard can be had: run without one
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can change it; only EWOULDBLOCK means another process holds the
    // lock, and any other flock error runs without a guard.
    bool held_elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    if (!held_elsewhere) return true;
    send_instance_message(dir_, INSTANCE_MESSAGE_SHOW);  // a failure to bring it forward is ignored
    return false;
  }
  lock_fd_ = fd;

  // Holding the lock makes the socket file ours: a stale one is replaced.
  sockaddr_un addr;
  fs::path sock = socket_path(dir_);
  if (!socket_address(sock, addr)) return true;
  ::unlink(sock.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return true;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(lfd, 4) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    logger()->warn("Instance message socket unavailable: {}", std::strerror(errno));
    ::close(lfd);
    return true;
  }
  listen_fd_ = lfd;
  listener_ = std::thread([this] { listen_loop(); });
  return true;
}

void InstanceGuard::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Any event on the wake pipe, or a poll error other than EINTR, ends the loop.
    if (rc < 0 || (fds[1].revents != 0)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    std::string message = read_message(cfd);
    ::close(cfd);
    if (message != INSTANCE_MESSAGE_SHOW && message != INSTANCE_MESSAGE_EXIT) continue;
    // The handler is copied under the mutex and called outside it, so a slow handler never blocks
    // set_message_handler.
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard<std::mutex> lock(handler_mutex_);
      handler = handler_;
    }
    if (handler) handler(message);
  }
}

void InstanceGuard::stop_listener() {
  if (listener_.joinable()) {
    // The byte wakes the blocked poll; joining before the closes below keeps the thread from
    // polling closed descriptors.
    char c = 0;
    (void)!::write(wake_pipe_[1], &c, 1);
    listener_.join();
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path(dir_).c_str());
  }
}

void InstanceGuard::release() {
  stop_listener();
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

bool send_instance_message(const fs::path& runtime_dir, const std::string& message) {
  sockaddr_un addr;
  if (runtime_dir.empty() || !socket_address(socket_path(runtime_dir), addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string line = message + "\n";
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; a partial send
    // counts as not delivered.
    sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  ::close(fd);
  return sent;
}

int ask_running_instance_to_exit(const fs::path& runtime_dir, std::chrono::milliseconds wait) {
  if (runtime_dir.empty()) return EXIT_OK;
  int fd = ::open(lock_path(runtime_dir).c_str(), O_RDWR | O_CLOEXEC);
  // A missing lock file means no instance has run here; any other open error is a failure.
  if (fd < 0) return errno == ENOENT ? EXIT_OK : EXIT_UNINSTALL_FAILED;
  int code = EXIT_UNINSTALL_FAILED;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    code = EXIT_OK;  // nobody holds it: no instance runs
  } else if (errno == EWOULDBLOCK) {
    // An undelivered message leaves the result at 4 even though an instance holds the lock.
    if (send_instance_message(runtime_dir, INSTANCE_MESSAGE_EXIT)) {
      auto deadline = std::chrono::steady_clock::now() + wait;
      code = EXIT_UNINSTALL_TIMEOUT;
      for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          code = EXIT_OK;
          break;
        }
        if (errno != EWOULDBLOCK) {
          code = EXIT_UNINSTALL_FAILED;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Retries every 50 ms, so a 15000 ms wait allows about 300 attempts before 3 is returned.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return code;
}

}  // namespace app::desktop
