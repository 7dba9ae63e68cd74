// Fuzzes the journal record frame decoder.
//
// Byte 0 picks the mode; the rest is the input.
//  - Even: the input is a frame, decoded with a fixed key. An accepted frame
//    must lie within the input, its payload refs within the frame, and it
//    must encode again (with the payloads that open) to a frame that
//    decodes to the same transaction.
//  - Odd: the input is a transaction's JSON. One that decodes, with small
//    embedded payloads, is encoded as a frame, which must decode back to the
//    same transaction with every payload opening to what was sealed.
// Seeds in fuzz/corpus/journal_record are frames made by the encoder
// with the same key.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/store/aead.h"
#include "src/store/record.h"
#include "src/store/transaction.h"

namespace {

using quorvane::store::Aead;
using quorvane::store::DecodeRecord;
using quorvane::store::EncodeRecord;
using quorvane::store::EncodeTransaction;
using quorvane::store::Entry;
using quorvane::store::PayloadAdditional;
using quorvane::store::RecordLimits;
using quorvane::store::Transaction;

constexpr std::string_view kKey = "journal-record-fuzz-fixed-key-32";
static_assert(kKey.size() == 32);

// Small limits, so that lengths near them are within the fuzzer's reach.
constexpr RecordLimits kLimits{.max_metadata_bytes = 1 << 16,
                               .max_sealed_payload_bytes = 1 << 16};
constexpr int64_t kMaxPayload = 4096;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string Json(const Transaction& tx) {
  auto json = EncodeTransaction(tx);
  if (!json.ok()) Fail("transaction does not encode", json.error().message());
  return *json;
}

// Encodes `tx` with `payloads`, decodes the frame and checks that the
// transaction and every payload come back.
void CheckRoundTrip(const Aead& aead, uint64_t sequence, Transaction tx,
                    const std::vector<std::string>& payloads) {
  std::vector<std::string_view> views(payloads.begin(), payloads.end());
  std::string frame;
  if (!EncodeRecord(aead, sequence, views, tx, kLimits, &frame).ok()) return;
  // A fresh buffer holds exactly the frame.
  auto back = DecodeRecord(frame, aead, kLimits);
  if (!back.ok()) Fail("encoded frame does not decode", back.error().message());
  if (back->sequence != sequence ||
      back->size != static_cast<int64_t>(frame.size())) {
    Fail("encoded frame decodes with another sequence or size");
  }
  if (Json(back->tx) != Json(tx)) {
    Fail("transaction changes on the way through a frame", Json(tx));
  }
  size_t next = 0;
  for (const Entry& e : back->tx.entries) {
    if (!e.embedded) continue;
    auto plain = aead.Decrypt(
        std::string_view(frame).substr(static_cast<size_t>(e.ref.offset),
                                       static_cast<size_t>(e.ref.length)),
        PayloadAdditional(e.item.id, e.item.flow_id));
    if (!plain.ok() || *plain != payloads[next]) {
      Fail("payload does not open where its ref says");
    }
    ++next;
  }
}

void FuzzFrame(const Aead& aead, std::string_view input) {
  auto record = DecodeRecord(input, aead, kLimits);
  if (!record.ok()) return;
  if (record->size < 24 || record->size > static_cast<int64_t>(input.size())) {
    Fail("frame size outside the input");
  }
  std::vector<std::string> payloads;
  for (const Entry& e : record->tx.entries) {
    if (!e.embedded) continue;
    if (e.ref.offset < 24 || e.ref.length < 28 ||
        e.ref.offset + e.ref.length > record->size) {
      Fail("payload ref outside the frame");
    }
    auto plain = aead.Decrypt(input.substr(static_cast<size_t>(e.ref.offset),
                                           static_cast<size_t>(e.ref.length)),
                              PayloadAdditional(e.item.id, e.item.flow_id));
    // A payload is authenticated only when read; one that does not open
    // ends the round trip here.
    if (!plain.ok()) return;
    payloads.push_back(std::move(plain).value());
  }
  CheckRoundTrip(aead, record->sequence, std::move(record->tx), payloads);
}

void FuzzTransaction(const Aead& aead, std::string_view json) {
  auto tx = quorvane::store::DecodeTransaction(json);
  if (!tx.ok()) return;
  std::vector<std::string> payloads;
  for (const Entry& e : tx->entries) {
    if (!e.embedded) continue;
    if (e.ref.size < 0 || e.ref.size > kMaxPayload) return;
    payloads.emplace_back(static_cast<size_t>(e.ref.size),
                          static_cast<char>('a' + payloads.size() % 26));
  }
  CheckRoundTrip(aead, 1, std::move(tx).value(), payloads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Aead aead(kKey);
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    FuzzTransaction(aead, input);
  } else {
    FuzzFrame(aead, input);
  }
  return 0;
}
