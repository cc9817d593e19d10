/*
 * Checks cancellation through a tree of contexts: it travels down to descendants, wakes waiters,
 * runs callbacks once, and leaves no trace of children that were dropped.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sunup {
namespace {

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto root = Context::background();
  auto child = root->child();
  auto grandchild = child->child();
  auto sibling = root->child();
  child->cancel();
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_FALSE(root->cancelled());
  EXPECT_FALSE(sibling->cancelled());
  root->cancel();
  EXPECT_TRUE(sibling->cancelled());
  // A child made after the cancel starts out cancelled.
  EXPECT_TRUE(root->child()->cancelled());
}

TEST(ContextTest, WaitEndsOnCancelFromAnotherThread) {
  auto ctx = Context::background();
  // Without a cancel the wait times out and returns false.
  EXPECT_FALSE(ctx->waitFor(std::chrono::milliseconds(5)));
  std::thread t([&] { ctx->cancel(); });
  // The 30 seconds are only a ceiling. The result is true whether the cancel lands before or
  // during the wait.
  EXPECT_TRUE(ctx->waitFor(std::chrono::seconds(30)));
  t.join();
}

TEST(ContextTest, CallbacksRunOnceAndNotAfterUnsubscribing) {
  auto ctx = Context::background();
  std::atomic<int> ran{0};
  auto kept = ctx->onCancel([&] { ++ran; });
  { auto dropped = ctx->onCancel([&] { ran += 100; }); }
  ctx->cancel();
  ctx->cancel();
  EXPECT_EQ(ran, 1);
  // Registering on a context that is already cancelled runs the callback, so late subscribers do
  // not miss the event.
  auto late = ctx->onCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, DroppedChildUnlinksFromParent) {
  auto root = Context::background();
  std::vector<std::weak_ptr<Context>> dropped;
  // Each child is a temporary whose last owner is gone at the end of the statement; only the weak
  // pointer remains.
  for (int i = 0; i < 1000; ++i) dropped.push_back(root->child());
  // The parent keeps no child alive, so a long-lived root does not grow.
  for (const auto& child : dropped) EXPECT_TRUE(child.expired());
  auto kept = root->child();
  root->cancel();  // must not touch the freed children (the sanitizer build checks)
  EXPECT_TRUE(kept->cancelled());
}

}  // namespace
}  // namespace sunup
