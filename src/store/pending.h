#pragma once

// What the records queued for writing will change once they are applied.
// Records are written in groups while the store's lock is released; an
// operation that prepares its transaction meanwhile (an enqueue, transform,
// retry, acknowledgement group or compaction step) reads the state as it
// will be after every queued record, through this view over the applied
// state: entries, counters, settings and delivery counters those records
// replace, the item IDs they take and the payload bytes they add.
//
// Thread-safety: none of its own; the owner serialises every call (the
// store holds its mutex).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/transaction.h"

namespace quorvane::store {

class PendingState {
 public:
  // The newest queued version of one entry.
  struct Item {
    std::optional<Entry> entry;  // nullopt: removed
    // Its payload travels in the queued record, so its place in the journal
    // is not known yet.
    bool unplaced = false;
    uint64_t sequence = 0;  // the record that says so
  };

  // Queues `tx` as record `sequence`, which must be newer than every queued
  // one. `index` is the applied state under the queued records.
  void Add(uint64_t sequence, const Transaction& tx, const QueueIndex& index);
  // The oldest queued record, `sequence`, was applied: what only it still
  // says is now in the applied state.
  void Applied(uint64_t sequence);
  // Every queued record failed.
  void Clear();
  bool empty() const { return records_.empty(); }

  // The queued version of entry `id`; nullptr when no queued record touches
  // it.
  const Item* FindItem(int64_t id) const;
  // Queued replacements; nullptr when none.
  const model::Stats* Counter(std::string_view flow_id) const;
  const std::string* Setting(std::string_view key) const;
  const model::DestinationStats* Delivery(
      const ConfigState::DeliveryKey& key) const;
  // The highest item ID the queued records take; 0 when none.
  int64_t queue_sequence() const { return queue_sequence_; }
  // Payload bytes the queued records add (negative when they free more),
  // in all and for one flow.
  int64_t bytes() const { return bytes_; }
  int64_t FlowBytes(std::string_view flow_id) const;

 private:
  template <typename V>
  struct Versioned {
    V value;
    uint64_t sequence = 0;
  };
  // What one queued record wrote, to forget once it is applied.
  struct Record {
    std::vector<int64_t> items;
    std::vector<std::string> counters;
    std::vector<std::string> settings;
    std::vector<ConfigState::DeliveryKey> deliveries;
    int64_t bytes = 0;
    std::map<std::string, int64_t> flow_bytes;
  };

  std::map<uint64_t, Record> records_;
  std::unordered_map<int64_t, Item> items_;
  std::map<std::string, Versioned<model::Stats>, std::less<>> counters_;
  std::map<std::string, Versioned<std::string>, std::less<>> settings_;
  std::map<ConfigState::DeliveryKey, Versioned<model::DestinationStats>>
      deliveries_;
  int64_t queue_sequence_ = 0;
  int64_t bytes_ = 0;
  std::map<std::string, int64_t, std::less<>> flow_bytes_;
};

}  // namespace quorvane::store
