/*
 * Implements the per-workspace gate and write counter. state_of hands out one shared State per
 * workspace id. begin_write checks the freeze and the gate and counts a write under that State's
 * mutex. Each CloudWriteLease decrements the count on release and wakes waiters when it reaches
 * zero. close_gate_and_wait and wait_until_idle block on the same condition variable until the
 * count drains or the deadline passes.
 */
#include "app/services/cloud_store/write_coordinator.h"

#include <stdexcept>

#include "app/core/logging.h"
#include "app/services/cloud_store/errors.h"

namespace app::services::cloud_store {

std::shared_ptr<CloudWriteCoordinator::State> CloudWriteCoordinator::state_of(const std::string& workspace_id) {
  std::lock_guard<std::mutex> lock(states_mutex_);
  auto& slot = states_[workspace_id];
  // States are never erased, so every lease and waiter for one id shares the same State.
  if (!slot) slot = std::make_shared<State>();
  return slot;
}

CloudWriteLease CloudWriteCoordinator::begin_write(const std::string& workspace_id, const FreezeReader& read_freeze) {
  auto state = state_of(workspace_id);
  std::lock_guard<std::mutex> lock(state->mutex);
  // The freeze is read under the State's mutex, so a close_gate_and_wait persisting its freeze
  // under that mutex cannot slip between this check and the count.
  FreezeState freeze = read_freeze();
  if (freeze.frozen) throw CloudWriteFrozen(freeze.reason);
  if (state->gate_closed) throw CloudWriteFrozen("");
  ++state->active;
  return CloudWriteLease(state);
}

bool CloudWriteCoordinator::close_gate_and_wait(const std::string& workspace_id, const Persist& persist,
                                                std::chrono::milliseconds timeout) {
  auto state = state_of(workspace_id);
  std::unique_lock<std::mutex> lock(state->mutex);
  // persist runs before gate_closed is set, so if it throws the lock unwinds and the gate stays as
  // it was.
  persist();
  state->gate_closed = true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested first, so with no active writes this returns true at once. The gate
  // stays closed even when this returns false.
  return state->changed.wait_until(lock, deadline, [&] { return state->active == 0; });
}

bool CloudWriteCoordinator::wait_until_idle(const std::string& workspace_id, std::chrono::milliseconds timeout) {
  auto state = state_of(workspace_id);
  std::unique_lock<std::mutex> lock(state->mutex);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  return state->changed.wait_until(lock, deadline, [&] { return state->active == 0; });
}

void CloudWriteCoordinator::open_gate(const std::string& workspace_id, const Persist& persist) {
  set_external_gate(workspace_id, false, persist);
}

void CloudWriteCoordinator::set_external_gate(const std::string& workspace_id, bool frozen, const Persist& persist) {
  auto state = state_of(workspace_id);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    persist();
    state->gate_closed = frozen;
  }
  state->changed.notify_all();
}

int64_t CloudWriteCoordinator::active_writes(const std::string& workspace_id) {
  auto state = state_of(workspace_id);
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->active;
}

bool CloudWriteCoordinator::gate_closed(const std::string& workspace_id) {
  auto state = state_of(workspace_id);
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->gate_closed;
}

CloudWriteLease& CloudWriteLease::operator=(CloudWriteLease&& o) noexcept {
  if (this != &o) {
    try {
      // The current write ends first, with its error logged rather than thrown, so move assignment
      // stays noexcept.
      release();
    } catch (const std::exception& e) {
      logger()->error("{}", e.what());
    }
    state_ = std::move(o.state_);
  }
  return *this;
}

CloudWriteLease::~CloudWriteLease() {
  try {
    release();
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
  }
}

void CloudWriteLease::release() {
  // Moving state_ out first makes a later release, including the destructor's, return at once.
  auto state = std::move(state_);
  state_.reset();
  if (!state) return;
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->active <= 0) throw std::logic_error("cloud write lease counter underflow");
    drained = --state->active == 0;
  }
  // Only the drop to zero notifies, because every waiter waits for active == 0.
  if (drained) state->changed.notify_all();
}

}  // namespace app::services::cloud_store
