// account-service --data-dir DIR [--host H] [--port P] [--code-file PATH]
//   [--cloud-business-url URL] [--cloud-service-key KEY]
//   [--password-iterations N] [--test-control]
// The account-service stand-in: prints "listening on http://HOST:PORT" when
// ready and stops cleanly on SIGTERM or SIGINT.
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "app/core/logging.h"
#include "app/http/serve_loop.h"
#include "app/http/server.h"
#include "tools/account-service/service.h"

namespace {

// Parses the command line, builds the Service, binds the HTTP server and serves until a stop
// signal. --help or -h is checked before parsing, so it prints usage and exits 0 even beside bad
// options; a parse error exits 2, and a failed start or bind exits 1. Stop signals are blocked
// before the service is built so that serve_until_signal receives them from that set. The log is
// flushed at the end, and the exit code is 0 only when serving ended cleanly.
void usage() {
  std::cerr << "usage: account-service --data-dir DIR [--host HOST] [--port PORT] [--code-file PATH]\n"
               "                       [--cloud-business-url URL] [--cloud-service-key KEY]\n"
               "                       [--password-iterations N] [--test-control]\n";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    }
  }
  account_service::Options options;
  try {
    options = account_service::parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    usage();
    return 2;
  }

  const sigset_t signals = app::http::block_stop_signals();

  std::unique_ptr<account_service::Service> service;
  try {
    service = std::make_unique<account_service::Service>(options);
  } catch (const std::exception& e) {
    std::cerr << "account service cannot start: " << e.what() << std::endl;
    return 1;
  }
  app::http::Server server(service->app());
  int bound = server.bind(options.host, options.port);
  if (bound < 0) {
    std::cerr << "cannot listen on " << options.host << ":" << options.port << std::endl;
    return 1;
  }
  if (options.test_control) std::cout << "test control enabled at /_control/" << std::endl;
  if (!options.code_file.empty())
    std::cout << "verification codes are also written to " << options.code_file.string() << std::endl;
  bool ok = app::http::serve_until_signal(server, signals, options.host, bound);
  if (!ok) std::cerr << "account service stopped unexpectedly" << std::endl;
  app::logger()->flush();
  return ok ? 0 : 1;
}
