#pragma once
// The server's workers. Each connection holds a worker for as long as it is
// open (a keep-alive connection between requests, a slow client while its
// headers trickle in), so a fixed pool lets a few dozen slow or silent
// clients stop everybody else. This pool starts a worker whenever none is
// free, up to `max_workers`; workers beyond `min_workers` end after
// `idle_time` without work. Jobs beyond `max_workers` wait in order.
//
// Thread-safe: enqueue may be called from any thread. shutdown() runs the
// jobs already queued, then waits for every worker to end; the pool must
// outlive its workers, so it is destroyed only after shutdown().
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace app::http {

class WorkerPool {
 public:
  WorkerPool(size_t min_workers, size_t max_workers, std::chrono::milliseconds idle_time);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> job);
  void shutdown();

  size_t workers() const;

 private:
  void work();

  const size_t min_workers_;
  const size_t max_workers_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  size_t workers_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace app::http
