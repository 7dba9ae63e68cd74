// The record frame on its own: what the encoder writes and refuses, and
// what the decoder makes of every cut and every changed byte of a frame.

#include "src/store/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/crc32c.h"
#include "src/store/aead.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

// AES-256 takes a key of exactly 32 bytes. Each test builds its own Aead from this one, and test
// and codec share that object, so the test can open what the encoder sealed.
const std::string kKey(32, 'k');

// Only the plaintext size of the ref is set here. Where the sealed payload lies and how long it is
// become known during encoding, which writes them into the ref.
Entry Embedded(int64_t id, std::string flow, size_t size) {
  Entry e;
  e.item.id = id;
  e.item.flow_id = std::move(flow);
  e.item.state = std::string(model::kStateReceived);
  e.ref.size = static_cast<int64_t>(size);
  e.embedded = true;
  return e;
}

// A transaction with settings, a moved (not embedded) entry and two
// embedded ones, the second with an empty payload.
Transaction Sample() {
  Transaction tx;
  tx.settings["k"] = "v";
  Entry kept = Embedded(3, "f", 7);
  kept.embedded = false;
  // This ref is complete because no payload is written for the entry: 35 is the plaintext size 7
  // plus the 28 bytes sealing adds.
  kept.ref = {2, 100, 7, 35};
  tx.entries.push_back(Embedded(1, "f", 10));
  tx.entries.push_back(kept);
  tx.entries.push_back(Embedded(2, "flow-2", 0));
  return tx;
}

// One payload per embedded entry, in entry order. The empty one must be listed too, since the
// encoder counts payloads against entries. The vector is static, so views into it stay valid after
// the call.
const std::vector<std::string>& SamplePayloads() {
  static const std::vector<std::string> payloads = {"0123456789", ""};
  return payloads;
}

// Takes the transaction by reference because encoding fills in the refs of its embedded entries,
// and callers read those offsets and lengths afterwards. The output starts empty, so its final
// length must equal the returned frame size.
std::string Encode(const Aead& aead, uint64_t seq, Transaction& tx,
                   const std::vector<std::string>& payloads,
                   RecordLimits limits = {}) {
  std::vector<std::string_view> views(payloads.begin(), payloads.end());
  std::string out;
  auto size = EncodeRecord(aead, seq, views, tx, limits, &out);
  EXPECT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(size.value_or(0), out.size());
  return out;
}

// Reads four bytes as a little-endian number, highest byte first, so 2A 00 00 00 gives 42. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the other
// bytes. The caller must ensure that four bytes exist at the position.
uint32_t U32At(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  }
  return v;
}

TEST(RecordTest, FrameRoundTripsAndPayloadsOpenWhereTheRefsSay) {
  Aead aead(kKey);
  Transaction tx = Sample();
  // A reused buffer longer than the frame is overwritten from its start
  // and keeps its length.
  std::string out(4096, 'x');
  std::vector<std::string_view> views(SamplePayloads().begin(),
                                      SamplePayloads().end());
  auto size = EncodeRecord(aead, 42, views, tx, {}, &out);
  ASSERT_TRUE(size.ok()) << size.error().message();
  ASSERT_EQ(out.size(), 4096u);
  EXPECT_EQ(out.substr(*size), std::string(4096 - *size, 'x'));
  const std::string frame = out.substr(0, *size);
  EXPECT_EQ(frame.substr(0, 4), "QVQ1");
  // The sequence takes eight bytes from offset 12; its low four are enough for 42.
  EXPECT_EQ(U32At(frame, 12), 42u);

  // Extra bytes after the frame are not looked at.
  auto back = DecodeRecord(frame + "trailing", aead, {});
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->sequence, 42u);
  EXPECT_EQ(back->size, static_cast<int64_t>(frame.size()));
  EXPECT_EQ(back->tx.settings, tx.settings);
  ASSERT_EQ(back->tx.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The encoder has updated these refs in place, so comparing them with the decoded ones also
    // checks that both sides place each payload at the same offset.
    const Entry& want = tx.entries[i];
    const Entry& got = back->tx.entries[i];
    EXPECT_EQ(got.item, want.item);
    EXPECT_EQ(got.embedded, want.embedded);
    EXPECT_EQ(got.ref, want.ref);
  }
  // The moved entry's ref travels as it was.
  EXPECT_EQ(back->tx.entries[1].ref, (PayloadRef{2, 100, 7, 35}));
  // Counts embedded entries only: entries 0 and 2 pair with payloads 0 and 1, while the moved
  // entry has none.
  size_t payload = 0;
  for (const Entry& e : tx.entries) {
    if (!e.embedded) continue;
    auto plain = aead.Decrypt(
        std::string_view(frame).substr(static_cast<size_t>(e.ref.offset),
                                       static_cast<size_t>(e.ref.length)),
        PayloadAdditional(e.item.id, e.item.flow_id));
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(*plain, SamplePayloads()[payload++]);
  }
}

TEST(RecordTest, EncoderRefusesWhatNoFrameMayHold) {
  RecordLimits limits;
  // The larger payload has 10 bytes, so 38 sealed bytes is the smallest limit that admits the
  // sample.
  limits.max_sealed_payload_bytes = 10 + 28;
  // The metadata as the encoder writes it: sealed lengths filled in.
  Transaction probe = Sample();
  for (Entry& e : probe.entries) {
    if (e.embedded) e.ref.length = e.ref.size + 28;
  }
  // The exact metadata size lets the test probe both sides of the limit: one byte less is refused,
  // this value is accepted.
  const int64_t json_bytes =
      static_cast<int64_t>(EncodeTransaction(probe).value().size());
  // Each row breaks one rule. The first three have payloads within the size limit but not matching
  // the two entries of 10 and 0 bytes. The last two have matching payloads and leave the other
  // limit wide, so the error can only come from the limit named.
  struct Case {
    const char* label;
    std::vector<std::string> payloads;
    RecordLimits limits;
    base::Error want;
  } cases[] = {
      {"payload missing", {"0123456789"}, limits, ErrPayloadMismatch},
      {"payload extra", {"0123456789", "", "x"}, limits, ErrPayloadMismatch},
      {"payload of another size",
       {"012345678", ""},
       limits,
       ErrPayloadMismatch},
      {"sealed payload over the limit",
       {"0123456789", ""},
       {.max_metadata_bytes = int64_t{1} << 26,
        .max_sealed_payload_bytes = 10 + 27},
       ErrPayloadTooLarge},
      {"metadata over the limit",
       {"0123456789", ""},
       {.max_metadata_bytes = json_bytes - 1,
        .max_sealed_payload_bytes = int64_t{1} << 30},
       ErrMetadataTooLarge},
  };
  Aead aead(kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Encoding writes into the transaction, so each case starts from a fresh one.
    Transaction tx = Sample();
    std::vector<std::string_view> views(c.payloads.begin(), c.payloads.end());
    std::string out;
    base::Error err = EncodeRecord(aead, 1, views, tx, c.limits, &out).error();
    EXPECT_TRUE(base::Is(err, c.want)) << err.message();
  }
  // Exactly at both limits is written.
  Transaction tx = Sample();
  std::string out;
  std::vector<std::string_view> views(SamplePayloads().begin(),
                                      SamplePayloads().end());
  EXPECT_TRUE(EncodeRecord(aead, 1, views, tx,
                           {.max_metadata_bytes = json_bytes,
                            .max_sealed_payload_bytes = 10 + 28},
                           &out)
                  .ok());
}

// Every frame cut short, at every length, is a torn frame and nothing else.
TEST(RecordTest, EveryCutIsTruncated) {
  Aead aead(kKey);
  Transaction tx = Sample();
  const std::string frame = Encode(aead, 7, tx, SamplePayloads());
  // The cuts run from no bytes at all to a frame lacking only its last byte. A cut inside the
  // sealed metadata must still count as truncation, not as a failure to open it.
  for (size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = DecodeRecord(std::string_view(frame).substr(0, n), aead, {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrRecordTruncated))
        << got.error().message();
  }
}

// Every changed byte is found, and reported as the fault of the part it
// lies in.
TEST(RecordTest, EveryChangedByteNamesItsPart) {
  Aead aead(kKey);
  Transaction tx = Sample();
  const std::string frame = Encode(aead, 7, tx, SamplePayloads());
  const size_t length = frame.size() - kRecordHeaderBytes;
  const size_t meta_len = U32At(frame, 24);
  struct Part {
    const char* label;
    size_t begin, end;
    base::Error want;
  };
  // The expected errors also fix the order of the checks. A changed length field in the header
  // must fail the header check before that length is used to judge whether the frame is complete.
  std::vector<Part> parts = {
      {"header", 0, 24, ErrHeaderCheck},
      {"metadata length", 24, 28, ErrMetadataLength},  // see below
      {"sealed metadata", 28, 28 + meta_len, ErrAuthFailed},
  };
  for (const Entry& e : tx.entries) {
    if (!e.embedded) continue;
    // The offset points at the sealed bytes, and the four-byte length stands directly before them.
    // Changing that length also upsets the trailer's check value, so expecting a length error
    // shows that lengths are compared first. Sealed payload bytes are covered by the trailer, as
    // decoding does not open them.
    const auto at = static_cast<size_t>(e.ref.offset);
    parts.push_back({"payload length", at - 4, at, ErrPayloadLength});
    parts.push_back({"sealed payload", at,
                     at + static_cast<size_t>(e.ref.length), ErrTrailer});
  }
  parts.push_back({"trailer", frame.size() - 4, frame.size(), ErrTrailer});
  // The parts cover the frame exactly.
  size_t covered = 0;
  for (const Part& p : parts) {
    ASSERT_EQ(p.begin, covered) << p.label;
    covered = p.end;
  }
  ASSERT_EQ(covered, frame.size());

  for (const Part& part : parts) {
    for (size_t i = part.begin; i < part.end; ++i) {
      for (unsigned char mask : {0x01, 0x80}) {
        SCOPED_TRACE(testing::Message()
                     << part.label << " byte " << i << " mask " << int{mask});
        // Work on a copy, so that one change never carries over into the next.
        std::string changed = frame;
        changed[i] = static_cast<char>(changed[i] ^ mask);
        base::Error want = part.want;
        if (part.begin == 24) {
          // A metadata length that still fits the record makes the sealed
          // metadata read at the wrong length, which fails to open.
          const uint32_t m = U32At(changed, 24);
          // Eight bytes go to the metadata length field and the trailer. The sample's payload
          // parts take 4 + 38 + 4 + 28 = 74 bytes, so a metadata length up to 74 too large still
          // fits and fails on opening; a larger one is refused as a length.
          want = m > length - 8 ? ErrMetadataLength : ErrAuthFailed;
        }
        auto got = DecodeRecord(changed, aead, {});
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(base::Is(got.error(), want)) << got.error().message();
      }
    }
  }
}

// Headers with a correct check value whose fields break a rule, and bodies
// whose parts do not add up.
TEST(RecordTest, BrokenFieldsAndBoundariesAreRefused) {
  Aead aead(kKey);
  // Builds a header with a valid check value for any length and sequence, so the decoder gets past
  // that check and reaches the field rules. Numbers are little-endian: a length of 300 starts with
  // 2C 01. The check value covers the 20 bytes before it.
  auto header = [](uint64_t length, uint64_t seq) {
    std::string h = "QVQ1";
    h.resize(24);
    for (int i = 0; i < 8; ++i) {
      h[4 + static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
      h[12 + static_cast<size_t>(i)] = static_cast<char>(seq >> (8 * i));
    }
    const uint32_t crc = base::crc32c::Value(h.data(), 20);
    for (int i = 0; i < 4; ++i) {
      h[20 + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    }
    return h;
  };
  // A well-formed frame of `{}` with `extra` bytes before the trailer.
  auto with_extra = [&](std::string_view extra) {
    const std::string json = "{}";
    // The length counts everything after the header: 4 + 2 + 28 + 4 = 38 without extra bytes, 41
    // with three.
    std::string h = header(4 + json.size() + 28 + extra.size() + 4, 1);
    std::string body(4, '\0');
    body[0] = static_cast<char>(json.size() + 28);
    // The first 20 header bytes are the additional data, which ties the metadata to its length and
    // sequence. The header must therefore be final before sealing.
    body += aead.Encrypt(json, std::string_view(h.data(), 20)).value();
    body += extra;
    // The check value runs over the first 20 header bytes and then the body, skipping the header's
    // own check value. It includes the extra bytes, so the trailer is valid and only the boundary
    // rule can refuse the frame.
    const uint32_t crc =
        base::crc32c::Extend(base::crc32c::Value(h.data(), 20), body);
    std::string trailer(4, '\0');
    for (int i = 0; i < 4; ++i) {
      trailer[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    }
    return h + body + trailer;
  };
  // A length of 8 is the least allowed, just the two four-byte fields, so even one byte of
  // metadata is too long there. The row above 2^62 has no body, which shows that field rules come
  // before the truncation check.
  struct Case {
    const char* label;
    std::string bytes;
    base::Error want;
  } cases[] = {
      {"length below 8", header(7, 1) + std::string(100, 'x'), ErrHeaderFields},
      {"length above 2^62", header((uint64_t{1} << 62) + 1, 1),
       ErrHeaderFields},
      {"sequence 0", header(100, 0) + std::string(100, 'x'), ErrHeaderFields},
      {"metadata longer than the record",
       header(8, 1) + std::string("\x01\0\0\0\0\0\0\0", 8), ErrMetadataLength},
      {"bytes before the trailer", with_extra("xyz"), ErrBoundary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = DecodeRecord(c.bytes, aead, {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
  }
  // The same builder without extra bytes decodes, so the refusal above is due to those bytes
  // alone.
  EXPECT_TRUE(DecodeRecord(with_extra(""), aead, {}).ok());
}

TEST(RecordTest, PayloadAdditionalBindsItemAndFlow) {
  // The item id follows the four-byte tag as eight little-endian bytes, then the flow id: 4 + 8 +
  // 1 = 13. The explicit length is needed because the literal contains zero bytes.
  EXPECT_EQ(PayloadAdditional(0x0102, "f"),
            std::string("QVP1\x02\x01\0\0\0\0\0\0f", 13));
  EXPECT_NE(PayloadAdditional(1, "f2"), PayloadAdditional(1, "f"));
}

}  // namespace
}  // namespace quorvane::store
