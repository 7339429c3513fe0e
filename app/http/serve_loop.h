#pragma once
// The serving loop of our programs (the service and the stand-ins): stop
// signals (SIGTERM, SIGINT) are blocked in every thread and taken by one
// waiter thread, which stops the server; the main thread serves until then.
//
// block_stop_signals must run on the main thread before any other thread
// starts, so that every thread inherits the mask. serve_until_signal prints
// "listening on http://HOST:PORT" (tests and scripts wait for that line) and
// returns when a stop signal arrived (true) or serving failed (false, after
// releasing the waiter). Neither throws.
#include <csignal>
#include <string>

#include "app/http/server.h"

namespace app::http {

sigset_t block_stop_signals();
bool serve_until_signal(Server& server, const sigset_t& signals, const std::string& host, int bound_port);

}  // namespace app::http
