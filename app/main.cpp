// settlement-server [--host H] [--port P]: the HTTP service on its own.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/api/application.h"
#include "app/core/config.h"
#include "app/core/logging.h"
#include "app/http/serve_loop.h"
#include "app/http/server.h"

namespace {


void usage() { std::cerr << "usage: settlement-server [--host HOST] [--port PORT]\n"; }

}  // namespace

int main(int argc, char** argv) {
  std::string host = app::DEFAULT_HOST;
  int port = app::DEFAULT_PORT;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A --host or --port with no value after it falls through to the usage error and status 2.
    if ((a == "--host" || a == "--port") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--host") {
        host = v;
      } else {
        try {
          size_t pos = 0;
          port = std::stoi(v, &pos);
          // pos must reach the end of the text, so "80x" is refused. Failures thrown by stoi land
          // in the same catch, so any bad port exits with status 2.
          if (pos != v.size() || port < 0 || port > 65535) throw std::invalid_argument(v);
        } catch (const std::exception&) {
          std::cerr << "invalid port: " << v << "\n";
          return 2;
        }
      }
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }

  // The stop signals are blocked before the application is built, and the returned set is later
  // handed to serve_until_signal.
  const sigset_t signals = app::http::block_stop_signals();

  std::unique_ptr<app::http::App> application;
  try {
    app::config();  // read the configuration once
    application = app::api::build_application();
    // Any failure while reading configuration, building or starting the application ends the
    // process with status 1 before a socket is opened.
    application->run_startup();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (app::config().is_test && app::config().dev_auth_show_verification_code)
    std::cout << "test environment: local sign-in, verification codes are shown in the answers" << std::endl;

  app::http::Server server(*application);
  // bind returns a negative number on failure. Otherwise the returned value, not the requested
  // port, is what the serve loop is given.
  int bound = server.bind(host, port);
  if (bound < 0) {
    std::cerr << "cannot listen on " << host << ":" << port << std::endl;
    // run_shutdown follows a successful startup on every exit path, a failed bind included.
    application->run_shutdown();
    return 1;
  }
  bool ok = app::http::serve_until_signal(server, signals, host, bound);
  if (!ok) std::cerr << "server stopped unexpectedly" << std::endl;
  application->run_shutdown();
  app::logger()->flush();
  return ok ? 0 : 1;
}
