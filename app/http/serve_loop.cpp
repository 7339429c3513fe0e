/*
 * Blocks SIGTERM and SIGINT so that only a dedicated waiter thread receives them through sigwait
 * and then stops the server. Meanwhile the calling thread serves until listen returns.
 */
#include "app/http/serve_loop.h"

#include <pthread.h>

#include <iostream>
#include <thread>

namespace app::http {

sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

bool serve_until_signal(Server& server, const sigset_t& signals, const std::string& host, int bound_port) {
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });
  std::cout << "listening on http://" << host << ":" << bound_port << std::endl;
  bool ok = server.listen();
  // listen() returned: either a stop signal arrived or serving failed.
  if (!ok) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok;
}

}  // namespace app::http
