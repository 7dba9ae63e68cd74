// Grouped delivery acknowledgements and the cursor pages they settle.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "src/store/queue_test_util.h"
#include "src/testing/fault_env.h"

namespace quorvane::store {
namespace {

// Runs acknowledgements against a real store in a temporary directory, with a FaultEnv underneath
// that can make writes and syncs fail. Branches puts items into a lane, Sent or SentAsync
// acknowledges them, and the tests then compare counters, checkpoints, the page list and the
// number of records written. Several tests cannot know how requests will be grouped, so they check
// bounds or results that hold for any grouping.
constexpr int64_t kBig = int64_t{1} << 40;
const base::Context kCtx;

// Flows "f" and "g" are both installed so that a test can damage the cursor pages of "f" while "g"
// works on without pages.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options opts;
    opts.env = &env_;
    auto s = Store::Open(tmp_.path(), kBig, opts);
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = std::move(s).value();
    ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
    ASSERT_TRUE(InstallFlow(*s_, "g", 2, kBig).ok());
  }

  // Enqueues one batch and transforms it into `n` branches; returns their
  // IDs.
  std::vector<int64_t> Branches(int n, const std::string& flow = "f",
                                std::string cursor = {}) {
    // Must match the versions SetUp installs.
    const int64_t version = flow == "f" ? 1 : 2;
    EXPECT_TRUE(s_->Enqueue(kCtx, flow, version, kBig,
                            BatchOfSize(200, cursor.empty() ? "" : "k", cursor))
                    .ok());
    // The sequence read right after Enqueue is the input's ID, which holds as long as no other
    // thread adds items meanwhile.
    const int64_t in = StoreTestPeer::QueueSequence(*s_);
    std::vector<TransformOutput> outs;
    for (int i = 0; i < n; ++i) outs.push_back(Output("d", 10));
    EXPECT_TRUE(s_->Transform(Item(in), outs, 0).ok());
    std::vector<int64_t> ids;
    // The branches take the IDs that follow the input: input 7 with n = 3 gives 8, 9 and 10.
    for (int i = 1; i <= n; ++i) ids.push_back(in + i);
    return ids;
  }
  // An ID is enough for the store calls made here, which look the rest up in the stored entry.
  model::Item Item(int64_t id) {
    model::Item item;
    item.id = id;
    return item;
  }
  // "<absent>" tells a list that was never written from one that was emptied to "[]".
  std::string Pages(const std::string& flow = "f") {
    auto& settings = StoreTestPeer::Settings(*s_);
    auto it = settings.find("cursor-pages:" + flow + ":k");
    return it == settings.end() ? "<absent>" : it->second;
  }

  // Members are destroyed in reverse order, so the store goes first, while its directory and
  // environment still exist.
  TempDir tmp_;
  testing::FaultEnv env_;
  std::unique_ptr<Store> s_;
};

TEST_F(DeliveryTest, ConcurrentAcknowledgementsAreGrouped) {
  const std::vector<int64_t> ids = Branches(100);
  // Taken after Branches, so that the difference counts acknowledgement records alone.
  const uint64_t before = StoreTestPeer::Sequence(*s_);
  std::vector<base::Error> results(ids.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // Each thread writes its own slot of results, so no lock is needed.
    threads.emplace_back(
        [&, i] { results[i] = s_->Sent(Item(ids[i]), 1, "d"); });
  }
  for (std::thread& t : threads) t.join();
  for (const base::Error& r : results) EXPECT_TRUE(r.ok()) << r.message();
  const uint64_t groups = StoreTestPeer::Sequence(*s_) - before;
  // At most 64 a group: at least two records, fewer than one per call
  // whenever callers had to wait.
  EXPECT_GE(groups, 2u);
  EXPECT_LE(groups, 100u);
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 0u);
  EXPECT_EQ(s_->FlowStats("f").value().sent, 100);
  EXPECT_EQ(s_->DestinationStats("f", 1).value().at(0).sent, 100);
  // A second acknowledgement finds nothing and writes nothing.
  EXPECT_TRUE(base::Is(s_->Sent(Item(ids[0]), 1, "d"), ErrNotFound));
  EXPECT_EQ(StoreTestPeer::Sequence(*s_) - before, groups);
}

TEST_F(DeliveryTest, TheSameItemTwiceSucceedsOnce) {
  const int64_t id = Branches(1)[0];
  base::Error a, b;
  std::thread t1([&] { a = s_->Sent(Item(id), 1, "d"); });
  std::thread t2([&] { b = s_->Sent(Item(id), 1, "d"); });
  t1.join();
  t2.join();
  // Either thread may win. Exactly one must succeed, and the next check picks the loser whichever
  // it is.
  EXPECT_NE(a.ok(), b.ok());
  EXPECT_TRUE(base::Is(a.ok() ? b : a, ErrNotFound));
  EXPECT_EQ(s_->FlowStats("f").value().sent, 1);
}

TEST_F(DeliveryTest, PagesSettleInOrder) {
  // P1, P2, P3 with one branch each.
  const int64_t b1 = Branches(1, "f", "n1")[0];
  const int64_t b2 = Branches(1, "f", "n2")[0];
  const int64_t b3 = Branches(1, "f", "n3")[0];
  // Each call used two IDs, the input and then its branch, and a page carries the ID of its input.
  const int64_t p1 = b1 - 1, p2 = b2 - 1, p3 = b3 - 1;
  ASSERT_TRUE(s_->Sent(Item(b2), 1, "d").ok());
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "");
  // P2 has nothing open any more but stays listed behind P1, and the checkpoint does not move.
  EXPECT_EQ(Pages(), fmt::format(R"([{{"ID":{},"Next":"n1","Pending":1}},)"
                                 R"({{"ID":{},"Next":"n2","Pending":0}},)"
                                 R"({{"ID":{},"Next":"n3","Pending":1}}])",
                                 p1, p2, p3));
  // Settling P1 also releases the waiting P2, so the checkpoint goes straight to n2.
  ASSERT_TRUE(s_->Sent(Item(b1), 1, "d").ok());
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "n2");
  EXPECT_EQ(Pages(),
            fmt::format(R"([{{"ID":{},"Next":"n3","Pending":1}}])", p3));
  // The source's own cursor is the newest accepted one.
  EXPECT_EQ(s_->Checkpoint("f", "k").value(), "n3");

  // A batch in three branches: its page goes to 3, then back to 0.
  const std::vector<int64_t> three = Branches(3, "f", "n4");
  EXPECT_NE(Pages().find(R"("Next":"n4","Pending":3)"), std::string::npos);
  // P3 has to settle first, or the page of n4 would wait behind it even with its three branches
  // acknowledged.
  ASSERT_TRUE(s_->Sent(Item(b3), 1, "d").ok());
  for (int64_t id : three) ASSERT_TRUE(s_->Sent(Item(id), 1, "d").ok());
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "n4");
  EXPECT_EQ(Pages(), "[]");
}

TEST_F(DeliveryTest, HandedOverAcknowledgementsSettleLikeWaitedOnes) {
  const int64_t b1 = Branches(1, "f", "n1")[0];
  const int64_t b2 = Branches(1, "f", "n2")[0];
  const int64_t b3 = Branches(1, "f", "n3")[0];
  const std::vector<int64_t> others = Branches(40, "g");
  const uint64_t before = StoreTestPeer::Sequence(*s_);

  struct Ack {
    int64_t id;
    bool found;
  };
  // The pages are acknowledged out of order, one item twice, one unknown.
  std::vector<Ack> acks = {{b2, true}, {b3, true}, {b1, true}};
  for (int64_t id : others) acks.push_back({id, true});
  // The requests are pushed from one thread, so this second one for b1 comes after the first and
  // must be the one that fails.
  acks.push_back({b1, false});
  // The branches of "g" were created last, so an ID far beyond them belongs to no item.
  acks.push_back({others.back() + 1000, false});
  std::vector<std::future<base::Error>> replies;
  for (const Ack& a : acks)
    replies.push_back(s_->SentAsync(Item(a.id), 1, "d"));
  for (size_t i = 0; i < acks.size(); ++i) {
    SCOPED_TRACE(acks[i].id);
    const base::Error err = replies[i].get();
    if (acks[i].found) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrNotFound)) << err.message();
    }
  }
  const uint64_t records = StoreTestPeer::Sequence(*s_) - before;
  EXPECT_GE(records, 1u);
  // At worst each found acknowledgement has its own record, 40 + 3 = 43; the two unknown ones
  // write nothing.
  EXPECT_LE(records, others.size() + 3);
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 0u);
  EXPECT_EQ(s_->FlowStats("f").value().sent, 3);
  EXPECT_EQ(s_->FlowStats("g").value().sent, 40);
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "n3");
  EXPECT_EQ(Pages(), "[]");
}

TEST_F(DeliveryTest, CloseAnswersEveryHandedOverAcknowledgement) {
  const std::vector<int64_t> ids = Branches(100);
  std::vector<std::future<base::Error>> replies;
  for (int64_t id : ids) replies.push_back(s_->SentAsync(Item(id), 1, "d"));
  // Some requests may still be queued at this point. Close must let them be committed, so their
  // replies are expected to be successes and not ErrClosed.
  ASSERT_TRUE(s_->Close().ok());
  for (std::future<base::Error>& r : replies) {
    const base::Error err = r.get();
    EXPECT_TRUE(err.ok()) << err.message();
  }
  // The queue is closed now, so Push refuses the request and the reply is ready at once.
  EXPECT_TRUE(base::Is(s_->SentAsync(Item(ids[0]), 1, "d").get(), ErrClosed));

  // Every answered acknowledgement is durable.
  s_.reset();
  // The totals below come from what the directory holds, since the first store object is gone.
  auto reopened = Store::Open(tmp_.path(), kBig, Options{.env = &env_});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(StoreTestPeer::ItemCount(**reopened), 0u);
  EXPECT_EQ((*reopened)->FlowStats("f").value().sent, 100);
}

TEST_F(DeliveryTest, ABrokenPageFailsOnlyItsOwnAcknowledgement) {
  const int64_t paged = Branches(1, "f", "n1")[0];
  const std::vector<int64_t> others = Branches(20, "g");
  // The page vanishes (as after a broken setting write from outside).
  Transaction wipe;
  // The stored item keeps its receipt while the list it points into is now empty, so
  // AdvanceReceipt finds no matching page.
  wipe.settings["cursor-pages:f:k"] = "[]";
  ASSERT_TRUE(StoreTestPeer::Commit(*s_, {}, wipe).ok());

  std::vector<base::Error> results(others.size() + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { results[0] = s_->Sent(Item(paged), 1, "d"); });
  for (size_t i = 0; i < others.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i + 1] = s_->Sent(Item(others[i]), 1, "d"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results[0].message(), "游标确认记录不存在");
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].ok()) << results[i].message();
  }
  // The failed request never reached the removal list, so its item is still there to be retried.
  EXPECT_NE(StoreTestPeer::Item(*s_, paged), nullptr);
  EXPECT_EQ(s_->FlowStats("g").value().sent, 20);
  // The page is checked before the counters are touched, so the failed request adds nothing to
  // "f".
  EXPECT_EQ(s_->FlowStats("f").value().sent, 0);
}

TEST_F(DeliveryTest, ReadingOnPassesOverItemsBeingAcknowledged) {
  const std::vector<int64_t> ids = Branches(40);
  std::vector<std::future<base::Error>> replies;
  for (size_t i = 0; i < 20; ++i) {
    replies.push_back(s_->SentAsync(Item(ids[i]), 1, "d"));
  }
  // Whether or not their record is written yet, the acknowledged half is
  // never read again: pending, it is passed over; durable, it is gone.
  model::Item item;
  // Starting after ID 0 reads the lane from its beginning, so the first 20 items really are passed
  // over.
  ASSERT_TRUE(s_->NextOutputAfter({"f", "d"}, 0, &item).ok());
  EXPECT_EQ(item.id, ids[20]);
  for (std::future<base::Error>& r : replies) EXPECT_TRUE(r.get().ok());
  ASSERT_TRUE(s_->NextOutputAfter({"f", "d"}, 0, &item).ok());
  // Reading leaves the item in its lane, so the same one comes back once the replies are in.
  EXPECT_EQ(item.id, ids[20]);
}

TEST_F(DeliveryTest, AFailedAcknowledgementHidesItsItemUntilItIsDecided) {
  struct Case {
    const char* label;
    bool whole_group;  // the record fails, not one request's page
    bool permanent;
  };
  const Case cases[] = {
      {"broken page, retried", false, false},
      {"broken page, failed for good", false, true},
      {"record write fails, retried", true, false},
      {"record write fails, failed for good", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // For a failing record both items share the lane of "g", so `next` is there to be read past
    // `failed`. For a broken page `failed` is alone in the lane of "f", and reading on finds
    // nothing.
    const int64_t failed =
        c.whole_group ? Branches(1, "g")[0] : Branches(1, "f", "n1")[0];
    const int64_t next = Branches(1, "g")[0];
    const Work lane{c.whole_group ? "g" : "f", "d"};
    if (c.whole_group) {
      testing::Fault no_space;
      no_space.op = testing::FaultOp::kWrite;
      no_space.errnum = ENOSPC;
      // The fault must not outlast this one acknowledgement: the Retry below has to write its own
      // record, and nothing clears the environment in between.
      env_.Inject(no_space);
    } else {
      Transaction wipe;
      wipe.settings["cursor-pages:f:k"] = "[]";
      ASSERT_TRUE(StoreTestPeer::Commit(*s_, {}, wipe).ok());
    }
    EXPECT_FALSE(s_->SentAsync(Item(failed), 1, "d").get().ok());

    // Still queued, but a lane reading on never takes it again before its
    // failure is settled.
    ASSERT_NE(StoreTestPeer::Item(*s_, failed), nullptr);
    model::Item item;
    base::Error read = s_->NextOutputAfter(lane, 0, &item);
    if (c.whole_group) {
      ASSERT_TRUE(read.ok()) << read.message();
      EXPECT_EQ(item.id, next);
    } else {
      EXPECT_TRUE(base::Is(read, ErrNotFound)) << item.id;
    }

    // Retry settles the failure. With a delay of zero the item is due again at once unless the
    // failure is permanent.
    ASSERT_TRUE(s_->Retry(Item(failed), "journal", std::chrono::milliseconds(0),
                          c.permanent)
                    .ok());
    read = s_->NextOutputAfter(lane, 0, &item);
    if (c.permanent) {
      // The lane is either empty, as for "f", or offers `next`, as for "g"; both are right as long
      // as `failed` does not come back.
      EXPECT_TRUE(!read.ok() || item.id != failed) << item.id;
      const std::vector<model::Item> list = s_->FailureMetadata().value();
      EXPECT_TRUE(std::any_of(
          list.begin(), list.end(),
          [&](const model::Item& i) { return i.id == failed; }));
    } else {
      ASSERT_TRUE(read.ok()) << read.message();
      // In the lane of "g" the retried item must come before `next`, which has the higher ID.
      EXPECT_EQ(item.id, failed);
    }
    // Out of the lanes, so the next case starts from empty ones.
    for (int64_t id : {failed, next}) {
      // In the permanent cases `failed` is already in the failure list, so this also expects a
      // second permanent Retry to succeed.
      ASSERT_TRUE(s_->Retry(Item(id), "x", std::chrono::milliseconds(0), true)
                      .ok());
    }
  }
}

TEST_F(DeliveryTest, StickyErrorAndCloseAnswerEveryRequest) {
  const std::vector<int64_t> ids = Branches(2);
  // Unlike a single injected fault, this one stays until Clear.
  env_.FailAlways(testing::FaultOp::kSync);
  base::Error first = s_->Sent(Item(ids[0]), 1, "d");
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(first.message().rfind("原生日志写入失败：", 0), 0u)
      << first.message();
  // The second request gets the very same text, because the store keeps the first write error and
  // answers later acknowledgements with it.
  EXPECT_EQ(s_->Sent(Item(ids[1]), 1, "d").message(), first.message());
  // Neither acknowledgement was committed, so both branches remain.
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 2u);
  env_.Clear();
  (void)s_->Close();
  // After Close the push itself is refused, so ErrClosed takes the place of the kept write error.
  EXPECT_TRUE(base::Is(s_->Sent(Item(ids[0]), 1, "d"), ErrClosed));
}

}  // namespace
}  // namespace quorvane::store
