// The on-disk side: directory layout, record bytes, recovery and its
// refusals, limits, the key and the directory lock.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "src/base/crc32c.h"
#include "src/base/log.h"
#include "src/store/store_test_util.h"
#include "src/testing/fault_env.h"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Mode;
using testing::ReadAll;
using ::testing::StartsWith;
using testing::WriteAll;

// The queue capacity handed to `Store::Open`, 2^40 bytes. It only has to be positive and far above
// the payloads committed here (about 70 KB at most), so that the capacity is not what stops a
// commit.
constexpr int64_t kMax = int64_t{1} << 40;

// The number is padded to 20 digits, the width of the largest uint64_t, so names sort in numeric
// order. Segment 1 is `native/00000000000000000001.wal`.
std::string Segment(const TempDir& dir, uint64_t n) {
  return dir.Join(fmt::format("native/{:020d}.wal", n));
}

// Close writes a checkpoint; tests of the journal's own recovery remove it
// so that the next start reads the segments alone.
void RemoveCheckpoint(const TempDir& dir) {
  // `remove` on a missing file returns false instead of throwing, so this may also be called when
  // no checkpoint exists.
  std::filesystem::remove(dir.Join("native/checkpoint"));
}

// Reads a little-endian integer by starting at the top byte (`at` + 7) and shifting down: bytes 2C
// 01 00 00 00 00 00 00 give 0x012C = 300. REQUIRES: `at` + 8 <= s.size().
uint64_t U64At(std::string_view s, size_t at) {
  uint64_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
  // be sign-extended and set the upper bits of `v`.
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Uses EXPECT, since ASSERT can't be used in a function that returns a value. A failed open is
// recorded and comes back as nullptr, which a test must check itself if it wants to stop there.
std::unique_ptr<Store> MustOpen(const std::string& dir, Options options = {}) {
  auto s = Store::Open(dir, kMax, options);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// A setting's value may hold arbitrary bytes: the transaction JSON carries it as base64, so its
// encoded size grows in steps of four characters.
Transaction SettingTx(std::string key, std::string value) {
  Transaction tx;
  tx.settings[std::move(key)] = std::move(value);
  return tx;
}

// Commits one record holding item `id` with a payload of `size` bytes.
base::Error CommitItem(Store& s, int64_t id, size_t size,
                       std::string flow = "f1") {
  // The entry's declared size and the payload are both built from `size`, because a commit is
  // refused when the payloads don't match the embedded entries in number and size.
  Transaction tx;
  tx.entries.push_back(EmbeddedEntry(id, flow, size));
  return StoreTestPeer::Commit(s, {PayloadFor(id, size)}, std::move(tx));
}

// Checks the record's bytes against its JSON encoded separately. The setting encodes to 39 bytes
// of JSON, so the record takes 39 + 60 = 99 bytes and its length field holds 75.
TEST(JournalTest, FirstOpenCreatesLayoutAndFirstRecordIsSequenceOne) {
  TempDir tmp;
  const std::string dir = tmp.Join("data/dir");
  auto s = MustOpen(dir);
  ASSERT_NE(s, nullptr);
  // Directories are open to their owner alone and so are the files; the key lies beside the data
  // it seals, so its mode matters as much as the segments'.
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/store.lock"), 0600u);
  EXPECT_EQ(Mode(dir + "/master.key"), 0600u);
  EXPECT_EQ(ReadAll(dir + "/master.key").size(), 32u);
  EXPECT_EQ(Mode(dir + "/native"), 0700u);
  const std::string seg1 = dir + "/native/00000000000000000001.wal";
  EXPECT_EQ(Mode(seg1), 0600u);
  EXPECT_EQ(fs::file_size(seg1), 0u);
  // Sequence 0 means that no record has been written; the first segment exists already but is
  // empty.
  EXPECT_EQ(StoreTestPeer::Sequence(*s), 0u);

  Transaction tx = SettingTx("cluster", "{\"a\":1}");
  auto json = EncodeTransaction(tx);
  ASSERT_TRUE(json.ok());
  ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, tx).ok());
  const std::string bytes = ReadAll(seg1);
  // A record without payloads: header 24, M 4, sealed JSON (+28), trailer 4.
  EXPECT_EQ(bytes.size(), json->size() + 60);
  // The fixed header fields: the magic at 0, the length at 4 and the sequence at 12, both
  // little-endian. The length counts what follows the 24-byte header, not the header itself.
  EXPECT_EQ(bytes.substr(0, 4), "QVQ1");
  EXPECT_EQ(U64At(bytes, 4), bytes.size() - 24);
  EXPECT_EQ(U64At(bytes, 12), 1u);
  EXPECT_EQ(StoreTestPeer::Sequence(*s), 1u);
  // The tail is the offset just past the last record, so with one segment in use it equals the
  // file's size.
  EXPECT_EQ(StoreTestPeer::Tail(*s), static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(s->Close().ok());
}

// Compares the whole text, so a change in member order, escaping or omission shows up here.
// Records already on disk hold this form, and replay must still be able to decode it.
TEST(JournalTest, TransactionJsonHasMembersInOrderAndOmitsEmpty) {
  Transaction empty;
  EXPECT_EQ(*EncodeTransaction(empty), "{}");

  Transaction tx;
  AuditRecord audit;
  // The audit ID is a number in memory but a quoted string in the JSON, unlike the item ID and
  // `version_sequence`, which stay plain numbers.
  audit.id = 7;
  audit.outcome = "unconfirmed";
  tx.audits.push_back(audit);
  tx.version_sequence = 3;
  tx.delete_flow = "f<1>";
  tx.remove = {5};
  Entry e = EmbeddedEntry(9, "f", 3);
  // A payload left in the item must not reach the JSON. Payload bytes are passed to the commit
  // separately and stored in their own sealed blocks, so a copy here would store them twice.
  e.item.payload = "must not travel";
  tx.entries.push_back(e);
  // Set in the order b, a to show that the output is sorted by key. The empty value is kept as ""
  // rather than omitted; only whole empty members of the transaction disappear.
  tx.settings["b"] = "";
  tx.settings["a"] = "\x01\x02";
  auto json = EncodeTransaction(tx);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"settings\":{\"a\":\"AQI=\",\"b\":\"\"},"
            "\"entries\":[{\"item\":{\"id\":9,\"flow_id\":\"f\",\"version_id\":"
            "1,\"state\":\"received\",\"category\":\"\",\"attempts\":0,"
            "\"created_at\":1700000000000},\"next_at\":0,\"ref\":{\"segment\":"
            "0,\"offset\":0,\"size\":3,\"length\":0},\"embedded\":true}],"
            "\"delete\":[5],\"delete_flow\":\"f\\u003c1\\u003e\","
            "\"version_sequence\":3,"
            "\"audits\":[{\"id\":\"7\",\"time\":0,\"duration_ms\":0,"
            "\"action\":\"\",\"resource\":\"\",\"object_id\":\"\","
            "\"object_name\":\"\",\"actor_kind\":\"\",\"actor_id\":\"\","
            "\"actor_name\":\"\",\"ip\":\"\",\"outcome\":\"unconfirmed\","
            "\"status\":0}]}");
  // The round trip restores what was encoded, while the item's payload comes back empty because it
  // was left out of the JSON.
  auto back = DecodeTransaction(*json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->settings, tx.settings);
  EXPECT_EQ(back->audits, tx.audits);
  EXPECT_EQ(back->remove, tx.remove);
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_TRUE(back->entries[0].embedded);
  EXPECT_EQ(back->entries[0].item.payload, "");

  // Three ways to be undecodable: an element of the wrong type, a setting that isn't base64, and
  // JSON that ends early.
  EXPECT_FALSE(DecodeTransaction("{\"delete\":[\"x\"]}").ok());
  EXPECT_FALSE(DecodeTransaction("{\"settings\":{\"a\":\"!!\"}}").ok());
  EXPECT_FALSE(DecodeTransaction("[").ok());
}

TEST(JournalTest, ReplayRestoresStateAndPayloads) {
  TempDir tmp;
  {
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(CommitItem(*s, 1, 100).ok());
    ASSERT_TRUE(CommitItem(*s, 2, 0).ok());  // empty payload
    // One transaction carries both a setting and an item, so a single record must restore both
    // kinds of state.
    Transaction tx = SettingTx("k", "v");
    tx.entries.push_back(EmbeddedEntry(3, "f2", 70000));  // > 32 KiB skip
    ASSERT_TRUE(StoreTestPeer::Commit(*s, {PayloadFor(3, 70000)}, tx).ok());
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(tmp.path());
  EXPECT_EQ(StoreTestPeer::Sequence(*s), 3u);
  EXPECT_EQ(StoreTestPeer::ItemCount(*s), 3u);
  // Counts plain payload bytes, without the sealing overhead: 100 + 0 + 70000 = 70100.
  EXPECT_EQ(StoreTestPeer::Bytes(*s), 70100);
  // The queue sequence follows the highest item ID, here 3. It is a separate counter from the
  // journal's record sequence, which happens to be 3 as well.
  EXPECT_EQ(StoreTestPeer::QueueSequence(*s), 3);
  EXPECT_EQ(StoreTestPeer::Settings(*s).at("k"), "v");
  for (auto [id, size] : {std::pair{1, 100}, {2, 0}, {3, 70000}}) {
    auto p = StoreTestPeer::ReadPayload(*s, id);
    ASSERT_TRUE(p.ok()) << id << ": " << p.error().message();
    EXPECT_EQ(*p, PayloadFor(id, static_cast<size_t>(size))) << id;
    const Entry* e = StoreTestPeer::Item(*s, id);
    // Once the record is in the journal the entry stops being embedded: its payload is found
    // through `ref`, which names the segment and the place of the sealed bytes.
    EXPECT_FALSE(e->embedded);
    EXPECT_EQ(e->ref.segment, 1u);
    // Sealing adds 28 bytes whatever the size, so the empty payload of item 2 still takes 28 bytes
    // on disk.
    EXPECT_EQ(e->ref.length, size + 28);
  }
  // The next record continues the sequence in the same segment.
  const int64_t tail = StoreTestPeer::Tail(*s);
  ASSERT_TRUE(CommitItem(*s, 4, 10).ok());
  EXPECT_EQ(StoreTestPeer::Sequence(*s), 4u);
  EXPECT_GT(StoreTestPeer::Tail(*s), tail);
  EXPECT_EQ(StoreTestPeer::Active(*s), 1u);
}

// The item ID and flow ID are authenticated with the payload, so sealed bytes can't be read as
// another item's even though the key is the same.
TEST(JournalTest, PayloadIsBoundToItemAndFlow) {
  TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(CommitItem(*s, 1, 50, "flow-a").ok());
  EXPECT_TRUE(StoreTestPeer::ReadPayloadAs(*s, 1, 1, "flow-a").ok());
  // Each pair differs from the sealed one in a single part. "flow-a2" begins with the right flow
  // ID, which shows that the whole string counts and not just a prefix.
  for (auto [id, flow] : {std::pair<int64_t, const char*>{2, "flow-a"},
                          {1, "flow-b"},
                          {1, "flow-a2"}}) {
    auto p = StoreTestPeer::ReadPayloadAs(*s, 1, id, flow);
    ASSERT_FALSE(p.ok());
    EXPECT_THAT(p.error().message(), StartsWith("队列载荷校验失败："));
    // The error has its own text but still matches the sentinel underneath, so callers can test
    // for the cause without parsing the message.
    EXPECT_TRUE(base::Is(p.error(), ErrAuthFailed));
  }
}

// Every complete record whose bytes changed refuses the start, naming the
// segment and the cause; nothing is skipped.
TEST(JournalTest, ChangedByteRefusesOpen) {
  // Offsets follow the record layout: header 0 to 23, metadata length 24 to 27, sealed metadata
  // from 28, then the payload blocks and a 4-byte trailer. Byte 25 is the second byte of the
  // metadata length, so flipping its lowest bit changes that length by 256.
  struct Case {
    const char* label;
    // Byte position from the start of the second record; negative counts
    // from the end of the file.
    int64_t at;
    const char* want;
  } cases[] = {
      {"magic", 0, "日志 1 校验失败：日志头校验失败"},
      {"length", 5, "日志 1 校验失败：日志头校验失败"},
      {"header check", 21, "日志 1 校验失败：日志头校验失败"},
      {"metadata length", 25, "日志 1 校验失败：日志元数据长度无效"},
      {"sealed metadata", 40,
       "日志 1 校验失败：cipher: message authentication failed"},
      {"payload", -10, "日志 1 校验失败：日志内容校验失败"},
      {"trailer", -2, "日志 1 校验失败：日志内容校验失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    int64_t second = 0;
    {
      auto s = MustOpen(tmp.path());
      ASSERT_TRUE(CommitItem(*s, 1, 40).ok());
      // The tail after the first commit is where the second record starts. Damaging the last
      // record matters: it is complete, so it must be refused and not cut away as a torn tail.
      second = StoreTestPeer::Tail(*s);
      ASSERT_TRUE(CommitItem(*s, 2, 40).ok());
      // The checkpoint that Close writes stays in place here. Records it covers are skipped when
      // applying but still verified, so the damage is found all the same.
      ASSERT_TRUE(s->Close().ok());
    }
    std::string bytes = ReadAll(Segment(tmp, 1));
    size_t pos = c.at >= 0 ? static_cast<size_t>(second + c.at)
                           : bytes.size() - static_cast<size_t>(-c.at);
    // XOR with 1 flips one bit, so the byte is sure to differ from what was there, whatever its
    // value.
    bytes[pos] = static_cast<char>(bytes[pos] ^ 0x01);
    WriteAll(Segment(tmp, 1), bytes);
    auto s = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    // The refused start released the lock and left the file as it was.
    EXPECT_EQ(ReadAll(Segment(tmp, 1)), bytes);
  }
}

// Fields that pass the header check but break a rule: rebuilt headers with a
// correct check value.
TEST(JournalTest, BadHeaderFieldsRefuseOpen) {
  // Lengths are tried at both ends: 7 is one less than the 4-byte metadata length plus the 4-byte
  // trailer, and 2^62 + 1 is one past the upper bound. The value with all bits set would be -1 if
  // read as signed.
  struct Case {
    const char* label;
    uint64_t length;
    uint64_t sequence;
    const char* want;
  } cases[] = {
      {"length below 8", 7, 1, "日志 1 校验失败：日志头长度或序号无效"},
      {"length above 2^62", (uint64_t{1} << 62) + 1, 1,
       "日志 1 校验失败：日志头长度或序号无效"},
      {"sequence 0", 100, 0, "日志 1 校验失败：日志头长度或序号无效"},
      {"negative length", ~uint64_t{0}, 1,
       "日志 1 校验失败：日志头长度或序号无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    { ASSERT_TRUE(MustOpen(tmp.path())->Close().ok()); }
    std::string h = "QVQ1";
    h.resize(24);
    for (int i = 0; i < 8; ++i)
      h[4 + i] = static_cast<char>(c.length >> (8 * i));
    for (int i = 0; i < 8; ++i)
      h[12 + i] = static_cast<char>(c.sequence >> (8 * i));
    // The check value covers the 20 bytes before it. With a correct one the header check passes,
    // and the start gets as far as the range checks on length and sequence.
    uint32_t crc = base::crc32c::Value(h.data(), 20);
    for (int i = 0; i < 4; ++i) h[20 + i] = static_cast<char>(crc >> (8 * i));
    // The filler makes the file 224 bytes long, so the record of length 100 would fit (24 + 100 =
    // 124). The huge lengths run past the end of the file, yet must be refused as invalid rather
    // than cut as a torn frame.
    WriteAll(Segment(tmp, 1), h + std::string(200, 'x'));
    auto s = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(JournalTest, TornLastRecordIsCutAndStartSucceeds) {
  // The three sizes stop in different places: inside the 24-byte header, exactly after it, and
  // inside the body. In each case the frame can't be complete, so the cut goes back to the frame's
  // start.
  struct Case {
    const char* label;
    size_t keep;  // bytes of the torn record left on disk
  } cases[] = {
      {"partial header", 10}, {"header only", 24}, {"most of the record", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    int64_t good = 0;
    {
      auto s = MustOpen(tmp.path());
      ASSERT_TRUE(CommitItem(*s, 1, 40).ok());
      good = StoreTestPeer::Tail(*s);
      ASSERT_TRUE(CommitItem(*s, 2, 40).ok());
      ASSERT_TRUE(s->Close().ok());
    }
    // The checkpoint covers both records; left in place it would bring back item 2, whose record
    // is about to be torn.
    RemoveCheckpoint(tmp);
    fs::resize_file(Segment(tmp, 1), static_cast<uintmax_t>(good) + c.keep);
    auto s = MustOpen(tmp.path());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(fs::file_size(Segment(tmp, 1)), static_cast<uintmax_t>(good));
    // The sequence falls back with the cut, so the next commit is record 2 again and leaves no
    // gap.
    EXPECT_EQ(StoreTestPeer::Sequence(*s), 1u);
    EXPECT_NE(StoreTestPeer::Item(*s, 1), nullptr);
    EXPECT_EQ(StoreTestPeer::Item(*s, 2), nullptr);
    // The next record takes the place of the torn one.
    ASSERT_TRUE(CommitItem(*s, 2, 40).ok());
    ASSERT_TRUE(s->Close().ok());
    // A second start succeeds only if the new record begins exactly where the torn one was cut;
    // bytes left between them would fail the header check.
    auto again = MustOpen(tmp.path());
    EXPECT_EQ(StoreTestPeer::Sequence(*again), 2u);
  }
}

// A power cut can leave the end of the last segment zero-filled: the file
// grew but the bytes never reached it. That tail is cut like a torn frame
// (and logged); zeros anywhere else, or a tail that is not all zeros, are
// refused as before.
TEST(JournalTest, ZeroFilledTailOfTheLastSegmentIsCut) {
  // A frame starts with the magic, so a run of zeros from a frame's start can't be a record. Ten
  // zeros are shorter than a header and count as an ordinary torn frame, cut without a log line;
  // from 24 on it is the zero-filled case. One nonzero byte in the tail is enough for a refusal.
  struct Case {
    const char* label;
    uint64_t segment;  // the segment the bytes are appended to
    std::string tail;
    const char* want;  // nullptr: the start succeeds with the tail cut
    bool logged;
  } cases[] = {
      {"zeros after the last record", 2, std::string(4096, '\0'), nullptr,
       true},
      {"a whole header of zeros", 2, std::string(24, '\0'), nullptr, true},
      {"fewer zeros than a header", 2, std::string(10, '\0'), nullptr, false},
      {"zeros then one other byte", 2, std::string(4095, '\0') + "\x01",
       "日志 2 校验失败：日志头校验失败", false},
      {"other bytes", 2, std::string(30, 'x'),
       "日志 2 校验失败：日志头校验失败", false},
      {"zeros in a sealed segment", 1, std::string(4096, '\0'),
       "日志 1 校验失败：日志头校验失败", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    Options opts;
    opts.segment_bytes = 300;  // one record per segment
    {
      auto s = MustOpen(tmp.path(), opts);
      ASSERT_TRUE(CommitItem(*s, 1, 100).ok());
      ASSERT_TRUE(CommitItem(*s, 2, 100).ok());
      ASSERT_TRUE(s->Close().ok());
    }
    const std::string path = Segment(tmp, c.segment);
    const std::string good = ReadAll(path);
    WriteAll(path, good + c.tail);
    // `lines` and `logger` are declared before the store because they must outlive it: the journal
    // keeps a pointer to the logger, and the logger's callback writes into `lines`.
    std::vector<std::string> lines;
    base::Logger logger(base::LogLevel::kInfo, [&](std::string_view line) {
      lines.emplace_back(line);
    });
    opts.logger = &logger;
    // Opened directly rather than with `MustOpen`, since half of the cases expect a refusal.
    auto s = Store::Open(tmp.path(), kMax, opts);
    if (c.want != nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
      // A refused start must leave the segment as it found it, appended bytes included.
      EXPECT_EQ(ReadAll(path), good + c.tail);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The cut ends exactly at the last good record: the file is byte for byte what it was before
    // the tail was added.
    EXPECT_EQ(ReadAll(path), good);
    EXPECT_EQ(StoreTestPeer::Sequence(**s), 2u);
    EXPECT_EQ(StoreTestPeer::ReadPayload(**s, 2).value(), PayloadFor(2, 100));
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
      EXPECT_THAT(lines[0],
                  HasSubstr("msg=\"journal tail of zero bytes cut\""));
      EXPECT_THAT(lines[0], HasSubstr("segment=" + path));
      EXPECT_THAT(lines[0], HasSubstr(fmt::format("bytes={}", c.tail.size())));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The next record takes the place of the tail.
    ASSERT_TRUE(CommitItem(**s, 3, 10).ok());
    ASSERT_TRUE((*s)->Close().ok());
    // Opened after Close has released the directory lock. Sequence 3 shows that the new record was
    // written directly after record 2, where the zeros had been.
    EXPECT_EQ(StoreTestPeer::Sequence(*MustOpen(tmp.path(), opts)), 3u);
  }
}

// Records built by hand with the store's key, each breaking one rule that
// the writer never breaks.
class CraftedRecordTest : public ::testing::Test {
 protected:
  // Opening and closing a store once creates the directories and the key. The crafted records are
  // then sealed with that same key, so they fail only on the rule each one breaks.
  void SetUp() override {
    { ASSERT_TRUE(MustOpen(tmp_.path())->Close().ok()); }
    aead_ = std::make_unique<Aead>(ReadAll(tmp_.Join("master.key")));
  }

  // One record: header, M, sealed `json`, the payload blocks as given
  // (length prefix and bytes), `extra` bytes, and a correct trailer.
  std::string Record(uint64_t seq, std::string_view json,
                     const std::vector<std::string>& blocks,
                     std::string_view extra = {}) {
    // The order of steps matters: the header is finished first because its first 20 bytes are
    // authenticated with the sealed metadata, and the trailer comes last because it covers the
    // rest. `Record(1, "{}", {})` has length 4 + 30 + 0 + 4 = 38 and takes 62 bytes in all.
    std::string header = "QVQ1";
    header.resize(24);
    std::string body;
    body.resize(4);
    std::string sealed;
    std::string after;
    for (const std::string& b : blocks) {
      std::string len(4, '\0');
      for (int i = 0; i < 4; ++i)
        len[i] = static_cast<char>(b.size() >> (8 * i));
      after += len + b;
    }
    // `extra` is counted in the length below, so it lies inside the record and in front of the
    // trailer; it doesn't look like the start of a next frame.
    after += extra;
    // The sealed size is worked out in advance as the JSON plus 28, since sealing needs the
    // finished header and the header needs this length.
    uint64_t length = 4 + (json.size() + 28) + after.size() + 4;
    for (int i = 0; i < 8; ++i)
      header[4 + i] = static_cast<char>(length >> (8 * i));
    for (int i = 0; i < 8; ++i)
      header[12 + i] = static_cast<char>(seq >> (8 * i));
    uint32_t hcrc = base::crc32c::Value(header.data(), 20);
    for (int i = 0; i < 4; ++i)
      header[20 + i] = static_cast<char>(hcrc >> (8 * i));
    // Binds the metadata to this length and sequence: moved under another header, it would no
    // longer open.
    sealed = aead_->Encrypt(json, std::string_view(header.data(), 20)).value();
    for (int i = 0; i < 4; ++i)
      body[i] = static_cast<char>(sealed.size() >> (8 * i));
    body += sealed + after;
    // The trailer covers the first 20 header bytes and the body, but skips the header's own check
    // value at 20 to 23.
    uint32_t crc =
        base::crc32c::Extend(base::crc32c::Value(header.data(), 20), body);
    std::string trailer(4, '\0');
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>(crc >> (8 * i));
    return header + body + trailer;
  }

  // Replaces segment 1 and starts a store on it. The checkpoint goes first, so that replay begins
  // at sequence 1 and doesn't depend on what an earlier case left. The store is gone when this
  // returns, which frees the lock for the next case.
  std::string OpenError(std::string_view segment_bytes) {
    RemoveCheckpoint(tmp_);
    WriteAll(Segment(tmp_, 1), segment_bytes);
    auto s = Store::Open(tmp_.path(), kMax);
    return s.ok() ? "opened" : s.error().message();
  }

  // Gives an embedded entry whose sealed length is `size` + 28. Doubled braces are how the format
  // string writes a literal brace.
  static std::string EntryJson(int64_t size) {
    return fmt::format(
        "{{\"entries\":[{{\"item\":{{\"id\":1,\"flow_id\":\"f\"}},"
        "\"next_at\":0,\"ref\":{{\"segment\":0,\"offset\":0,\"size\":{},"
        "\"length\":{}}},\"embedded\":true}}]}}",
        size, size + 28);
  }

  TempDir tmp_;
  std::unique_ptr<Aead> aead_;
};

TEST_F(CraftedRecordTest, EachRuleRefusesTheStart) {
  // These 38 bytes were never sealed, yet the well-formed record opens: a start checks a payload's
  // length and checksum and leaves opening it to the read.
  const std::string block(38, 'p');  // a sealed payload of size 10
  // `EntryJson(11)` declares 39 sealed bytes against a block of 38. Both boundary cases have the
  // right lengths in the metadata, but the blocks end before or after the point where the trailer
  // must begin.
  struct Case {
    const char* label;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"well formed", Record(1, EntryJson(10), {block}), "opened"},
      {"payload length not size + 28", Record(1, EntryJson(11), {block}),
       "日志 1 校验失败：日志载荷长度无效"},
      {"missing payload block", Record(1, EntryJson(10), {}),
       "日志 1 校验失败：日志事务边界无效"},
      {"bytes before the trailer", Record(1, EntryJson(10), {block}, "xyz"),
       "日志 1 校验失败：日志事务边界无效"},
      {"sequence gap", Record(1, "{}", {}) + Record(3, "{}", {}),
       "日志 1 校验失败：日志事务序号不连续"},
      {"first record not 1", Record(2, "{}", {}),
       "日志 1 校验失败：日志事务序号不连续"},
      {"metadata not JSON", Record(1, "not json", {}), nullptr},
      {"metadata of the wrong shape", Record(1, "{\"delete\":{}}", {}),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string got = OpenError(c.bytes);
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want);
    } else {
      // Only the prefix is compared, because the rest of the message is the JSON decoder's own
      // wording.
      EXPECT_THAT(got, StartsWith("日志 1 校验失败：json"));
    }
  }
}

TEST(JournalTest, SegmentsRotateAndSealedSegmentsMustBeWhole) {
  TempDir tmp;
  Options opts;
  opts.segment_bytes = 400;
  {
    auto s = MustOpen(tmp.path(), opts);
    // Each record is a bit over 250 bytes: one record per segment.
    ASSERT_TRUE(CommitItem(*s, 1, 60).ok());
    EXPECT_EQ(StoreTestPeer::Active(*s), 1u);
    ASSERT_TRUE(CommitItem(*s, 2, 60).ok());
    EXPECT_EQ(StoreTestPeer::Active(*s), 2u);
    // Larger than a whole segment: goes whole into a fresh one.
    ASSERT_TRUE(CommitItem(*s, 3, 1000).ok());
    // The record doesn't fit in 400 bytes anywhere, but an empty segment accepts a frame of any
    // size, so it isn't split or refused.
    EXPECT_EQ(StoreTestPeer::Active(*s), 3u);
    EXPECT_GT(fs::file_size(Segment(tmp, 3)), 400u);
    ASSERT_TRUE(CommitItem(*s, 4, 10).ok());
    EXPECT_EQ(StoreTestPeer::Active(*s), 4u);
    ASSERT_TRUE(s->Close().ok());
  }
  {
    auto s = MustOpen(tmp.path(), opts);
    EXPECT_EQ(StoreTestPeer::Sequence(*s), 4u);
    for (int64_t id = 1; id <= 4; ++id) {
      auto p = StoreTestPeer::ReadPayload(*s, id);
      ASSERT_TRUE(p.ok()) << p.error().message();
      // With one record in each segment the item ID equals the segment number, which makes the
      // expected ref easy to state.
      EXPECT_EQ(StoreTestPeer::Item(*s, id)->ref.segment,
                static_cast<uint64_t>(id));
    }
    ASSERT_TRUE(s->Close().ok());
  }
  // A sealed segment cut short refuses the start.
  fs::resize_file(Segment(tmp, 2), fs::file_size(Segment(tmp, 2)) - 1);
  auto s = Store::Open(tmp.path(), kMax, opts);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "日志 2 校验失败：已封存日志被截断");

  // A crash just after a rotation leaves an empty last segment: it becomes
  // the active one.
  TempDir tmp2;
  {
    auto s2 = MustOpen(tmp2.path(), opts);
    ASSERT_TRUE(CommitItem(*s2, 1, 60).ok());
    ASSERT_TRUE(s2->Close().ok());
  }
  WriteAll(Segment(tmp2, 2), "");
  auto s2 = MustOpen(tmp2.path(), opts);
  // The number is taken from the last file even though it holds no record; the tail of 0 puts the
  // next frame at its start.
  EXPECT_EQ(StoreTestPeer::Active(*s2), 2u);
  EXPECT_EQ(StoreTestPeer::Tail(*s2), 0);
}

TEST(JournalTest, MissingSequenceRefusesOpen) {
  TempDir tmp;
  Options opts;
  opts.segment_bytes = 400;
  {
    auto s = MustOpen(tmp.path(), opts);
    ASSERT_TRUE(CommitItem(*s, 1, 60).ok());
    ASSERT_TRUE(CommitItem(*s, 2, 60).ok());
    ASSERT_TRUE(s->Close().ok());
  }
  // Without the checkpoint nothing accounts for record 1, so replay expects sequence 1 and finds 2
  // at the start of segment 2.
  RemoveCheckpoint(tmp);
  fs::remove(Segment(tmp, 1));
  auto s = Store::Open(tmp.path(), kMax, opts);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "日志 2 校验失败：日志事务序号不连续");
}

// A name ending in `.wal` must have a valid segment number before it: zero, an empty number,
// letters, a sign and a value too large for uint64_t are refused. Passing over such a file could
// hide lost records.
TEST(JournalTest, SegmentNamesAreChecked) {
  for (const char* name :
       {"0.wal", "x1.wal", ".wal", "-1.wal", "99999999999999999999999.wal"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    { ASSERT_TRUE(MustOpen(tmp.path())->Close().ok()); }
    WriteAll(tmp.Join(std::string("native/") + name), "");
    auto s = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "原生日志文件名无效");
  }
  // Other names are not the journal's.
  TempDir tmp;
  { ASSERT_TRUE(MustOpen(tmp.path())->Close().ok()); }
  // Files with other endings are ignored whatever they contain, so a leftover temporary checkpoint
  // doesn't block a start.
  WriteAll(tmp.Join("native/checkpoint.tmp"), "junk");
  WriteAll(tmp.Join("native/notes.txt"), "junk");
  EXPECT_NE(MustOpen(tmp.path()), nullptr);
}

TEST(JournalTest, MasterKeyRules) {
  {
    TempDir tmp;
    std::string key;
    {
      auto s = MustOpen(tmp.path());
      key = ReadAll(tmp.Join("master.key"));
    }
    // The same key is used again.
    { auto s = MustOpen(tmp.path()); }
    EXPECT_EQ(ReadAll(tmp.Join("master.key")), key);
  }
  // One byte short, one byte long, and empty. An unusable key file is reported and not replaced by
  // a new key.
  for (size_t size : {31, 33, 0}) {
    SCOPED_TRACE(size);
    TempDir tmp;
    { auto s = MustOpen(tmp.path()); }
    WriteAll(tmp.Join("master.key"), std::string(size, 'k'));
    auto s = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "master.key 必须为 32 字节");
  }
  {
    TempDir tmp;
    { auto s = MustOpen(tmp.path()); }
    // With data present a missing key is an error: creating a new one would let the store start
    // while its existing records could no longer be opened.
    fs::remove(tmp.Join("master.key"));
    auto s = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "持久数据已存在但 master.key 缺失，请恢复原密钥");
  }
  {
    // Another key cannot open the journal.
    TempDir tmp;
    {
      auto s = MustOpen(tmp.path());
      ASSERT_TRUE(CommitItem(*s, 1, 5).ok());
    }
    // The checkpoint is sealed with the same key and is read before the segments, so it has to go
    // for the journal's own error to show. Checksums need no key and still pass; the first thing
    // to fail is opening the metadata.
    RemoveCheckpoint(tmp);
    WriteAll(tmp.Join("master.key"), std::string(32, 'k'));
    auto s = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "日志 1 校验失败：cipher: message authentication failed");
  }
}

// The lock also works between two stores in one process. Close releases it, so `third` opens while
// the closed `first` object still exists.
TEST(JournalTest, DirectoryLockKeepsSecondOpenOut) {
  TempDir tmp;
  auto first = MustOpen(tmp.path());
  auto second = Store::Open(tmp.path(), kMax);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message(),
              StartsWith("数据目录已被其他进程使用："));
  ASSERT_TRUE(first->Close().ok());
  auto third = Store::Open(tmp.path(), kMax);
  EXPECT_TRUE(third.ok());
}

TEST(JournalTest, QueueLimitMustBePositive) {
  TempDir tmp;
  for (int64_t limit : {int64_t{0}, int64_t{-5}}) {
    auto s = Store::Open(tmp.path(), limit);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "全局队列容量必须大于零");
  }
  // The limit is checked before anything is created: no lock file appeared. One byte is the
  // smallest limit accepted.
  EXPECT_FALSE(fs::exists(tmp.Join("store.lock")));
  auto s = Store::Open(tmp.path(), 1);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->MaxBytes(), 1);
}

TEST(JournalTest, RecordLimits) {
  // Metadata: exactly at the limit is written, one byte more is refused.
  Transaction at_limit = SettingTx("k", std::string(150, 'a'));
  // The key grows by one character, which adds exactly one byte of JSON. Growing the value from
  // 150 to 151 bytes would add four, because of base64.
  Transaction over = SettingTx("kk", std::string(150, 'a'));
  const int64_t limit =
      static_cast<int64_t>(EncodeTransaction(at_limit).value().size());
  ASSERT_EQ(EncodeTransaction(over).value().size(),
            static_cast<size_t>(limit) + 1);
  TempDir tmp;
  Options opts;
  // The limit is measured on the plain JSON, before sealing. The refusals below name 64MiB and
  // 1GiB although the limits set here are far smaller: that part of the text is fixed.
  opts.max_metadata_bytes = limit;
  opts.max_sealed_payload_bytes = 128;
  {
    // The metadata half uses a directory and store of its own, because a refused commit leaves the
    // store in a failed state and would spoil the payload half.
    TempDir t2;
    auto s2 = MustOpen(t2.path(), opts);
    EXPECT_TRUE(StoreTestPeer::Commit(*s2, {}, at_limit).ok());
    base::Error err = StoreTestPeer::Commit(*s2, {}, over);
    EXPECT_EQ(err.message(), "原生日志写入失败：持久事务元数据超过 64MiB");
  }

  // Payload: 128 - 28 bytes is written, one more is refused.
  auto s = MustOpen(tmp.path(), opts);
  ASSERT_TRUE(CommitItem(*s, 1, 100).ok());
  // 101 + 28 = 129 sealed bytes, one over the limit of 128.
  base::Error err = CommitItem(*s, 2, 101);
  EXPECT_EQ(err.message(), "原生日志写入失败：单个队列载荷超过 1GiB");
  // The refusal is sticky like any failed write; Close reports it.
  EXPECT_EQ(s->Close().message(), err.message());
  // The written ones replay under the same limits.
  auto again = MustOpen(tmp.path(), opts);
  // The refused record left nothing behind that would stop the start, and its item is absent.
  EXPECT_EQ(StoreTestPeer::ItemCount(*again), 1u);
}

TEST(JournalTest, PayloadsMustMatchEmbeddedEntries) {
  // The transaction below needs exactly two payloads, of 3 and 2 bytes. The cases give one too
  // few, one too many, and a second one of 1 byte instead of 2.
  struct Case {
    const char* label;
    std::vector<std::string> payloads;
  } cases[] = {
      {"missing", {"abc"}},
      {"extra", {"abc", "de", "x"}},
      {"wrong size", {"abc", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    auto s = MustOpen(tmp.path());
    Transaction tx;
    tx.entries.push_back(EmbeddedEntry(1, "f", 3));
    Entry plain = EmbeddedEntry(5, "f", 9);
    // An entry that isn't embedded takes no payload. It sits between the two embedded ones, so
    // payloads must be matched against embedded entries and not against positions in `entries`.
    plain.embedded = false;
    tx.entries.push_back(plain);
    tx.entries.push_back(EmbeddedEntry(2, "f", 2));
    base::Error err = StoreTestPeer::Commit(*s, c.payloads, tx);
    EXPECT_EQ(err.message(), "原生日志写入失败：持久事务载荷不匹配");
    // A refused commit isn't applied in memory either, not even the entry whose payload did match.
    EXPECT_EQ(StoreTestPeer::ItemCount(*s), 0u);
  }
}

TEST(JournalTest, CheckpointIsAppliedAndCoveredRecordsAreNotReplayed) {
  TempDir tmp;
  {
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, SettingTx("a", "1")).ok());
    ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, SettingTx("b", "2")).ok());
    ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, SettingTx("c", "3")).ok());
    ASSERT_TRUE(s->Close().ok());
  }
  {
    // A checkpoint covering the first two records, whose state differs from
    // what they hold, shows which of them were applied. It replaces the one
    // Close wrote.
    Snapshot snap;
    snap.sequence = 2;
    snap.state.settings["from-checkpoint"] = "yes";
    snap.state.queue_sequence = 40;
    // The store is closed here, so the checkpoint is sealed directly with the key read from the
    // directory.
    Aead aead(ReadAll(tmp.Join("master.key")));
    auto sealed = aead.Encrypt(EncodeSnapshot(snap).value(), {});
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(base::AtomicFile(base::Env::Default(),
                                 tmp.Join("native/checkpoint"), *sealed)
                    .ok());
  }
  {
    // Records 1 and 2 are covered and skipped, so their settings are absent; record 3 is applied
    // on top of the checkpoint. It holds no item, so the queue sequence stays at the checkpoint's
    // 40.
    auto s = MustOpen(tmp.path());
    const auto& settings = StoreTestPeer::Settings(*s);
    EXPECT_EQ(settings.count("a"), 0u);
    EXPECT_EQ(settings.count("b"), 0u);
    EXPECT_EQ(settings.at("c"), "3");
    EXPECT_EQ(settings.at("from-checkpoint"), "yes");
    EXPECT_EQ(StoreTestPeer::Sequence(*s), 3u);
    EXPECT_EQ(StoreTestPeer::QueueSequence(*s), 40);
    ASSERT_TRUE(s->Close().ok());
  }
  // Sealed cases get past decryption and fail on their content; raw ones fail before that. The
  // 38-byte text is long enough to hold a nonce and tag, so it fails authentication, while 5 bytes
  // are refused for their length.
  struct Case {
    const char* label;
    std::string content;  // sealed with the store's key unless raw
    bool raw;
    const char* want_prefix;
  } cases[] = {
      {"format 2", "{\"format\":2,\"sequence\":0,\"state\":{}}", false,
       "不支持的原生存储版本"},
      {"not JSON", "{", false, "检查点校验失败："},
      {"not sealed", "plain text that is long enough to open", true,
       "检查点校验失败：cipher: message authentication failed"},
      {"too short", "short", true, "检查点校验失败：损坏的加密存储记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string content = c.content;
    if (!c.raw) {
      // The previous case left a bad checkpoint, which would refuse this start. The store opened
      // here only seals the content, and it is destroyed at the end of the block, before the
      // checkpoint file is overwritten.
      fs::remove(tmp.Join("native/checkpoint"));
      auto s = MustOpen(tmp.path());
      content = StoreTestPeer::Seal(*s, c.content).value();
    }
    WriteAll(tmp.Join("native/checkpoint"), content);
    auto s = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith(c.want_prefix));
  }
}

TEST(JournalTest, CheckpointReferencesMustBeInsideSegments) {
  // The ref's fields are segment, offset, size and sealed length. An offset below 24 would lie
  // inside a segment's first record header, and a length below 28 can't hold even an empty sealed
  // payload. The last case has consistent sizes but runs past the segment's end.
  struct Case {
    const char* label;
    PayloadRef ref;
    const char* want;
  } cases[] = {
      {"missing segment", {7, 24, 1, 29}, "检查点引用的载荷文件缺失"},
      {"offset in header", {1, 23, 1, 29}, "检查点载荷引用越界"},
      {"too short", {1, 24, 0, 27}, "检查点载荷引用越界"},
      {"past the end", {1, 24, 100000, 100028}, "检查点载荷引用越界"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(CommitItem(*s, 1, 40).ok());
    Snapshot snap;
    snap.sequence = 1;
    Entry e = EmbeddedEntry(1, "f", 1);
    // A checkpoint has no payload blocks of its own, so its entries must point into a segment
    // through `ref`.
    e.embedded = false;
    e.ref = c.ref;
    snap.state.entries.push_back(e);
    // Sealed while the store is still open, but written only after Close, because Close writes its
    // own checkpoint and would replace this one.
    auto sealed = StoreTestPeer::Seal(*s, EncodeSnapshot(snap).value());
    ASSERT_TRUE(s->Close().ok());
    WriteAll(tmp.Join("native/checkpoint"), *sealed);
    auto again = Store::Open(tmp.path(), kMax);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), c.want);
  }
}

TEST(JournalTest, SealedRecordsOpenOnlyAsTheyWereSealed) {
  TempDir tmp;
  auto s = MustOpen(tmp.path());
  model::Destination d;
  d.id = "d1";
  d.name = "gateway";
  d.token = "secret";
  auto blob = StoreTestPeer::SealValue(*s, d);
  ASSERT_TRUE(blob.ok());
  // The token must not be readable in the sealed bytes.
  EXPECT_EQ(blob->find("secret"), std::string::npos);
  auto json = model::MarshalJson(d);
  EXPECT_EQ(blob->size(), json->size() + 28);
  model::Destination back;
  ASSERT_TRUE(StoreTestPeer::OpenValue(*s, *blob, &back).ok());
  EXPECT_EQ(back, d);
  // Two seals of the same value differ (fresh nonce each time).
  EXPECT_NE(*StoreTestPeer::SealValue(*s, d), *blob);

  std::string changed = *blob;
  changed[20] ^= 1;
  base::Error err = StoreTestPeer::OpenValue(*s, changed, &back);
  EXPECT_TRUE(base::Is(err, ErrAuthFailed));
  // 27 bytes is one less than the sealing overhead, so the blob is refused as damaged before
  // authentication is tried.
  err = StoreTestPeer::OpenValue(*s, blob->substr(0, 27), &back);
  EXPECT_EQ(err.message(), "损坏的加密存储记录");
  // Not JSON of the record inside: the decoding error comes back.
  auto not_record = StoreTestPeer::Seal(*s, "[1]");
  EXPECT_FALSE(StoreTestPeer::OpenValue(*s, *not_record, &back).ok());
}

// --- The journal on its own, without a store ---

// A segment of a journal kept directly in `dir`.
std::string Wal(const TempDir& dir, uint64_t n) {
  // The journal is given this directory itself, so there is no `native/` part as in `Segment`.
  return dir.Join(fmt::format("{:020d}.wal", n));
}

class JournalFileTest : public ::testing::Test {
 protected:
  // The journal keeps a reference to `aead_`; that is a fixture member and outlives the journals a
  // test creates. The default size of 1 MiB keeps small tests in one segment.
  std::unique_ptr<Journal> NewJournal(int64_t segment_bytes = 1 << 20,
                                      const TempDir* dir = nullptr) {
    Journal::Options options;
    options.env = base::Env::Default();
    options.dir = (dir != nullptr ? dir : &tmp_)->path();
    options.segment_bytes = segment_bytes;
    return std::make_unique<Journal>(options, aead_);
  }

  // Replays the directory into a fresh journal, collecting what it hands
  // out after `from`.
  std::unique_ptr<Journal> Recovered(std::vector<Transaction>* out,
                                     uint64_t from = 0,
                                     int64_t segment_bytes = 1 << 20) {
    auto j = NewJournal(segment_bytes);
    // Must come before `Recover`, which compares each record's sequence with it to decide between
    // skipping and applying.
    j->set_sequence(from);
    base::Error err =
        j->Recover([&](Transaction&& tx) { out->push_back(std::move(tx)); });
    EXPECT_TRUE(err.ok()) << err.message();
    return j;
  }

  // `payload` is a named local because the view only points at it and it must last through the
  // call. The filled-in refs are lost with `tx`, so tests that read the payload back call `Append`
  // themselves.
  static base::Error AppendItem(Journal& j, int64_t id, size_t size) {
    Transaction tx;
    tx.entries.push_back(EmbeddedEntry(id, "f", size));
    const std::string payload = PayloadFor(id, size);
    const std::string_view views[] = {payload};
    return j.Append(views, tx);
  }

  TempDir tmp_;
  Aead aead_{std::string(32, 'j')};
};

TEST_F(JournalFileTest, AppendedRecordsReplayInOrderAcrossSegments) {
  std::vector<PayloadRef> refs;
  {
    auto j = NewJournal(/*segment_bytes=*/300);
    // An empty directory is a valid start: nothing is handed out and no segment is created. The
    // first `Append` creates segment 1.
    ASSERT_TRUE(j->Recover([](Transaction&&) { FAIL(); }).ok());
    EXPECT_TRUE(j->Segments().empty());
    for (int64_t id = 1; id <= 3; ++id) {
      Transaction tx;
      tx.entries.push_back(EmbeddedEntry(id, "f", 100));
      const std::string payload = PayloadFor(id, 100);
      const std::string_view views[] = {payload};
      ASSERT_TRUE(j->Append(views, tx).ok());
      EXPECT_EQ(j->sequence(), static_cast<uint64_t>(id));
      // `Append` filled in the ref; it is kept to compare with what replay works out later.
      refs.push_back(tx.entries[0].ref);
      EXPECT_EQ(j->ReadPayload(tx.entries[0]).value(), payload);
    }
    // One record per segment of 300 bytes.
    EXPECT_EQ(j->Segments(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(j->Check().ok());
    ASSERT_TRUE(j->Close().ok());
  }
  std::vector<Transaction> replayed;
  auto j = Recovered(&replayed, 0, 300);
  ASSERT_EQ(replayed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Entry& e = replayed[i].entries.at(0);
    // Replay must arrive at the same segment, offset and lengths that `Append` reported, or
    // payload reads would break after a restart.
    EXPECT_EQ(e.ref, refs[i]);
    EXPECT_EQ(e.ref.segment, i + 1);
    EXPECT_EQ(j->ReadPayload(e).value(),
              PayloadFor(static_cast<int64_t>(i) + 1, 100));
  }
  EXPECT_EQ(j->sequence(), 3u);
  EXPECT_EQ(j->active(), 3u);
  EXPECT_TRUE(j->Check().ok());

  // From a checkpoint at 2, only the third record is handed out.
  replayed.clear();
  ASSERT_TRUE(j->Close().ok());
  // Segments 1 and 2 are still read and verified; their records just aren't passed to the
  // callback.
  auto k = Recovered(&replayed, 2, 300);
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].entries.at(0).item.id, 3);
}

TEST_F(JournalFileTest, OnlyTheLastSegmentMayEndTorn) {
  struct Case {
    const char* label;
    uint64_t cut_segment;
    const char* want;  // nullptr: the start succeeds with the tail cut
  } cases[] = {
      {"last segment", 2, nullptr},
      {"sealed segment", 1, "日志 1 校验失败：已封存日志被截断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    int64_t first_end = 0;
    {
      auto j = NewJournal(300, &dir);
      ASSERT_TRUE(j->Recover([](Transaction&&) {}).ok());
      ASSERT_TRUE(AppendItem(*j, 1, 100).ok());
      first_end = j->tail();
      ASSERT_TRUE(AppendItem(*j, 2, 100).ok());
      ASSERT_TRUE(j->Close().ok());
    }
    const std::string path = Wal(dir, c.cut_segment);
    // Three bytes are cut from the 4-byte trailer, so the frame is incomplete although its payload
    // is still there.
    fs::resize_file(path, fs::file_size(path) - 3);
    auto j = NewJournal(300, &dir);
    base::Error err = j->Recover([](Transaction&&) {});
    if (c.want != nullptr) {
      EXPECT_EQ(err.message(), c.want);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    // The whole frame goes, not just its damaged end. It was the only one in segment 2, so the
    // file becomes empty, stays the active segment, and the sequence falls back to 1.
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(j->sequence(), 1u);
    EXPECT_EQ(j->tail(), 0);
    // Cutting the last segment must not touch the sealed one before it.
    EXPECT_EQ(first_end, static_cast<int64_t>(fs::file_size(Wal(dir, 1))));
  }
}

TEST_F(JournalFileTest, AHeldSegmentIsReadableAfterItWasDropped) {
  auto j = NewJournal(300);
  ASSERT_TRUE(j->Recover([](Transaction&&) {}).ok());
  Transaction first;
  first.entries.push_back(EmbeddedEntry(1, "f", 100));
  const std::string payload = PayloadFor(1, 100);
  const std::string_view views[] = {payload};
  ASSERT_TRUE(j->Append(views, first).ok());
  ASSERT_TRUE(AppendItem(*j, 2, 100).ok());

  // The shared pointer keeps the file open: removing the segment takes it out of the journal and
  // deletes its name, but the open file stays readable until `held` lets go.
  std::shared_ptr<base::File> held = j->Pin(1);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(j->RemoveSegment(1).ok());
  EXPECT_EQ(j->Pin(1), nullptr);
  EXPECT_FALSE(fs::exists(Wal(tmp_, 1)));
  // A reader that held it reads on, into a reused buffer.
  std::string out(7, 'x');
  ASSERT_TRUE(Journal::ReadPayload(*held, first.entries[0], aead_, &out).ok());
  EXPECT_EQ(out, payload);
  // A closed journal leaves it open too.
  ASSERT_TRUE(j->Close().ok());
  ASSERT_TRUE(Journal::ReadPayload(*held, first.entries[0], aead_, &out).ok());
  // A read that fails leaves the buffer empty.
  Entry other = first.entries[0];
  // The bytes are read correctly, but item 9 isn't the one they were sealed for, so authentication
  // fails. The buffer must not keep the previous payload, which a caller could take for this
  // one's.
  other.item.id = 9;
  base::Error err = Journal::ReadPayload(*held, other, aead_, &out);
  EXPECT_TRUE(base::Is(err, ErrAuthFailed)) << err.message();
  EXPECT_EQ(out, "");
}

TEST_F(JournalFileTest, RemovedSegmentsAndTheActiveBoundary) {
  auto j = NewJournal(300);
  ASSERT_TRUE(j->Recover([](Transaction&&) {}).ok());
  // Before the first `Append` there is no active segment, which the check reports as missing
  // rather than as an empty journal in order.
  EXPECT_TRUE(base::Is(j->Check(), ErrActiveMissing));
  Transaction first;
  first.entries.push_back(EmbeddedEntry(1, "f", 100));
  const std::string payload = PayloadFor(1, 100);
  const std::string_view views[] = {payload};
  ASSERT_TRUE(j->Append(views, first).ok());
  ASSERT_TRUE(AppendItem(*j, 2, 100).ok());
  ASSERT_TRUE(j->Check().ok());

  ASSERT_TRUE(j->RemoveSegment(1).ok());
  EXPECT_FALSE(j->HasSegment(1));
  EXPECT_FALSE(fs::exists(Wal(tmp_, 1)));
  // Unlike the static version, which is given an open file, this one looks the segment up by the
  // ref's number and reports it missing once it has been removed.
  EXPECT_TRUE(
      base::Is(j->ReadPayload(first.entries[0]).error(), ErrPayloadFile));

  // The check compares the file's size with the journal's own end, so a single byte added from
  // outside is enough to fail it.
  fs::resize_file(Wal(tmp_, 2), fs::file_size(Wal(tmp_, 2)) + 1);
  EXPECT_TRUE(base::Is(j->Check(), ErrActiveBoundary));
}

}  // namespace
}  // namespace quorvane::store
