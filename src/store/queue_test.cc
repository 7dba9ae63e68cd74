// Enqueue, transform, retry, the failure list and the counters.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <vector>

#include "src/store/queue_test_util.h"
#include "src/testing/fake_clock.h"

namespace quorvane::store {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// One tebibyte, far above anything stored here, so a limit set to it never decides a result. It
// serves both as the store's total limit and as a flow quota.
constexpr int64_t kBig = int64_t{1} << 40;
const base::Context kCtx;

// An item that carries nothing but an ID. The tests pass it with IDs that were never enqueued,
// such as 999, to reach the not-found paths of calls that look an item up by its ID.
model::Item ItemWithId(int64_t id) {
  model::Item item;
  item.id = id;
  return item;
}

// Fixture around one store in a temporary directory, driven by a fake clock so that backoff ends
// only when a test advances time. Opening is left to each test, because some need other options or
// several stores.
class QueueTest : public ::testing::Test {
 protected:
  // A failed ASSERT in this helper leaves only the helper, not the calling test, so s_ would still
  // be null when the test goes on.
  void Open(int64_t max_bytes = kBig) {
    Options opts;
    opts.clock = &clock_;
    auto s = Store::Open(tmp_.path(), max_bytes, opts);
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = std::move(s).value();
  }
  // The old store is closed and destroyed before the directory is opened again, so whatever the
  // new one shows was read back from disk.
  void Reopen() {
    ASSERT_TRUE(s_->Close().ok());
    s_.reset();
    Open(max_bytes_);
  }
  // Relies on item IDs being handed out in sequence: right after a single successful enqueue the
  // queue sequence is the new item's ID. If the enqueue fails, the expectation is recorded and the
  // returned number belongs to an earlier item.
  int64_t Enq(const model::Batch& b, const std::string& flow = "f",
              int64_t version = 1, int64_t quota = kBig) {
    base::Error err = s_->Enqueue(kCtx, flow, version, quota, b);
    EXPECT_TRUE(err.ok()) << err.message();
    return StoreTestPeer::QueueSequence(*s_);
  }
  // Returns a copy, so a test can still pass the item to Transform or Retry after the store has
  // replaced or changed its entry. A missing ID is recorded as a failure and yields a default item
  // instead of a null dereference.
  model::Item ItemOf(int64_t id) {
    const Entry* e = StoreTestPeer::Item(*s_, id);
    EXPECT_NE(e, nullptr) << id;
    return e != nullptr ? e->item : model::Item{};
  }
  // The "<absent>" text keeps a key that was never written apart from one that holds an empty
  // string.
  std::string Setting(const std::string& key) {
    auto it = StoreTestPeer::Settings(*s_).find(key);
    return it == StoreTestPeer::Settings(*s_).end() ? "<absent>" : it->second;
  }

  // Members are destroyed in reverse order, so the store goes first, while its directory and the
  // clock it points to still exist. Keep s_ last.
  TempDir tmp_;
  testing::FakeClock clock_;
  int64_t max_bytes_ = kBig;
  std::unique_ptr<Store> s_;
};

// Runs the same sequence against the store's total limit and the flow's quota, with the other one
// out of reach. With p = 300 the limit is 601: the first batch leaves room for 301, so 302 is
// refused, 301 is accepted and the queue is exactly full.
TEST_F(QueueTest, EnqueueAcceptsUpToExactlyTheLimits) {
  const size_t p = PayloadSize(BatchOfSize(300));
  struct Case {
    const char* label;
    int64_t max_bytes;
    int64_t quota;
  } cases[] = {
      {"global limit", static_cast<int64_t>(2 * p + 1), kBig},
      {"flow quota", kBig, static_cast<int64_t>(2 * p + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto opened = Store::Open(dir.path(), c.max_bytes);
    ASSERT_TRUE(opened.ok());
    Store& s = **opened;
    ASSERT_TRUE(InstallFlow(s, "f", 1, c.quota).ok());
    auto enq = [&](size_t size) {
      return s.Enqueue(kCtx, "f", 1, c.quota, BatchOfSize(size));
    };
    ASSERT_TRUE(enq(p).ok());
    // One byte more than the room left is refused, exactly the room passes.
    EXPECT_TRUE(base::Is(enq(p + 2), ErrQueueFull));
    EXPECT_EQ(enq(p + 2).message(), "持久队列容量不足");
    ASSERT_TRUE(enq(p + 1).ok());
    // The expected total is whichever of the two limits is not kBig, so the queue is filled to the
    // last byte.
    EXPECT_EQ(StoreTestPeer::Bytes(s),
              c.max_bytes == kBig ? c.quota : c.max_bytes);
    EXPECT_TRUE(base::Is(enq(p), ErrQueueFull));
    // Only the two accepted batches are there; the refused calls left no item behind.
    EXPECT_EQ(StoreTestPeer::ItemCount(s), 2u);
    EXPECT_TRUE(s.Close().ok());
  }
}

TEST_F(QueueTest, EnqueueRefusals) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  ASSERT_TRUE(InstallFlow(*s_, "off", 2, kBig, /*enabled=*/false).ok());
  ASSERT_TRUE(InstallFlow(*s_, "g", 3, kBig).ok());
  auto [cancelled, cancel] = base::WithCancel(kCtx);
  cancel();
  const model::Batch b = BatchOfSize(200);
  // The enqueue calls sit in the initializers, so they all run, in table order, while the table is
  // built. The loop below only compares the messages they left.
  struct Case {
    const char* label;
    base::Error got;
    std::string want;
  } cases[] = {
      {"unknown flow", s_->Enqueue(kCtx, "nope", 1, kBig, b), "记录不存在"},
      {"disabled flow", s_->Enqueue(kCtx, "off", 2, kBig, b), "数据流已停用"},
      {"unknown version", s_->Enqueue(kCtx, "f", 9, kBig, b), "记录不存在"},
      {"version of another flow", s_->Enqueue(kCtx, "f", 3, kBig, b),
       "记录不存在"},
      {"quota 0", s_->Enqueue(kCtx, "f", 1, 0, b), "持久队列容量不足"},
      {"guard",
       s_->EnqueueGuard(kCtx, "f", 1, kBig, b,
                        [] { return base::Error::New("busy"); }),
       "busy"},
      {"cancelled", s_->Enqueue(cancelled, "f", 1, kBig, b),
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got.message(), c.want);
  }
  // Checked before the batch is accepted for "g" on the next line. That success shows that the
  // batch itself was valid and that each refusal came from its own arguments.
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 0u);
  EXPECT_TRUE(s_->Enqueue(kCtx, "g", 3, kBig, b).ok());
  ASSERT_TRUE(s_->Close().ok());
  // The same call succeeded just before Close, so ErrClosed can only come from the store's closed
  // state.
  EXPECT_TRUE(base::Is(s_->Enqueue(kCtx, "g", 3, kBig, b), ErrClosed));
}

TEST_F(QueueTest, EnqueueOpensCursorPagesAndRecordsTheCursor) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  // A cursor key without a next cursor opens nothing.
  const int64_t plain = Enq(BatchOfSize(200, "k", ""));
  // Receipt 0 marks an item that belongs to no cursor page. An item of a paginated source holds
  // the ID of the batch that opened its page.
  EXPECT_EQ(ItemOf(plain).receipt, 0);
  EXPECT_EQ(Setting("cursor-pages:f:k"), "<absent>");
  EXPECT_EQ(s_->Checkpoint("f", "k").value(), "");

  const int64_t id = Enq(BatchOfSize(200, "k", "c1"));
  // The batch that opens a page is its own first pending descendant: its receipt is its own ID and
  // the page starts with Pending 1.
  EXPECT_EQ(ItemOf(id).receipt, id);
  EXPECT_EQ(ItemOf(id).cursor_key, "k");
  EXPECT_EQ(Setting("cursor-pages:f:k"),
            fmt::format(R"([{{"ID":{},"Next":"c1","Pending":1}}])", id));
  // The checkpoint under the plain key moves as soon as the batch is stored. The one under
  // "transfer:k", used in the failure test, waits until the page is settled.
  EXPECT_EQ(s_->Checkpoint("f", "k").value(), "c1");

  // A key with 10000 open pages refuses more, other batches still pass.
  std::vector<CursorPage> full(kMaxCursorPages, CursorPage{1, "x", 1});
  // Writes the full page list as a setting in one commit, bypassing Enqueue. The list holds
  // exactly kMaxCursorPages entries, so the next batch with a cursor would make it 10001.
  Transaction seed;
  seed.settings["cursor-pages:f:full"] = EncodeCursorPages(full).value();
  ASSERT_TRUE(StoreTestPeer::Commit(*s_, {}, seed).ok());
  EXPECT_TRUE(
      base::Is(s_->Enqueue(kCtx, "f", 1, kBig, BatchOfSize(200, "full", "n")),
               ErrQueueFull));
  Enq(BatchOfSize(200));
}

TEST_F(QueueTest, EnqueueManyStoresEveryBatchInOneRecordOrNone) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  // All three batches have this payload size, the one with the cursor included, so the sum is 3 *
  // p: 899 refuses the call and 900 accepts it when p is 300.
  const size_t p = PayloadSize(BatchOfSize(300));
  const std::vector<model::Batch> three = {BatchOfSize(300), BatchOfSize(300),
                                           BatchOfSize(300, "k", "c1")};
  // Quotas count the sum: one byte short refuses all three.
  EXPECT_TRUE(base::Is(
      s_->EnqueueMany(kCtx, "f", 1, static_cast<int64_t>(3 * p) - 1, three, {}),
      ErrQueueFull));
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 0u);
  // Taken after the refused call, so the difference below counts the records of the accepted call
  // alone.
  const auto before = StoreTestPeer::GroupsWritten(*s_);
  ASSERT_TRUE(
      s_->EnqueueMany(kCtx, "f", 1, static_cast<int64_t>(3 * p), three, {})
          .ok());
  const auto after = StoreTestPeer::GroupsWritten(*s_);
  EXPECT_EQ(after.records - before.records, 1u);
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 3u);
  // The IDs start at 1 because the store is fresh and the refused call used up no numbers. Item id
  // therefore holds the JSON of three[id - 1].
  for (int64_t id = 1; id <= 3; ++id) {
    const model::Item item = ItemOf(id);
    EXPECT_EQ(item.state, model::kStateReceived);
    base::Result<std::string> payload = StoreTestPeer::ReadPayload(*s_, id);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(*payload, model::MarshalJson(three[id - 1]).value());
  }
  EXPECT_EQ(ItemOf(3).receipt, 3);
  EXPECT_EQ(StoreTestPeer::Counters(*s_).at("f").received, 3);
  // A guard's refusal or an empty list stores nothing.
  EXPECT_EQ(s_->EnqueueMany(kCtx, "f", 1, kBig, three,
                            [] { return base::Error::New("no"); })
                .message(),
            "no");
  // An empty list counts as success rather than as a refusal, and the item count below stays at 3.
  EXPECT_TRUE(s_->EnqueueMany(kCtx, "f", 1, kBig, {}, {}).ok());
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 3u);
  EXPECT_EQ(Setting("cursor-pages:f:k"),
            R"([{"ID":3,"Next":"c1","Pending":1}])");
  EXPECT_EQ(s_->Checkpoint("f", "k").value(), "c1");
  Reopen();
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 3u);
}

TEST_F(QueueTest, EnqueueManyRefusesWhatOneRecordCannotCarry) {
  Options opts;
  // A small metadata limit makes one record too small for 100 items although their payloads are
  // far below the byte limits. The store is opened here because Open() takes no such option.
  opts.max_metadata_bytes = 4096;
  auto opened = Store::Open(tmp_.path(), kBig, opts);
  ASSERT_TRUE(opened.ok());
  s_ = std::move(opened).value();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  const std::vector<model::Batch> many(100, BatchOfSize(200));
  EXPECT_TRUE(base::Is(s_->EnqueueMany(kCtx, "f", 1, kBig, many, {}),
                       ErrEnqueueTooLarge));
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 0u);
  // The oversized record is refused before it can put the store into its lasting error state, so
  // the next call with two of the same batches still succeeds.
  EXPECT_TRUE(StoreTestPeer::Sticky(*s_).ok());
  EXPECT_TRUE(
      s_->EnqueueMany(kCtx, "f", 1, kBig, std::span(many).first(2), {}).ok());
}

// Follows a paginated input through three cases: branches that take over its share of the page, no
// branches at all, and refusals that must leave the input queued.
TEST_F(QueueTest, TransformReplacesTheInputByItsBranches) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  const int64_t in = Enq(BatchOfSize(300, "k", "c1"));
  ASSERT_TRUE(
      s_->Transform(ItemOf(in),
                    {Output("d1", 10), Output("d2", 0), Output("d1", 5)}, 4)
          .ok());
  EXPECT_EQ(StoreTestPeer::Item(*s_, in), nullptr);
  // Branches get the IDs right after the input, in the order given, and inherit its receipt,
  // cursor key and version. All of them carry the same creation time.
  for (int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    model::Item out = ItemOf(in + 1 + i);
    EXPECT_EQ(out.state, "ready");
    EXPECT_EQ(out.receipt, in);
    EXPECT_EQ(out.cursor_key, "k");
    EXPECT_EQ(out.version_id, 1);
    EXPECT_EQ(out.created_at, ItemOf(in + 1).created_at);
    EXPECT_EQ(out.destination_id, i == 1 ? "d2" : "d1");
  }
  EXPECT_EQ(StoreTestPeer::Counters(*s_).at("f").dropped, 4);
  // The input gives up its one pending share and its three outputs each take one: 1 - 1 + 3 = 3.
  EXPECT_EQ(Setting("cursor-pages:f:k"),
            fmt::format(R"([{{"ID":{},"Next":"c1","Pending":3}}])", in));
  model::Item out;
  // The zero-byte output for "d2" is a real item that can be read from its lane. Only an output
  // without any payload is refused, as the `absent` case below shows.
  ASSERT_TRUE(s_->NextOutput({"f", "d2"}, &out).ok());
  EXPECT_EQ(out.payload, "");

  // No outputs: the input's share of its page is settled.
  const int64_t in2 = Enq(BatchOfSize(300, "k", "c2"));
  ASSERT_TRUE(s_->Transform(ItemOf(in2), {}, 7).ok());
  // Drops add up over transforms, 4 + 7 = 11. The second page falls to Pending 0 but stays in the
  // list behind the first, which still has three items open.
  EXPECT_EQ(StoreTestPeer::Counters(*s_).at("f").dropped, 11);
  EXPECT_EQ(Setting("cursor-pages:f:k"),
            fmt::format(R"([{{"ID":{},"Next":"c1","Pending":3}},)"
                        R"({{"ID":{},"Next":"c2","Pending":0}}])",
                        in, in2));

  // Refusals write nothing.
  const int64_t in3 = Enq(BatchOfSize(300));
  // The payload is left unset, which is not the same as an empty one.
  TransformOutput absent;
  absent.destination_id = "d1";
  EXPECT_EQ(s_->Transform(ItemOf(in3), {absent}, 0).message(),
            "输出载荷不能为空");
  EXPECT_TRUE(base::Is(s_->Transform(ItemWithId(999), {}, 0), ErrNotFound));
  EXPECT_NE(StoreTestPeer::Item(*s_, in3), nullptr);
}

// Two inputs of 300 bytes start the flow at 600 of 1000. The sequence shows the rule: growth is
// judged by the usage before the transform, and outputs that alone exceed the quota are refused
// whatever the usage is.
TEST_F(QueueTest, TransformQuotaBorrowsOnlyWhileWithinTheQuota) {
  Open();
  const size_t p = 300;
  const int64_t quota = 1000;
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, quota).ok());
  const int64_t a = Enq(BatchOfSize(p), "f", 1, quota);
  const int64_t b = Enq(BatchOfSize(p), "f", 1, quota);
  // Outputs alone above the quota can never fit.
  EXPECT_TRUE(base::Is(s_->Transform(ItemOf(a), {Output("d", 1001)}, 0),
                       ErrBatchTooLarge));
  // Growing within the quota borrows space: usage may pass the quota.
  ASSERT_TRUE(s_->Transform(ItemOf(a), {Output("d", 900)}, 0).ok());
  // 600 - 300 + 900 = 1200. The flow was within its quota before, so it may end above it.
  EXPECT_EQ(StoreTestPeer::UsageOf(*s_, "f").bytes, 1200);
  // Now over quota: growing is refused for a while, new batches too...
  EXPECT_TRUE(
      base::Is(s_->Transform(ItemOf(b), {Output("d", 301)}, 0), ErrQueueFull));
  EXPECT_TRUE(
      base::Is(s_->Enqueue(kCtx, "f", 1, quota, BatchOfSize(p)), ErrQueueFull));
  // ...but outputs that do not grow the data always pass.
  ASSERT_TRUE(
      s_->Transform(ItemOf(b), {Output("d", 150), Output("e", 150)}, 0).ok());

  // A new active version with another quota is read at the next transform.
  ASSERT_TRUE(InstallFlow(*s_, "f", 2, 5000).ok());
  // The last ID is the 150-byte output for "e" from the transform above. Replacing it by 3000
  // bytes gives 1200 - 150 + 3000 = 4050, which fits 5000; under the old quota of 1000 the output
  // alone would have been too large.
  const int64_t c = StoreTestPeer::QueueSequence(*s_);
  ASSERT_TRUE(s_->Transform(ItemOf(c), {Output("d", 3000)}, 0).ok());
}

// The state a crash right now would leave: the directory copied while the
// store is open, so it is read back by replaying the journal.
std::string ReplayedStateJson(const std::string& dir) {
  TempDir copy;
  // The target directory already exists, and the source store keeps running, so the copy holds
  // what has reached its files without the work of a Close.
  std::filesystem::copy(dir, copy.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  auto opened = Store::Open(copy.path(), kBig);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  // An empty string cannot equal the live state, so the caller's comparison fails too, and the
  // failed result is not dereferenced.
  if (!opened.ok()) return {};
  std::string state = StoreTestPeer::StateJson(**opened);
  EXPECT_TRUE((*opened)->Close().ok());
  return state;
}

// Mixes accepted and refused inputs in one call. Each refusal must stay local to its input, and
// each accepted one must already count for the quota and the lookups of those after it.
TEST_F(QueueTest, TransformManyCommitsTheAcceptedInputsInOneRecord) {
  Open();
  const int64_t quota = 2000;
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, quota).ok());
  const int64_t a = Enq(BatchOfSize(300, "k", "c1"), "f", 1, quota);
  const int64_t b = Enq(BatchOfSize(300), "f", 1, quota);
  const int64_t c = Enq(BatchOfSize(300), "f", 1, quota);
  const int64_t d = Enq(BatchOfSize(300), "f", 1, quota);
  const int64_t e = Enq(BatchOfSize(300), "f", 1, quota);
  // Copies taken before the call. The inputs point to these items and hold spans of the output
  // vectors below, so all of them must stay alive until TransformMany has returned.
  const model::Item ia = ItemOf(a), ib = ItemOf(b), ic = ItemOf(c),
                    id = ItemOf(d), ie = ItemOf(e), missing = ItemWithId(999);
  const std::vector<TransformOutput> oa = {Output("d1", 400),
                                           Output("d2", 100)};
  const std::vector<TransformOutput> ob = {Output("d1", 1000)};
  const std::vector<TransformOutput> oc = {Output("d1", 2001)};
  const std::vector<TransformOutput> oe = {Output("d1", 301)};
  const std::vector<TransformOutput> od = {Output("d2", 100),
                                           Output("d1", 100)};
  struct Case {
    const char* label;
    TransformInput input;
    const base::ErrorSentinel* want;  // nullptr for success
  };
  // Usage starts at 1500 of 2000. a and b grow it past the quota within the
  // record, so e, growing, finds the queue full; d shrinks and still goes.
  const Case cases[] = {
      {"paginated, grows to 1700", {&ia, oa, 2}, nullptr},
      {"missing", {&missing, {}, 0}, &ErrNotFound},
      {"grows to 2400", {&ib, ob, 0}, nullptr},
      {"alone above the quota", {&ic, oc, 0}, &ErrBatchTooLarge},
      {"grows while over the quota", {&ie, oe, 0}, &ErrQueueFull},
      {"an input twice", {&ia, oa, 0}, &ErrNotFound},
      {"shrinks", {&id, od, 3}, nullptr},
  };
  // The order decides the results: usage runs 1500, 1700, 2400 and then 2300 once d shrinks. The
  // second use of a is not found because the same record has already replaced it.
  std::vector<TransformInput> inputs;
  for (const Case& k : cases) inputs.push_back(k.input);
  const auto before = StoreTestPeer::GroupsWritten(*s_);
  const std::vector<base::Error> results = s_->TransformMany(inputs);
  const auto after = StoreTestPeer::GroupsWritten(*s_);
  // There is one result per input, at the input's position, and the loop below depends on that
  // pairing.
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    if (cases[i].want == nullptr) {
      EXPECT_TRUE(results[i].ok()) << results[i].message();
    } else {
      EXPECT_TRUE(base::Is(results[i], *cases[i].want)) << results[i].message();
    }
  }
  EXPECT_EQ(after.records - before.records, 1u);
  EXPECT_EQ(after.groups - before.groups, 1u);

  // The accepted inputs are gone, the refused ones queued as they were.
  for (int64_t gone : {a, b, d})
    EXPECT_EQ(StoreTestPeer::Item(*s_, gone), nullptr);
  for (int64_t kept : {c, e}) EXPECT_EQ(ItemOf(kept).state, "received");
  // Outputs numbered in input order, each as its input's share.
  struct Want {
    // Receipt 0 is expected for the outputs of b and d, since these inputs came without a cursor.
    // Only the outputs of a belong to its page.
    int64_t receipt;
    const char* destination;
    int64_t size;
  };
  const Want want[] = {{a, "d1", 400},
                       {a, "d2", 100},
                       {0, "d1", 1000},
                       {0, "d2", 100},
                       {0, "d1", 100}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const Entry* out =
        StoreTestPeer::Item(*s_, e + 1 + static_cast<int64_t>(i));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->item.state, "ready");
    EXPECT_EQ(out->item.receipt, want[i].receipt);
    EXPECT_EQ(out->item.destination_id, want[i].destination);
    EXPECT_EQ(out->ref.size, want[i].size);
  }
  // Five outputs used five numbers; the refused inputs left no gaps.
  EXPECT_EQ(StoreTestPeer::QueueSequence(*s_), e + 5);
  // c and e remain with 300 bytes each, and the outputs add 500 + 1000 + 200 = 1700, so usage ends
  // at 2300.
  EXPECT_EQ(StoreTestPeer::UsageOf(*s_, "f").bytes, 300 * 2 + 1700);
  // 2 from a plus 3 from d.
  EXPECT_EQ(StoreTestPeer::Counters(*s_).at("f").dropped, 5);
  // One pending share is replaced by the two outputs of a: 1 - 1 + 2 = 2.
  EXPECT_EQ(Setting("cursor-pages:f:k"),
            fmt::format(R"([{{"ID":{},"Next":"c1","Pending":2}}])", a));
  EXPECT_EQ(StoreTestPeer::ReadPayload(*s_, e + 3).value(),
            std::string(1000, 'o'));

  // The record replays to the same state.
  EXPECT_EQ(ReplayedStateJson(tmp_.path()), StoreTestPeer::StateJson(*s_));
}

TEST_F(QueueTest, TransformManySplitsWhatOneRecordCannotCarry) {
  struct Case {
    const char* label;
    int64_t max_metadata_bytes;
    int inputs;
    size_t output_bytes;
    uint64_t want_records;  // 0: more than one
  };
  // In the second case each output has 524287 bytes. Two make 1048574, just within the bound of
  // 1048576, and a third would pass it, so the third input goes into a second record. The last
  // case has 120 bytes of output and ample metadata room, so one record is enough.
  const Case cases[] = {
      {"metadata limit", 2048, 12, 10, 0},
      {"output bytes", int64_t{1} << 26, 3,
       static_cast<size_t>(kMaxTransformBytes) / 2 - 1, 2},
      {"within both", int64_t{1} << 26, 12, 10, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TempDir dir;
    Options opts;
    opts.max_metadata_bytes = k.max_metadata_bytes;
    auto opened = Store::Open(dir.path(), kBig, opts);
    ASSERT_TRUE(opened.ok());
    Store& s = **opened;
    ASSERT_TRUE(InstallFlow(s, "f", 1, kBig).ok());
    std::vector<model::Item> items;
    for (int i = 0; i < k.inputs; ++i) {
      ASSERT_TRUE(s.Enqueue(kCtx, "f", 1, kBig, BatchOfSize(300)).ok());
      items.push_back(
          StoreTestPeer::Item(s, StoreTestPeer::QueueSequence(s))->item);
    }
    const std::vector<TransformOutput> outs = {Output("d", k.output_bytes)};
    std::vector<TransformInput> inputs;
    // The pointers into `items` are taken once the vector is complete; a later push_back could
    // move its elements and leave them dangling.
    for (const model::Item& item : items) inputs.push_back({&item, outs, 0});
    const auto before = StoreTestPeer::GroupsWritten(s);
    for (const base::Error& err : s.TransformMany(inputs)) {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    const uint64_t records =
        StoreTestPeer::GroupsWritten(s).records - before.records;
    // For the metadata case only a split is asserted, so the test does not depend on how many
    // bytes an entry's metadata takes.
    if (k.want_records == 0) {
      EXPECT_GT(records, 1u);
    } else {
      EXPECT_EQ(records, k.want_records);
    }
    EXPECT_TRUE(StoreTestPeer::Sticky(s).ok());
    // Every input replaced by its output, in input order.
    const int64_t first = items.back().id + 1;
    for (int i = 0; i < k.inputs; ++i) {
      EXPECT_EQ(StoreTestPeer::Item(s, items[i].id), nullptr);
      const Entry* out = StoreTestPeer::Item(s, first + i);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->ref.size, static_cast<int64_t>(k.output_bytes));
    }
    EXPECT_TRUE(s.Close().ok());
  }
}

TEST_F(QueueTest, TransformRefusesAnInputWhoseRecordCannotBeSealed) {
  // So many branches that no record can carry their metadata: the input is
  // refused as too large, the store goes on and the next input is committed.
  TempDir dir;
  Options opts;
  opts.max_metadata_bytes = 4096;
  auto opened = Store::Open(dir.path(), kBig, opts);
  ASSERT_TRUE(opened.ok());
  Store& s = **opened;
  ASSERT_TRUE(InstallFlow(s, "f", 1, kBig).ok());
  std::vector<model::Item> items;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.Enqueue(kCtx, "f", 1, kBig, BatchOfSize(300)).ok());
    items.push_back(
        StoreTestPeer::Item(s, StoreTestPeer::QueueSequence(s))->item);
  }
  // 64 branches hold just 640 payload bytes, so it is their metadata that passes the 4096-byte
  // limit. Splitting cannot help, because the branches of one input must go into one record.
  const std::vector<TransformOutput> many(64, Output("d", 10));
  const std::vector<TransformOutput> one = {Output("d", 10)};
  const std::vector<TransformInput> inputs = {{&items[0], many, 0},
                                              {&items[1], one, 0}};
  const std::vector<base::Error> results = s.TransformMany(inputs);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(base::Is(results[0], ErrBatchTooLarge)) << results[0].message();
  EXPECT_TRUE(results[1].ok()) << results[1].message();
  // The single-input call gives the same answer as the batch call.
  EXPECT_TRUE(base::Is(s.Transform(items[0], many, 0), ErrBatchTooLarge));
  EXPECT_TRUE(StoreTestPeer::Sticky(s).ok());
  EXPECT_NE(StoreTestPeer::Item(s, items[0].id), nullptr);
  EXPECT_EQ(StoreTestPeer::Item(s, items[1].id), nullptr);
  EXPECT_TRUE(s.Enqueue(kCtx, "f", 1, kBig, BatchOfSize(300)).ok());
  EXPECT_TRUE(s.Close().ok());
}

TEST_F(QueueTest, NextOutputAfterReadsOnPastUnsettledItems) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  std::vector<int64_t> ids;
  // Each size is different, so the payload length shows below that every item came back with its
  // own payload.
  for (int i = 0; i < 7; ++i) ids.push_back(Enq(BatchOfSize(200 + i)));
  // One backs off, so the lane's heap holds a gap.
  ASSERT_TRUE(s_->Retry(ItemOf(ids[2]), "x", milliseconds(1000), false).ok());
  std::vector<int64_t> read;
  model::Item item;
  // Reading does not take items off the lane; passing the last ID as `after` moves the loop on. It
  // ends when no due item with a higher ID is left.
  for (int64_t after = 0; s_->NextOutputAfter({"f", ""}, after, &item).ok();
       after = item.id) {
    read.push_back(item.id);
    const auto at = std::find(ids.begin(), ids.end(), item.id) - ids.begin();
    EXPECT_EQ(item.payload.size(), static_cast<size_t>(200 + at));
  }
  EXPECT_THAT(read,
              ElementsAre(ids[0], ids[1], ids[3], ids[4], ids[5], ids[6]));
  // Once due again, the backed-off item is read after a lower one.
  clock_.Advance(std::chrono::seconds(1));
  // The clock moved by exactly the 1000 ms of backoff, so an item is due at its deadline, not just
  // after it. The lower bound excludes its own ID, which is why reading after the last item below
  // finds nothing.
  ASSERT_TRUE(s_->NextOutputAfter({"f", ""}, ids[1], &item).ok());
  EXPECT_EQ(item.id, ids[2]);
  EXPECT_TRUE(
      base::Is(s_->NextOutputAfter({"f", ""}, ids[6], &item), ErrNotFound));
  EXPECT_TRUE(base::Is(s_->NextOutputAfter({"f", "d"}, 0, &item), ErrNotFound));
}

TEST_F(QueueTest, RetryDelaysOrFailsAndRecordsTheError) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  const int64_t a = Enq(BatchOfSize(200));
  const int64_t b = Enq(BatchOfSize(200));
  // The last argument chooses the outcome: false queues the item again after the delay, true marks
  // it as failed, whatever the delay.
  ASSERT_TRUE(s_->Retry(ItemOf(a), "timeout", milliseconds(30000), false).ok());
  model::Item next;
  ASSERT_TRUE(s_->NextOutput({"f", ""}, &next).ok());
  EXPECT_EQ(next.id, b);  // a backs off
  EXPECT_EQ(ItemOf(a).attempts, 1);
  EXPECT_EQ(ItemOf(a).error, "timeout");
  ASSERT_TRUE(s_->Retry(ItemOf(b), "refused", milliseconds(0), true).ok());
  // The lane has nothing to give: a is still waiting and b has failed. After 30 seconds a comes
  // back, while b stays out.
  EXPECT_TRUE(base::Is(s_->NextOutput({"f", ""}, &next), ErrNotFound));
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(s_->NextOutput({"f", ""}, &next).ok());
  EXPECT_EQ(next.id, a);
  EXPECT_EQ(ItemOf(b).state, "failed");
  EXPECT_EQ(StoreTestPeer::FailedCount(*s_), 1u);
  EXPECT_EQ(s_->FlowStats("f").value().last_error, "refused");
  EXPECT_EQ(s_->FlowStats("f").value().failed, 1);
  EXPECT_TRUE(base::Is(s_->Retry(ItemWithId(77), "x", milliseconds(0), false),
                       ErrNotFound));
}

TEST_F(QueueTest, FailureListSamplesReplayAndDiscard) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  // A branch of exactly the sample limit, one just above, and an input.
  const int64_t in = Enq(BatchOfSize(200, "k", "c1"));
  ASSERT_TRUE(
      s_->Transform(
            ItemOf(in),
            {Output("d", kMaxSampleBytes), Output("d", kMaxSampleBytes + 1)}, 0)
          .ok());
  // Branches take the next two IDs after their input, which the transform removed.
  const int64_t fits = in + 1, too_big = in + 2;
  const int64_t input = Enq(BatchOfSize(200));
  for (int64_t id : {fits, too_big, input}) {
    ASSERT_TRUE(s_->Retry(ItemOf(id), "bad", milliseconds(0), true).ok());
  }
  EXPECT_EQ(s_->FailureItem(fits).value().payload.size(),
            static_cast<size_t>(kMaxSampleBytes));
  EXPECT_EQ(s_->FailureItem(too_big).error().message(),
            "样本超过 256 KiB，请在原 Worker 检查");
  std::vector<int64_t> ids;
  const std::vector<model::Item> listed = s_->FailureMetadata().value();
  for (const model::Item& i : listed) {
    ids.push_back(i.id);
    EXPECT_TRUE(i.payload.empty());
  }
  // Newest first means by descending ID here, so `fits`, the oldest of the three, is at index 2 in
  // the check below.
  EXPECT_THAT(ids, ElementsAre(input, too_big, fits));
  EXPECT_EQ(s_->Failures().value().at(2).payload.size(),
            static_cast<size_t>(kMaxSampleBytes));

  // Replay under a newer active version.
  ASSERT_TRUE(InstallFlow(*s_, "f", 2, kBig).ok());
  ASSERT_TRUE(s_->ReplayCommand(fits, "worker-command:1").ok());
  // A replayed branch moves to the flow's input lane but stays "ready", with its attempts and
  // error reset and the active version in place of its old one. A replayed input goes back to
  // "received".
  model::Item replayed = ItemOf(fits);
  EXPECT_EQ(replayed.state, "ready");
  EXPECT_EQ(replayed.destination_id, "");
  EXPECT_EQ(replayed.version_id, 2);
  EXPECT_EQ(replayed.attempts, 0);
  EXPECT_EQ(replayed.error, "");
  EXPECT_EQ(Setting("worker-command:1"), R"({"done":true})");
  ASSERT_TRUE(s_->Replay(input).ok());
  EXPECT_EQ(ItemOf(input).state, "received");
  // The same command again does nothing, even after a new failure.
  ASSERT_TRUE(s_->Retry(ItemOf(fits), "again", milliseconds(0), true).ok());
  ASSERT_TRUE(s_->ReplayCommand(fits, "worker-command:1").ok());
  EXPECT_EQ(ItemOf(fits).state, "failed");
  EXPECT_TRUE(base::Is(s_->Replay(input), ErrNotFound));  // not failed

  // Discards: the pages of the paginated source settle.
  ASSERT_TRUE(s_->DeleteFailure(fits).ok());
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "");
  ASSERT_TRUE(s_->DeleteFailureCommand(too_big, "worker-command:2").ok());
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "c1");
  EXPECT_EQ(Setting("cursor-pages:f:k"), "[]");
  EXPECT_EQ(Setting("worker-command:2"), R"({"done":true})");
  // Discarding an unknown ID succeeds without writing a record, which the unchanged sequence
  // shows.
  const uint64_t seq = StoreTestPeer::Sequence(*s_);
  ASSERT_TRUE(s_->DeleteFailure(12345).ok());
  EXPECT_EQ(StoreTestPeer::Sequence(*s_), seq);
  // The fake clock is not advanced in this test, so the creation time of `input` is also the time
  // of both discards.
  EXPECT_EQ(Setting("failure-discards"),
            fmt::format(R"([{{"At":{0},"FlowID":"f","ItemID":{1}}},)"
                        R"({{"At":{0},"FlowID":"f","ItemID":{2}}}])",
                        ItemOf(input).created_at, fits, too_big));
}

TEST_F(QueueTest, FailureListKeepsTheNewestHundred) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  // A flow record with revision 0, meaning never published. Replaying its item needs an active
  // version to run under, so that is refused below and the item stays failed.
  Transaction unpublished;
  unpublished.flows.push_back({"draft-only", "", 0, true});
  ASSERT_TRUE(StoreTestPeer::Commit(*s_, {}, unpublished).ok());
  // 150 failed items written in one record each way would be slow; build
  // them directly as failed entries.
  Transaction tx;
  std::vector<std::string> payloads;
  for (int64_t id = 1; id <= 150; ++id) {
    Entry e = EmbeddedEntry(id, id == 150 ? "draft-only" : "f", 3);
    e.item.state = "failed";
    // Entries and payloads are filled in step, because each entry takes the payload at its own
    // position.
    tx.entries.push_back(e);
    payloads.push_back(PayloadFor(id, 3));
  }
  ASSERT_TRUE(StoreTestPeer::Commit(*s_, payloads, tx).ok());
  auto meta = s_->FailureMetadata().value();
  ASSERT_EQ(meta.size(), 100u);
  EXPECT_EQ(meta.front().id, 150);
  // 150 failed items cut to the newest 100 run from 150 down to 51. The older ones remain stored
  // and can still be discarded by ID, as the loop below does.
  EXPECT_EQ(meta.back().id, 51);
  EXPECT_EQ(s_->Replay(150).message(), "先发布数据流");
  EXPECT_EQ(ItemOf(150).state, "failed");
  // 101 discards keep the last 100.
  for (int64_t id = 1; id <= 101; ++id) ASSERT_TRUE(s_->DeleteFailure(id).ok());
  const std::string list = Setting("failure-discards");
  // The closing brace in the search text keeps ID 1 from matching 10, 100 or 101.
  EXPECT_EQ(list.find(R"("ItemID":1})"), std::string::npos);
  EXPECT_NE(list.find(R"("ItemID":2})"), std::string::npos);
  EXPECT_NE(list.find(R"("ItemID":101})"), std::string::npos);
}

TEST_F(QueueTest, CountersCheckpointsAndTelemetry) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  ASSERT_TRUE(s_->RecordDropped("f", 3, "m1").ok());
  ASSERT_TRUE(s_->RecordDropped("f", 2, "m2").ok());
  // Drops are accepted for a flow without a record, but they appear neither in Stats nor in
  // FlowStats.
  ASSERT_TRUE(s_->RecordDropped("ghost", 1, "").ok());
  const int64_t id = Enq(BatchOfSize(250));
  model::Stats st = s_->FlowStats("f").value();
  EXPECT_EQ(st.dropped, 5);
  EXPECT_EQ(st.last_error, "m2");
  EXPECT_EQ(st.received, 1);
  EXPECT_EQ(st.pending, 1);
  EXPECT_EQ(st.bytes, 250);
  // Counters without a flow record are not listed.
  ASSERT_EQ(s_->Stats().value().size(), 1u);
  EXPECT_TRUE(base::Is(s_->FlowStats("ghost").error(), ErrNotFound));
  EXPECT_THAT(s_->FlowHeads().value(), ElementsAre(FlowHead{"f", 1, true}));

  // A checkpoint that was never set reads as empty text, not as an error.
  EXPECT_EQ(s_->Checkpoint("f", "never").value(), "");
  ASSERT_TRUE(s_->SetCheckpoint("f", "assignment-epoch", "7").ok());
  EXPECT_EQ(s_->Checkpoint("f", "assignment-epoch").value(), "7");

  ASSERT_TRUE(
      s_->Transform(ItemOf(id), {Output("d2", 5), Output("d1", 5)}, 0).ok());
  // The second argument is the amount added to the sent counters, 10 for "d2" and 4 for "d1",
  // which gives the flow's total of 14 below. The outputs have the IDs id + 1 and id + 2 in the
  // order of the transform.
  ASSERT_TRUE(s_->Sent(ItemOf(id + 1), 10, "d2").ok());
  ASSERT_TRUE(s_->Sent(ItemOf(id + 2), 4, "d1").ok());
  EXPECT_TRUE(s_->DestinationStats("f", 2).value().empty());
  auto dests = s_->DestinationStats("f", 1).value();
  ASSERT_EQ(dests.size(), 2u);
  // The list is ordered by destination ID, not by delivery: "d1" comes first although "d2" was
  // sent first.
  EXPECT_EQ(dests[0].destination_id, "d1");
  EXPECT_EQ(dests[1].sent, 10);

  // The argument names the installed version of each flow. "other" has no flow record, yet it gets
  // an empty destination list, so a caller can look up each installed flow.
  auto t = s_->Telemetry({{"f", 1}, {"other", 3}}).value();
  ASSERT_EQ(t.flows.size(), 1u);
  EXPECT_EQ(t.flows[0].sent, 14);
  EXPECT_EQ(t.destinations.at("f").size(), 2u);
  EXPECT_TRUE(t.destinations.at("other").empty());
  // Destination counters are kept per version. All deliveries ran under version 1, so asking for
  // version 2 gives an empty list.
  auto older = s_->Telemetry({{"f", 2}}).value();
  EXPECT_TRUE(older.destinations.at("f").empty());

  // Counters and checkpoints survive a restart.
  Reopen();
  EXPECT_EQ(s_->FlowStats("f").value().sent, 14);
  EXPECT_EQ(s_->Checkpoint("f", "assignment-epoch").value(), "7");
}

}  // namespace
}  // namespace quorvane::store
