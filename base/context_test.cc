/*
 * Exercises the derivation rules of contexts: values shadow downward, cancellation reaches
 * descendants but not ancestors, and the earlier deadline wins. The last test runs a second thread
 * against WaitFor to cover both ways a wait can end early, by polling a probe and by a notify.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(Context, ValuesLayerOverParents) {
  Context root;
  Context a = root.WithValue(kName, std::string("a"));
  Context b = a.WithValue(kNumber, 2);
  Context c = b.WithValue(kName, std::string("c"));
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(b.Value(kNumber) ? *b.Value(kNumber) : 0, 2);
  EXPECT_EQ(*c.Value(kName), "c");
  EXPECT_EQ(*b.Value(kName), "a");  // the parent does not see the child's value
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context());
  // The value layer in between carries the parent's cancel state along, so the child still
  // registers with the parent.
  auto [child, cancel_child] = WithCancel(parent.WithValue(kNumber, 1));
  Context grandchild = child.WithValue(kNumber, 2);
  EXPECT_FALSE(grandchild.Err());
  cancel_child();
  EXPECT_EQ(grandchild.Err(), Canceled());
  EXPECT_FALSE(parent.Err());
  cancel_parent();
  EXPECT_EQ(parent.Err(), Canceled());
  // Deriving from a cancelled context gives a cancelled context.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), Canceled());
}

TEST(Context, DeadlineIsTheEarlierOne) {
  auto [outer, c1] = WithTimeout(Context(), std::chrono::hours(1));
  auto [inner, c2] = WithTimeout(outer, std::chrono::hours(2));
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // One second ago is earlier than the inherited deadline, so it is taken, and the one-hour wait
  // below returns at once.
  auto [past, c3] = WithDeadline(inner, Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past.Err(), DeadlineExceeded());
  EXPECT_TRUE(past.WaitFor(std::chrono::hours(1)));
  EXPECT_FALSE(inner.Err());
}

TEST(Context, ProbeCancelsAndWaitWakesUp) {
  std::atomic<bool> host_cancelled{false};
  Context ctx = WithCancelProbe(Context(), [&] { return host_cancelled.load(); });
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(1)));
  // Setting the flag notifies nobody; the waiter finds it at its next poll of the probe.
  std::thread t([&] { host_cancelled = true; });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  t.join();
  EXPECT_EQ(ctx.Err(), Canceled());

  auto [c, cancel] = WithCancel(Context());
  // If this cancel runs before the wait begins, the first Err check in WaitFor catches it.
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(30)));
  canceller.join();
}

}  // namespace
}  // namespace orvane::base
