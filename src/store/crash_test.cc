// A child process commits records in a loop and is killed with SIGKILL at a
// random moment; every record whose commit returned success must then be
// found, intact, by the next start.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "src/store/queue_test_util.h"
#include "src/store/store_test_util.h"

namespace quorvane::store {
namespace {

constexpr int64_t kMax = int64_t{1} << 40;

size_t SizeFor(int64_t id) {
  // Mostly small payloads, now and then one that spans many 32 KiB skips.
  return id % 11 == 0 ? 70000 : static_cast<size_t>(id * 37 % 500);
}

Options CrashOptions() {
  Options opts;
  opts.segment_bytes = 64 << 10;  // rotate often
  // Checkpoint and compact often, so kills land inside maintenance too.
  opts.maintenance_records = 16;
  return opts;
}

// Runs in the forked child: commits until killed, reporting each committed
// item ID through `fd` after its commit returned success.
[[noreturn]] void CommitForever(const std::string& dir, int fd) {
  auto opened = Store::Open(dir, kMax, CrashOptions());
  if (!opened.ok()) ::_exit(2);
  Store& s = **opened;
  for (int64_t id = StoreTestPeer::QueueSequence(s) + 1;; ++id) {
    Transaction tx;
    tx.entries.push_back(EmbeddedEntry(id, "crash-flow", SizeFor(id)));
    tx.settings["last"] = std::to_string(id);
    // Every third record also removes an older item, so replay must apply
    // deletes in order too.
    if (id % 3 == 0 && id > 2) tx.remove.push_back(id - 2);
    if (!StoreTestPeer::Commit(s, {PayloadFor(id, SizeFor(id))}, tx).ok()) {
      ::_exit(3);
    }
    if (::write(fd, &id, sizeof id) != sizeof id) ::_exit(4);
  }
}

// Forks a child that runs `body(write_fd)` until it is killed, lets it get
// past its start-up when `wait_for_first` (the first report is awaited),
// kills it with SIGKILL at a random moment within `max_sleep_us`, and hands
// every report the child wrote before it died to `on_report`, in order.
template <typename Report>
void RunUntilKilled(const std::function<void(int)>& body, bool wait_for_first,
                    int max_sleep_us, std::mt19937& rng,
                    const std::function<void(const Report&)>& on_report) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(5);  // the bodies never return
  }
  ::close(fds[1]);
  Report report;
  if (wait_for_first &&
      ::read(fds[0], &report, sizeof report) == sizeof report) {
    on_report(report);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(
      std::uniform_int_distribution<>(0, max_sleep_us)(rng)));
  ::kill(pid, SIGKILL);
  while (::read(fds[0], &report, sizeof report) == sizeof report) {
    on_report(report);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "child ended on its own with status " << status;
}

bool Removed(int64_t id, int64_t last) {
  // Item k is removed by record k + 2 when k + 2 is a multiple of 3.
  return (id + 2) % 3 == 0 && id + 2 <= last;
}

TEST(CrashTest, CommittedRecordsSurviveSigkill) {
  TempDir tmp;
  // Create the directory and key once, so every child does the same work.
  { ASSERT_TRUE(Store::Open(tmp.path(), kMax, CrashOptions()).ok()); }

  std::mt19937 rng(12345);
  constexpr int kRounds = 60;
  constexpr int kMinRounds = 15;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int64_t reported_max = 0;
  int torn_or_partial = 0;
  int rounds_run = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A slow machine runs fewer rounds rather than failing on time.
    if (round >= kMinRounds && std::chrono::steady_clock::now() > deadline) {
      break;
    }
    ++rounds_run;
    std::vector<int64_t> reported;
    ASSERT_NO_FATAL_FAILURE(RunUntilKilled<int64_t>(
        [&](int fd) { CommitForever(tmp.path(), fd); },
        /*wait_for_first=*/round % 8 != 0, /*max_sleep_us=*/8000, rng,
        [&](const int64_t& id) { reported.push_back(id); }));

    auto opened = Store::Open(tmp.path(), kMax, CrashOptions());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& s = **opened;
    const int64_t last = StoreTestPeer::QueueSequence(s);
    for (int64_t r : reported) ASSERT_LE(r, last);
    if (!reported.empty()) reported_max = reported.back();
    ASSERT_GE(last, reported_max);
    // Every record up to the last one found is there, in order, intact.
    // Maintenance writes records of its own, so the journal may run ahead of
    // the item numbers, never behind them.
    ASSERT_GE(StoreTestPeer::Sequence(s), static_cast<uint64_t>(last));
    ASSERT_EQ(StoreTestPeer::Settings(s).count("last"), last > 0 ? 1u : 0u);
    if (last > 0) {
      ASSERT_EQ(StoreTestPeer::Settings(s).at("last"), std::to_string(last));
    }
    for (int64_t item = 1; item <= last; ++item) {
      const Entry* e = StoreTestPeer::Item(s, item);
      if (Removed(item, last)) {
        ASSERT_EQ(e, nullptr) << item;
        continue;
      }
      ASSERT_NE(e, nullptr) << item;
      auto payload = StoreTestPeer::ReadPayload(s, item);
      ASSERT_TRUE(payload.ok()) << item << ": " << payload.error().message();
      ASSERT_EQ(*payload, PayloadFor(item, SizeFor(item))) << item;
    }
    if (last > reported_max) ++torn_or_partial;
    reported_max = last;
    ASSERT_TRUE(s.Close().ok());
  }
  // The rounds must have committed something worth checking.
  EXPECT_GT(reported_max, rounds_run);
  std::fprintf(stderr,
               "crash test: %lld records, %d rounds with commits "
               "found beyond the last report\n",
               static_cast<long long>(reported_max), torn_or_partial);
}

// The whole road of a batch, killed at random moments. The child works
// strictly in turn: it enqueues batch X (paginated, cursor "cX") only when
// the queue is empty, transforms X into X+1 (to d1) and X+2 (to d2), and
// acknowledges each branch. So inputs are the IDs 1, 4, 7, ... and after
// any crash the store must hold a state of that sequence.

struct CycleEvent {
  char kind;  // 'E' enqueue acknowledged, 'S' branch acknowledged
  int64_t id;
};

[[noreturn]] void CycleForever(const std::string& dir, int fd) {
  auto opened = Store::Open(dir, kMax, CrashOptions());
  if (!opened.ok()) ::_exit(2);
  Store& s = **opened;
  auto report = [&](char kind, int64_t id) {
    CycleEvent ev{kind, id};
    if (::write(fd, &ev, sizeof ev) != sizeof ev) ::_exit(4);
  };
  for (;;) {
    auto lanes = s.QueueWork();
    if (!lanes.ok()) ::_exit(5);
    if (lanes->empty()) {
      const int64_t next = StoreTestPeer::QueueSequence(s) + 1;
      model::Batch b =
          BatchOfSize(SizeFor(next) + 300, "k", fmt::format("c{}", next));
      if (!s.Enqueue({}, "f", 1, kMax, b).ok()) ::_exit(6);
      report('E', next);
      continue;
    }
    for (const Work& lane : *lanes) {
      model::Item item;
      if (!s.NextOutput(lane, &item).ok()) ::_exit(7);
      if (lane.destination_id.empty()) {
        if (!s.Transform(item,
                         {Output("d1", SizeFor(item.id + 1)),
                          Output("d2", SizeFor(item.id + 2))},
                         0)
                 .ok()) {
          ::_exit(8);
        }
      } else {
        if (!s.Sent(item, 1, lane.destination_id).ok()) ::_exit(9);
        report('S', item.id);
      }
    }
  }
}

TEST(CrashTest, WholeCycleSurvivesSigkill) {
  TempDir tmp;
  {
    auto s = Store::Open(tmp.path(), kMax, CrashOptions());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(InstallFlow(**s, "f", 1, kMax).ok());
    ASSERT_TRUE((*s)->Close().ok());
  }
  std::mt19937 rng(777);
  constexpr int kRounds = 25;
  constexpr int kMinRounds = 8;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::set<int64_t> enqueued, sent;
  int rounds_run = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round >= kMinRounds && std::chrono::steady_clock::now() > deadline) {
      break;
    }
    ++rounds_run;
    std::set<int64_t> sent_this_round;
    auto take = [&](const CycleEvent& ev) {
      if (ev.kind == 'E') {
        enqueued.insert(ev.id);
      } else {
        // Never acknowledged twice, within a run or after a restart: an
        // acknowledged branch is gone for good.
        EXPECT_TRUE(sent.insert(ev.id).second) << "twice: " << ev.id;
      }
    };
    ASSERT_NO_FATAL_FAILURE(RunUntilKilled<CycleEvent>(
        [&](int fd) { CycleForever(tmp.path(), fd); },
        /*wait_for_first=*/round % 6 != 0, /*max_sleep_us=*/80000, rng, take));

    auto opened = Store::Open(tmp.path(), kMax, CrashOptions());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& s = **opened;
    const int64_t last = StoreTestPeer::QueueSequence(s);
    int64_t inputs = 0, delivered = 0;
    std::string transfer;
    bool settled_so_far = true;
    for (int64_t x = 1; x <= last; x += 3) {
      ++inputs;
      const bool input_there = StoreTestPeer::Item(s, x) != nullptr;
      // A transform writes both branches with the input's deletion.
      ASSERT_EQ(input_there, x + 2 > last) << x;
      bool settled = !input_there;
      for (int64_t b : {x + 1, x + 2}) {
        if (b > last) continue;
        const bool there = StoreTestPeer::Item(s, b) != nullptr;
        if (!there) ++delivered;
        // An acknowledged branch is never back.
        if (sent.contains(b)) {
          ASSERT_FALSE(there) << b;
        }
        if (there) {
          settled = false;
          auto payload = StoreTestPeer::ReadPayload(s, b);
          ASSERT_TRUE(payload.ok()) << b << ": " << payload.error().message();
          ASSERT_EQ(payload->size(), SizeFor(b)) << b;
        }
      }
      settled_so_far = settled_so_far && settled;
      if (settled_so_far) transfer = fmt::format("c{}", x);
    }
    // No acknowledged enqueue is lost.
    for (int64_t e : enqueued) ASSERT_LE(e, last);
    model::Stats st = s.FlowStats("f").value();
    EXPECT_EQ(st.received, inputs);
    EXPECT_EQ(st.sent, delivered);
    EXPECT_EQ(s.Checkpoint("f", "transfer:k").value(), transfer);
    ASSERT_TRUE(s.Check().ok());
    ASSERT_TRUE(s.Close().ok());
  }
  EXPECT_GT(sent.size(), static_cast<size_t>(rounds_run));
  std::fprintf(stderr, "cycle crash test: %zu enqueues, %zu acknowledgements\n",
               enqueued.size(), sent.size());
}

}  // namespace
}  // namespace quorvane::store
