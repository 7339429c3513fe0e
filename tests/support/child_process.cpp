/*
 * Forks and execs a program with its standard output on a pipe, wrapping the read end in a FILE so
 * first_line can read with fgets. stop sends SIGTERM, reaps the child and closes the stream; the
 * destructor calls it too, and once stopped it returns -1.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace app::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  out_ = fdopen(out_pipe[0], "r");
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::first_line() {
  std::array<char, 512> buf{};
  // fgets reads at most 511 characters, so a longer line is cut and its rest is left for the next
  // call.
  if (!out_ || !fgets(buf.data(), buf.size(), out_)) return "";
  std::string s(buf.data());
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int ChildProcess::listening_port() {
  std::string line = first_line();
  auto colon = line.rfind(':');
  if (line.rfind("listening on http://", 0) != 0 || colon == std::string::npos) return -1;
  return std::stoi(line.substr(colon + 1));
}

int ChildProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (out_) fclose(out_);
  out_ = nullptr;
  // A child killed by a signal reports 128 plus the signal, SIGTERM giving 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace app::testing
