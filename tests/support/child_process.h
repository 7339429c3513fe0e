#pragma once
// A program of ours run as a child process for a test: started with its
// arguments, its first line of output read (servers print "listening on
// http://HOST:PORT"), stopped with SIGTERM and reaped when the object goes
// away.
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace app::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line the child wrote to its standard output ("" at its end).
  std::string first_line();
  // The port of a "listening on http://HOST:PORT" line, or -1.
  int listening_port();
  // Stops the child (SIGTERM) and answers its exit code.
  int stop();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace app::testing
