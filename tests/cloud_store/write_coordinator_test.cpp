/*
 * Exercises the per-workspace write gate. begin_write consults a freeze reader and the gate, and
 * on success returns a lease that counts as one active write until it is released or destroyed. A
 * refusal throws CloudWriteFrozen with a reason and leaves both the count and the gate untouched.
 * Gate changes take a persist callback, and the gate keeps its prior state when that callback
 * throws. close_gate_and_wait closes the gate, then waits up to its timeout for leases in flight,
 * and can return false with the gate left closed.
 */
#include "app/services/cloud_store/write_coordinator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/services/cloud_store/errors.h"

namespace {

using namespace app::services::cloud_store;
using std::chrono::milliseconds;

// A reader that always reports a default FreezeState, which begin_write treats as open, as the
// granted results below show.
const CloudWriteCoordinator::FreezeReader kOpen = [] { return FreezeState{}; };

// Turns one begin_write attempt into text: "granted", or "frozen:" plus the reason. The lease dies
// at the end of the try block, so a granted attempt leaves the active count as it found it.
std::string refusal(CloudWriteCoordinator& c, const std::string& ws, const CloudWriteCoordinator::FreezeReader& read) {
  try {
    CloudWriteLease lease = c.begin_write(ws, read);
  } catch (const CloudWriteFrozen& e) {
    return "frozen:" + e.reason();
  }
  return "granted";
}

TEST(CloudWriteCoordinator, LeasesCountWritesAndReleaseOnlyOnce) {
  CloudWriteCoordinator c;
  CloudWriteLease a = c.begin_write("w", kOpen);
  {
    CloudWriteLease b = c.begin_write("w", kOpen);
    EXPECT_EQ(c.active_writes("w"), 2);
  }
  EXPECT_EQ(c.active_writes("w"), 1);
  a.release();
  // A second release on the same lease is ignored, so the count ends at 0 rather than going below
  // it.
  a.release();
  EXPECT_EQ(c.active_writes("w"), 0);
  EXPECT_EQ(c.active_writes("other"), 0);
}

TEST(CloudWriteCoordinator, RefusalsCarryTheReasonAndNeverLatchTheGate) {
  CloudWriteCoordinator c;
  FreezeState frozen{true, "migration"};
  // The frozen reader's refusal latches nothing, so the same call is granted once the reader
  // reports open again.
  EXPECT_EQ(refusal(c, "w", [&] { return frozen; }), "frozen:migration");
  EXPECT_EQ(c.active_writes("w"), 0);
  EXPECT_FALSE(c.gate_closed("w"));
  frozen = {};
  EXPECT_EQ(refusal(c, "w", [&] { return frozen; }), "granted");

  c.set_external_gate("w", true, [] {});
  // The closed gate refuses with an empty reason even though the reader says open; when the reader
  // is also frozen, its reason is the one reported.
  EXPECT_EQ(refusal(c, "w", kOpen), "frozen:");
  EXPECT_EQ(refusal(c, "w", [] { return FreezeState{true, "restore"}; }), "frozen:restore");
  c.open_gate("w", [] {});
  EXPECT_EQ(refusal(c, "w", kOpen), "granted");
}

TEST(CloudWriteCoordinator, AFailingPersistLeavesTheGateAsItWas) {
  CloudWriteCoordinator c;
  auto failing = [] { throw std::runtime_error("control database unavailable"); };
  EXPECT_THROW(c.close_gate_and_wait("w", failing, milliseconds(0)), std::runtime_error);
  EXPECT_FALSE(c.gate_closed("w"));
  c.set_external_gate("w", true, [] {});
  EXPECT_THROW(c.open_gate("w", failing), std::runtime_error);
  EXPECT_TRUE(c.gate_closed("w"));
}

TEST(CloudWriteCoordinator, ClosingWaitsForTheWritesInFlight) {
  CloudWriteCoordinator c;
  CloudWriteLease held = c.begin_write("w", kOpen);
  // One lease is still held, so the 20 ms wait returns false, yet the gate stays closed.
  EXPECT_FALSE(c.close_gate_and_wait("w", [] {}, milliseconds(20)));
  EXPECT_TRUE(c.gate_closed("w"));

  // Reopening lets the releaser spin until close_gate_and_wait has closed the gate again, so the
  // release lands while the closer waits and the wait returns true.
  c.open_gate("w", [] {});
  std::thread releaser([&] {
    // Released once the closing side is waiting on the gate it closed.
    while (!c.gate_closed("w")) std::this_thread::yield();
    held.release();
  });
  EXPECT_TRUE(c.close_gate_and_wait("w", [] {}, milliseconds(10000)));
  releaser.join();
  EXPECT_EQ(c.active_writes("w"), 0);
  // With nothing in flight the wait succeeds at once, even with a zero timeout and a gate already
  // closed.
  EXPECT_TRUE(c.close_gate_and_wait("w", [] {}, milliseconds(0)));
}

}  // namespace
