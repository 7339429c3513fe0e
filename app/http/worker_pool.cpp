/*
 * Runs queued jobs on detached threads that it starts on demand. enqueue starts a thread when
 * queued jobs outnumber idle workers and the cap allows; otherwise it wakes one idle worker. Each
 * worker takes jobs from the front. It ends after an idle wait times out while above min_workers,
 * or once stopping with an empty queue. All counters, the queue and stopping_ are shared under
 * mutex_.
 */
#include "app/http/worker_pool.h"

#include <thread>

namespace app::http {

WorkerPool::WorkerPool(size_t min_workers, size_t max_workers, std::chrono::milliseconds idle_time)
    : min_workers_(min_workers), max_workers_(max_workers < 1 ? 1 : max_workers), idle_time_(idle_time) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && workers_ < max_workers_) {
    ++workers_;
    std::thread([this] { work(); }).detach();
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_time_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke && workers_ > min_workers_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captured state before the lock is taken again.
    job = nullptr;
    lock.lock();
  }
  --workers_;
  // Notified under the lock: shutdown() cannot return, and the pool cannot
  // go away, before this worker has let go of the mutex.
  ended_.notify_all();
}

void WorkerPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
}

size_t WorkerPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

}  // namespace app::http
