// release-service [--host H] [--port P] --data DIR [--test-control]: the
// publishing service stand-in (see release_service.h).
#include <csignal>
#include <iostream>
#include <string>

#include "app/core/config.h"
#include "app/core/paths.h"
#include "app/http/serve_loop.h"
#include "app/http/server.h"
#include "tools/release-service/release_service.h"

namespace {

void usage() { std::cerr << "usage: release-service [--host HOST] [--port PORT] --data DIR [--test-control]\n"; }

struct Options {
  std::string host = "127.0.0.1";
  int port = 9400;
  std::string data_dir;
  bool test_control = false;
};

// Accepts only a whole decimal number in 0..65535. For "80x", stoi stops with pos 2 of 3, so it is
// refused. Text such as "abc" or a value outside int makes stoi throw, which becomes false.
bool parse_port(const std::string& v, int& port) {
  try {
    size_t pos = 0;
    port = std::stoi(v, &pos);
    return pos == v.size() && port >= 0 && port <= 65535;
  } catch (const std::exception&) {
    return false;
  }
}

// An unknown argument, or a value flag given last with no value after it, falls to the final else
// and fails. Only --data is required.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--host" && has_value) {
      o.host = argv[++i];
    } else if (a == "--port" && has_value) {
      if (!parse_port(argv[++i], o.port)) return false;
    } else if (a == "--data" && has_value) {
      o.data_dir = argv[++i];
    } else if (a == "--test-control") {
      o.test_control = true;
    } else {
      return false;
    }
  }
  return !o.data_dir.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Exit codes are 2 for bad arguments, 1 for a setup, bind or serve failure, and 0 otherwise.
  if (!parse_options(argc, argv, o)) {
    usage();
    return 2;
  }
  // Stop signals are blocked before the service is built. The returned set is later handed to
  // serve_until_signal.
  const sigset_t signals = app::http::block_stop_signals();

  std::unique_ptr<app::http::App> application;
  // Any exception from configuration or from building the service ends the process with status 1.
  try {
    app::config();
    application = release_service::build_release_service(app::expand_user(o.data_dir), o.test_control);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  app::http::Server server(*application);
  int bound = server.bind(o.host, o.port);
  // A negative result means listening failed. Otherwise the returned value, not o.port, is what
  // the serve loop reports.
  if (bound < 0) {
    std::cerr << "cannot listen on " << o.host << ":" << o.port << std::endl;
    return 1;
  }
  bool ok = app::http::serve_until_signal(server, signals, o.host, bound);
  return ok ? 0 : 1;
}
