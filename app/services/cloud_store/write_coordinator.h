#pragma once
// Per-workspace write coordination inside one process: a gate (open or
// closed) and the number of business writes in flight, under one mutex and
// condition variable per workspace.
//
// begin_write checks the gate and the persistent freeze (read through the
// caller's callback) and counts the write in one step; close_gate_and_wait
// persists a freeze, closes the gate and waits for the writes already counted.
// So a restore sees every write that started before its gate closed.
//
// Only this process's own operations move the gate (close_gate_and_wait,
// open_gate, set_external_gate). A freeze found in the control database
// refuses the write but leaves the gate alone: when the other process clears
// the freeze, writes here go through again.
//
// Persist callbacks run under the workspace's mutex and must not call back
// into the coordinator. A callback that throws leaves the gate as it was.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace app::services::cloud_store {

struct FreezeState {
  bool frozen = false;
  std::string reason;  // "restore" or "migration" when frozen
};

class CloudWriteLease;

class CloudWriteCoordinator {
 public:
  using FreezeReader = std::function<FreezeState()>;
  using Persist = std::function<void()>;

  // A lease for one write, or CloudWriteFrozen. Errors of `read_freeze`
  // pass through (the state is then unknown and nothing is counted).
  CloudWriteLease begin_write(const std::string& workspace_id, const FreezeReader& read_freeze);
  // Persists, closes the gate, then waits up to `timeout` (monotonic clock)
  // for the active writes to end. True when they did.
  bool close_gate_and_wait(const std::string& workspace_id, const Persist& persist,
                           std::chrono::milliseconds timeout);
  // Waits up to `timeout` for the active writes to end, leaving the gate as
  // it is. True when they did.
  bool wait_until_idle(const std::string& workspace_id, std::chrono::milliseconds timeout);
  void open_gate(const std::string& workspace_id, const Persist& persist);
  void set_external_gate(const std::string& workspace_id, bool frozen, const Persist& persist);
  int64_t active_writes(const std::string& workspace_id);
  bool gate_closed(const std::string& workspace_id);

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t active = 0;
    bool gate_closed = false;
  };

 private:
  std::shared_ptr<State> state_of(const std::string& workspace_id);
  std::mutex states_mutex_;
  std::map<std::string, std::shared_ptr<State>> states_;
};

// One write in flight. Releasing (or destroying) it ends the write; a second
// release does nothing.
class CloudWriteLease {
 public:
  CloudWriteLease() = default;
  explicit CloudWriteLease(std::shared_ptr<CloudWriteCoordinator::State> state) : state_(std::move(state)) {}
  CloudWriteLease(CloudWriteLease&& o) noexcept : state_(std::move(o.state_)) {}
  CloudWriteLease& operator=(CloudWriteLease&& o) noexcept;
  CloudWriteLease(const CloudWriteLease&) = delete;
  CloudWriteLease& operator=(const CloudWriteLease&) = delete;
  ~CloudWriteLease();

  // Throws std::logic_error("cloud write lease counter underflow") when the
  // count would go below zero.
  void release();
  bool active() const { return state_ != nullptr; }

 private:
  std::shared_ptr<CloudWriteCoordinator::State> state_;
};

}  // namespace app::services::cloud_store
