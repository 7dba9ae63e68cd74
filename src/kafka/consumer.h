#pragma once

// A Kafka group consumer on the system's Kafka C library, kept out of this
// header: records are handed out in poll order and each offset is
// committed only when its owner says so, so nothing counts as read before
// the owner has kept it.
//
// Every wait is bounded by the caller's context: the library is polled in
// short slices until records, the commit's answer or the context's end
// arrive. Rebalances are served only inside Poll, so the records of one
// poll keep their partitions while the owner works on them.
//
// Thread-safety: one consumer belongs to one thread at a time; the library
// runs its own broker threads behind it, and they are joined when the
// consumer is destroyed.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/kafka/producer.h"
#include "src/transport/tls.h"

namespace quorvane::kafka {

struct ConsumerOptions {
  std::vector<std::string> brokers{};  // host:port each, as given
  std::vector<std::string> topics{};
  std::string group{};
  // Where a partition without a committed offset starts: its first record,
  // else only records produced from now on.
  bool from_earliest = false;
  // Non-null: TLS with these settings, the broker's host name checked.
  const transport::TlsSettings* tls = nullptr;
  std::string username{};  // non-empty: SASL with `mechanism`
  std::string password{};
  SaslMechanism mechanism = SaslMechanism::kPlain;
  // The most records one Poll hands out.
  int max_records = 100;
};

struct ConsumedRecord {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  bool has_key = false;
  std::string key;
  // In the record's order; names may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string value;
};

class Consumer {
 public:
  // Builds the client and subscribes; it joins the group in the
  // background, so an unreachable broker shows as an endless Poll.
  // Automatic commits are off.
  static base::Result<std::unique_ptr<Consumer>> New(
      const ConsumerOptions& options);
  // Leaves the group (bounded) and stops the library's threads.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Waits until at least one record arrives, then takes what is ready up
  // to max_records. A record that carries an error instead fails the poll
  // with it; the context's end is its error.
  base::Result<std::vector<ConsumedRecord>> Poll(const base::Context& ctx);

  // Commits the offset after `record` for its partition and waits for the
  // broker's answer under `ctx`.
  base::Error Commit(const base::Context& ctx, const ConsumedRecord& record);

  // A setting as the client holds it, for checks of the configuration;
  // empty when unknown.
  std::string Setting(const char* name) const;

 private:
  struct Impl;
  explicit Consumer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::kafka
