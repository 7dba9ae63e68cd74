#pragma once

// The journal transaction: what one record of the journal carries, and what
// a checkpoint's state holds. Every store operation builds one transaction;
// `Store::Commit` writes it and then applies it to memory in a fixed order
// (see store.h).
//
// Thread-safety: plain values.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/model/model.h"
#include "src/store/audit.h"

namespace quorvane::store {

// Where a sealed queue payload lies in the journal.
struct PayloadRef {
  uint64_t segment = 0;  // segment file number
  int64_t offset = 0;    // file offset of the sealed payload's first byte
  int64_t size = 0;      // plaintext bytes
  int64_t length = 0;    // sealed bytes: size + 28

  bool operator==(const PayloadRef&) const = default;
};

// One queue entry: an item's metadata (never its payload), when it is due
// and where its payload lies.
struct Entry {
  model::Item item;     // payload always empty here
  int64_t next_at = 0;  // Unix milliseconds before which it is not due
  PayloadRef ref;
  // In a transaction being written: the payload follows in the same record.
  bool embedded = false;

  // In memory only: position in its lane heap (-1 in none) and whether that
  // heap is a delayed heap.
  int heap_index = -1;
  bool in_delayed_heap = false;
};

// A flow's stored record: its sealed draft, active version and switch.
struct FlowRecord {
  std::string id;
  std::string draft;   // sealed Flow JSON
  int64_t active = 0;  // active version ID; 0 when never published
  bool enabled = false;

  bool operator==(const FlowRecord&) const = default;
};

struct VersionRecord {
  int64_t id = 0;
  std::string body;  // sealed Version JSON

  bool operator==(const VersionRecord&) const = default;
};

// Points sent to one destination under one flow version; the destination ID
// is the one inside `stats`.
struct DeliveryCounter {
  std::string flow;
  int64_t version = 0;
  model::DestinationStats stats;

  bool operator==(const DeliveryCounter&) const = default;
};

struct CheckpointRecord {
  std::string flow;
  std::string key;
  std::string value;

  bool operator==(const CheckpointRecord&) const = default;
};

// Members in the order they are written; every one is omitted from the JSON
// when empty or zero.
struct Transaction {
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> destinations;  // ID to sealed JSON
  std::vector<FlowRecord> flows;
  std::vector<VersionRecord> versions;
  std::vector<Entry> entries;
  std::vector<int64_t> remove;  // "delete": item IDs to remove
  std::string delete_flow;
  std::string delete_destination;
  std::vector<model::Stats> counters;
  std::vector<DeliveryCounter> deliveries;
  std::vector<CheckpointRecord> checkpoints;
  int64_t queue_sequence = 0;
  int64_t version_sequence = 0;
  std::vector<AuditRecord> audits;
};

// The JSON a journal record seals.
base::Result<std::string> EncodeTransaction(const Transaction& tx);
base::Result<Transaction> DecodeTransaction(std::string_view json);

// The checkpoint file's content.
struct Snapshot {
  int64_t format = 1;
  uint64_t sequence = 0;
  Transaction state;
};
base::Result<std::string> EncodeSnapshot(const Snapshot& snapshot);
base::Result<Snapshot> DecodeSnapshot(std::string_view json);

}  // namespace quorvane::store
