// A child process commits records in a loop and is killed with SIGKILL at a
// random moment; every record whose commit returned success must then be
// found, intact, by the next start.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "src/model/json.h"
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
// kills it with SIGKILL at a random moment within `max_sleep_us` (unless it
// killed itself before), and hands every report the child wrote before it
// died to `on_report`, in order. Reports are read while waiting, so a busy
// child never blocks on a full pipe.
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
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::microseconds(
          std::uniform_int_distribution<>(0, max_sleep_us)(rng));
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) break;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000),
                           static_cast<long>(ns % 1000000000)};
    pollfd readable{fds[0], POLLIN, 0};
    if (::ppoll(&readable, 1, &timeout, nullptr) <= 0) continue;
    if (::read(fds[0], &report, sizeof report) != sizeof report) break;
    on_report(report);
  }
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
  // Kills land at random moments, so a loaded machine acknowledges little
  // per round; the rounds must still have acknowledged something to check.
  EXPECT_GT(sent.size(), static_cast<size_t>(rounds_run) / 4);
  std::fprintf(stderr, "cycle crash test: %zu enqueues, %zu acknowledgements\n",
               enqueued.size(), sent.size());
}

// --- Grouped commits and background maintenance, killed at chosen points ---

// Where a child kills itself: in the middle of a group's gathering write
// (half of its bytes written), between a group's write and its fdatasync,
// in the first write after maintenance sized a segment to compact it, half
// way through writing the checkpoint, just before the checkpoint's rename,
// or just after maintenance deleted a segment.
enum class KillAt {
  kRandom,  // only the parent's SIGKILL at a random moment
  kGroupWrite,
  kGroupSync,
  kCompactionWrite,
  kCheckpointWrite,
  kCheckpointRename,
  kSegmentRemove,
};

struct TagEvent {
  // 'E' enqueue acknowledged, 'd' drop about to start, 'D' drop
  // acknowledged, 'K' killed itself (at the KillAt in `round`).
  char kind;
  int32_t round;
  int32_t thread;
  int32_t n;
};

// A file environment for the child that passes every call to the real one
// and kills the process with SIGKILL at the `after`-th event of its kind,
// telling the parent through `fd` first.
class KillEnv final : public base::Env {
 public:
  KillEnv(KillAt at, int after, int fd) : at_(at), after_(after), fd_(fd) {}

  // Events before this are the store's start-up and do not count.
  void Started() { started_ = true; }

  // Kills the process when `event` is the chosen one, after `half` of a
  // write (its first half of bytes) reached the file.
  void Event(KillAt event, const std::function<void()>& half = {}) {
    if (!started_ || event != at_) return;
    if (seen_.fetch_add(1) != after_) return;
    if (half) half();
    const TagEvent killed{'K', static_cast<int32_t>(at_), 0, 0};
    (void)!::write(fd_, &killed, sizeof killed);
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }
  // Maintenance sizes a sealed segment right before compacting it.
  void Sized() {
    if (started_) compaction_next_ = true;
  }
  bool TakeCompaction() { return compaction_next_.exchange(false); }

  base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& path,
                                                     unsigned flags,
                                                     unsigned mode) override;
  base::Result<std::string> ReadFile(const std::string& path) override {
    return base_->ReadFile(path);
  }
  base::Error MkdirAll(const std::string& path, unsigned mode) override {
    return base_->MkdirAll(path, mode);
  }
  base::Error SyncDir(const std::string& path) override {
    return base_->SyncDir(path);
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (from.ends_with("checkpoint.tmp")) Event(KillAt::kCheckpointRename);
    return base_->Rename(from, to);
  }
  base::Error Remove(const std::string& path) override {
    base::Error err = base_->Remove(path);
    if (path.ends_with(".wal")) Event(KillAt::kSegmentRemove);
    return err;
  }
  base::Result<std::vector<std::string>> ListDir(
      const std::string& path) override {
    return base_->ListDir(path);
  }
  base::Result<bool> Exists(const std::string& path) override {
    return base_->Exists(path);
  }

 private:
  base::Env* const base_ = base::Env::Default();
  const KillAt at_;
  const int after_;
  const int fd_;
  std::atomic<bool> started_{false};
  std::atomic<int> seen_{0};
  std::atomic<bool> compaction_next_{false};
};

class KillFile final : public base::File {
 public:
  KillFile(KillEnv* env, std::unique_ptr<base::File> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}

  base::Error WriteAt(int64_t offset, std::string_view data) override {
    if (path_.ends_with("checkpoint.tmp")) {
      env_->Event(KillAt::kCheckpointWrite, [&] {
        (void)base_->WriteAt(offset, data.substr(0, data.size() / 2));
      });
    }
    return base_->WriteAt(offset, data);
  }
  base::Error WriteV(int64_t offset,
                     std::span<const std::string_view> pieces) override {
    auto half = [&] {
      size_t left = 0;
      for (std::string_view p : pieces) left += p.size();
      left /= 2;
      std::vector<std::string_view> first;
      for (std::string_view p : pieces) {
        if (left == 0) break;
        first.push_back(p.substr(0, left));
        left -= first.back().size();
      }
      (void)base_->WriteV(offset, first);
    };
    if (env_->TakeCompaction()) env_->Event(KillAt::kCompactionWrite, half);
    env_->Event(KillAt::kGroupWrite, half);
    return base_->WriteV(offset, pieces);
  }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    return base_->ReadAt(offset, buf, n);
  }
  base::Error Sync() override { return base_->Sync(); }
  base::Error DataSync() override {
    env_->Event(KillAt::kGroupSync);
    return base_->DataSync();
  }
  base::Error Truncate(int64_t size) override { return base_->Truncate(size); }
  base::Result<int64_t> Size() override {
    if (path_.ends_with(".wal")) env_->Sized();
    return base_->Size();
  }
  base::Error TryLock() override { return base_->TryLock(); }
  base::Error Close() override { return base_->Close(); }

 private:
  KillEnv* env_;
  std::unique_ptr<base::File> base_;
  std::string path_;
};

base::Result<std::unique_ptr<base::File>> KillEnv::OpenFile(
    const std::string& path, unsigned flags, unsigned mode) {
  QV_ASSIGN_OR_RETURN(auto file, base_->OpenFile(path, flags, mode));
  return std::unique_ptr<base::File>(
      std::make_unique<KillFile>(this, std::move(file), path));
}

std::string Tag(int round, int thread, int n) {
  return fmt::format("r{}-t{}-n{}", round, thread, n);
}

// The payload size of batch `n` of a thread: mostly small, now and then one
// that spans many frames of the replay's skip buffer.
size_t TaggedSize(int n) {
  return n % 13 == 5 ? 70000 : 300 + static_cast<size_t>(n * 37 % 700);
}

// A batch carrying `tag` whose JSON payload is exactly `size` bytes.
model::Batch TaggedBatch(const std::string& tag, size_t size) {
  model::Batch b;
  b.format = tag;
  b.received_at = 1700000000000000000;
  const size_t base = model::MarshalJson(b).value().size();
  b.category.assign(size - base, 'c');
  return b;
}

constexpr int kEnqueuers = 6;

// Runs in the forked child: six threads enqueue tagged batches, a seventh
// drops three of four queued items (and retries the fourth) in ID order, so
// segments die and maintenance compacts them. Reports each acknowledged
// enqueue and drop through `fd`.
[[noreturn]] void GroupedForever(const std::string& dir, int fd, int round,
                                 KillAt at, int after) {
  KillEnv env(at, after, fd);
  Options opts = CrashOptions();
  opts.env = &env;
  auto opened = Store::Open(dir, kMax, opts);
  if (!opened.ok()) ::_exit(2);
  env.Started();
  Store& s = **opened;
  auto report = [&](char kind, int thread, int n) {
    TagEvent ev{kind, round, thread, n};
    if (::write(fd, &ev, sizeof ev) != sizeof ev) ::_exit(4);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kEnqueuers; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0;; ++n) {
        const model::Batch b = TaggedBatch(Tag(round, t, n), TaggedSize(n));
        if (!s.Enqueue({}, "f", 1, kMax, b).ok()) ::_exit(3);
        report('E', t, n);
      }
    });
  }
  threads.emplace_back([&] {
    for (uint64_t k = 0;; ++k) {
      model::Item item;
      base::Error err = s.Next("f", &item);
      if (base::Is(err, ErrNotFound)) {
        std::this_thread::yield();
        continue;
      }
      if (!err.ok()) ::_exit(5);
      auto batch = model::UnmarshalJson<model::Batch>(item.payload);
      if (!batch.ok()) ::_exit(6);
      int r = 0, t = 0, n = 0;
      if (std::sscanf(batch->format.c_str(), "r%d-t%d-n%d", &r, &t, &n) != 3) {
        ::_exit(7);
      }
      if (k % 4 == 3) {
        if (!s.Retry(item, "again", std::chrono::milliseconds(0), false).ok()) {
          ::_exit(8);
        }
        continue;
      }
      // A drop may be durable before its caller hears of it, so the parent
      // learns of the attempt first.
      if (r == round) report('d', t, n);
      if (!s.Transform(item, {}, 0).ok()) ::_exit(9);
      if (r == round) report('D', t, n);
      // Items of earlier rounds are dropped unreported: the parent only
      // checks this round's acknowledgements against the next start.
    }
  });
  for (std::thread& t : threads) t.join();
  ::_exit(10);
}

TEST(CrashTest, GroupedCommitsAndMaintenanceSurviveSigkill) {
  TempDir tmp;
  {
    auto s = Store::Open(tmp.path(), kMax, CrashOptions());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(InstallFlow(**s, "f", 1, kMax).ok());
    ASSERT_TRUE((*s)->Close().ok());
  }
  // Every kill point several times, then random moments.
  std::vector<KillAt> plan;
  for (int i = 0; i < 3; ++i) {
    for (KillAt at :
         {KillAt::kGroupWrite, KillAt::kGroupSync, KillAt::kCompactionWrite,
          KillAt::kCheckpointWrite, KillAt::kCheckpointRename,
          KillAt::kSegmentRemove, KillAt::kRandom}) {
      plan.push_back(at);
    }
  }
  std::mt19937 rng(4242);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::map<KillAt, int> self_killed;
  std::set<std::string> dropped_ever;
  int64_t acknowledged = 0;
  for (size_t round = 0; round < plan.size(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    const KillAt at = plan[round];
    // Group writes and syncs come by the hundred, maintenance's steps less
    // often.
    const bool per_group =
        at == KillAt::kGroupWrite || at == KillAt::kGroupSync;
    const int after =
        std::uniform_int_distribution<>(0, per_group ? 40 : 4)(rng);
    std::map<std::string, size_t> enqueued;  // tag to payload size
    std::set<std::string> dropping, dropped;
    ASSERT_NO_FATAL_FAILURE(RunUntilKilled<TagEvent>(
        [&](int fd) {
          GroupedForever(tmp.path(), fd, static_cast<int>(round), at, after);
        },
        /*wait_for_first=*/true,
        /*max_sleep_us=*/at == KillAt::kRandom ? 300000 : 4000000, rng,
        [&](const TagEvent& ev) {
          if (ev.kind == 'K') {
            ++self_killed[static_cast<KillAt>(ev.round)];
            return;
          }
          const std::string tag = Tag(ev.round, ev.thread, ev.n);
          if (ev.kind == 'E') {
            enqueued[tag] = TaggedSize(ev.n);
          } else if (ev.kind == 'd') {
            dropping.insert(tag);
          } else {
            dropped.insert(tag);
          }
        }));
    acknowledged += static_cast<int64_t>(enqueued.size() + dropped.size());
    for (const std::string& tag : dropped) ASSERT_TRUE(dropping.contains(tag));

    auto opened = Store::Open(tmp.path(), kMax, CrashOptions());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store& s = **opened;
    ASSERT_TRUE(s.Check().ok());
    std::map<std::string, size_t> found;
    for (const Entry& e : StoreTestPeer::Entries(s)) {
      auto payload = StoreTestPeer::ReadPayload(s, e.item.id);
      ASSERT_TRUE(payload.ok())
          << e.item.id << ": " << payload.error().message();
      auto batch = model::UnmarshalJson<model::Batch>(*payload);
      ASSERT_TRUE(batch.ok()) << e.item.id;
      ASSERT_TRUE(found.emplace(batch->format, payload->size()).second)
          << "twice: " << batch->format;
    }
    // Every acknowledged enqueue is there, whole, unless a drop of it began;
    // no acknowledged drop is undone.
    for (const auto& [tag, size] : enqueued) {
      auto it = found.find(tag);
      if (it == found.end()) {
        ASSERT_TRUE(dropping.contains(tag)) << "lost: " << tag;
        continue;
      }
      ASSERT_EQ(it->second, size) << tag;
    }
    dropped_ever.insert(dropped.begin(), dropped.end());
    for (const std::string& tag : dropped_ever) {
      ASSERT_FALSE(found.contains(tag)) << "back: " << tag;
    }
    ASSERT_TRUE(s.Close().ok());
  }
  // Every chosen point was reached in some round.
  for (KillAt at : {KillAt::kGroupWrite, KillAt::kGroupSync,
                    KillAt::kCompactionWrite, KillAt::kCheckpointWrite,
                    KillAt::kCheckpointRename, KillAt::kSegmentRemove}) {
    EXPECT_GT(self_killed[at], 0) << static_cast<int>(at);
  }
  EXPECT_GT(acknowledged, static_cast<int64_t>(plan.size()) * 10);
  std::fprintf(stderr,
               "grouped crash test: %lld acknowledgements, %d rounds killed "
               "at their chosen point\n",
               static_cast<long long>(acknowledged), [&] {
                 int n = 0;
                 for (const auto& [at, count] : self_killed) n += count;
                 return n;
               }());
}

}  // namespace
}  // namespace quorvane::store
