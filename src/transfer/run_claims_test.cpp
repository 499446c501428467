/*
 * Exercises the claim registry: who holds an id, when waiters are called, and which record is seen
 * meanwhile. Most tests use one thread, where callbacks run inside Release and their effect can be
 * checked on the next line. The last but one lets eight threads compete for a single id.
 */
#include "transfer/run_claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Norvi {
namespace {

// Only the addresses serve as owners; the values are never read.
const int kA = 1;
const int kB = 2;

TEST(RunClaimsTest, SecondOwnerWaitsUntilTheFirstReleases) {
  RunClaims claims;
  int woken = 0;
  EXPECT_TRUE(claims.Claim(u"t1", &kA, nullptr));
  EXPECT_TRUE(claims.Claim(u"t1", &kA, nullptr)) << "the holder may claim again";
  // The failed claim queues the callback, which must stay silent until the holder itself releases.
  EXPECT_FALSE(claims.Claim(u"t1", &kB, [&] { ++woken; }));
  EXPECT_TRUE(claims.IsClaimed(u"t1"));

  claims.Release(u"t1", &kB);  // not B's claim: nothing happens
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(claims.IsClaimed(u"t1"));

  claims.Release(u"t1", &kA);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(claims.IsClaimed(u"t1"));
  // Being woken does not hand over the id; the waiter has to claim it.
  EXPECT_TRUE(claims.Claim(u"t1", &kB, nullptr));
  claims.Release(u"t1", &kB);
  EXPECT_EQ(woken, 1) << "a waiter is called once";
}

TEST(RunClaimsTest, IdsAreIndependent) {
  RunClaims claims;
  EXPECT_TRUE(claims.Claim(u"t1", &kA, nullptr));
  EXPECT_TRUE(claims.Claim(u"t2", &kB, nullptr));
  EXPECT_FALSE(claims.IsClaimed(u"t3"));
}

TEST(RunClaimsTest, WaiterMayClaimFromItsCallback) {
  RunClaims claims;
  bool claimed = false;
  claims.Claim(u"t1", &kA, nullptr);
  // This callback would deadlock if Release still held the lock, and its claim would fail if the
  // old entry were still in the map.
  claims.Claim(u"t1", &kB, [&] { claimed = claims.Claim(u"t1", &kB, nullptr); });
  claims.Release(u"t1", &kA);
  EXPECT_TRUE(claimed);
  EXPECT_TRUE(claims.IsClaimed(u"t1"));
}

TEST(RunClaimsTest, WhenReleasedWaitsForAnyHolder) {
  RunClaims claims;
  int woken = 0;
  // With no holder the callback is dropped, so the count below reaches 1 and not 2.
  EXPECT_FALSE(claims.WhenReleased(u"t1", [&] { ++woken; })) << "nobody holds it";
  claims.Claim(u"t1", &kA, nullptr);
  EXPECT_TRUE(claims.WhenReleased(u"t1", [&] { ++woken; }));
  EXPECT_EQ(woken, 0);
  claims.Release(u"t1", &kA);
  EXPECT_EQ(woken, 1);
}

// Many owners race for one id: at no moment do two hold it.
TEST(RunClaimsTest, NeverTwoHoldersUnderContention) {
  RunClaims claims;
  std::atomic<int> holders{0};
  std::atomic<int> overlap{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each owner's address stays fixed and distinct.
  std::vector<int> owners(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // No callback is given, so a refused thread just uses up one of its 2000 tries.
        if (!claims.Claim(u"x", &owners[t], nullptr)) continue;
        // fetch_add returns the count before it: 0 for a lone holder, 1 or more if another thread
        // is inside as well.
        if (holders.fetch_add(1) != 0) overlap++;
        // Must come before the release, or the next holder could still count this one and report a
        // false overlap.
        holders.fetch_sub(1);
        claims.Release(u"x", &owners[t]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(RunClaimsTest, TheRunningRecordIsTheHoldersWhileItHolds) {
  RunClaims claims;
  auto record = TransferTaskInfo::ForRestore(u"t1", TransferDirection::UPLOAD);
  EXPECT_EQ(claims.RunningRecord(u"t1"), nullptr);
  EXPECT_TRUE(claims.Claim(u"t1", &kA, nullptr, record));
  EXPECT_FALSE(claims.Claim(u"t1", &kB, [] {}, TransferTaskInfo::ForRestore(u"t1", TransferDirection::UPLOAD)));
  EXPECT_EQ(claims.RunningRecord(u"t1"), record) << "a waiting claim does not replace it";
  claims.Release(u"t1", &kA);
  // The record goes with the claim, and the refused owner's record was never stored.
  EXPECT_EQ(claims.RunningRecord(u"t1"), nullptr);
}

}  // namespace
}  // namespace Norvi
