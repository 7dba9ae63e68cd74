#pragma once

// A Kafka producer on the system's Kafka C library, kept out of this
// header: records of one call are produced together and each one's result
// awaited.
//
// Every wait is bounded by the caller's context: the library is polled in
// short slices until every record has its result or the context ends.
//
// Thread-safety: one producer belongs to one thread at a time; the library
// runs its own broker threads behind it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/transport/tls.h"

namespace quorvane::kafka {

// The seed brokers of a list as people write it: every space removed, then
// split at each ",".
std::vector<std::string> SeedBrokers(std::string_view brokers);

enum class SaslMechanism { kPlain, kScramSha256, kScramSha512 };

struct Options {
  std::vector<std::string> brokers{};  // host:port each
  // Non-null: TLS with these settings, the broker's host name checked.
  const transport::TlsSettings* tls = nullptr;
  std::string username{};  // non-empty: SASL with `mechanism`
  std::string password{};
  SaslMechanism mechanism = SaslMechanism::kPlain;
  // A record without its result after this long has failed.
  std::chrono::milliseconds delivery_timeout{20000};
  // The longest a broker connection's set-up may take; zero: the library's.
  std::chrono::milliseconds connect_timeout{0};
};

struct Record {
  std::string_view topic;
  std::string_view value;
  int64_t time_ns = 0;  // the record's time stamp (kept to milliseconds)
};

class Producer {
 public:
  // Builds the client; it connects in the background, so an unreachable
  // broker shows in the first produce. Every record waits for all in-sync
  // replicas; none has a key or headers, the partitioner picks the
  // partition.
  static base::Result<std::unique_ptr<Producer>> New(const Options& options);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Produces `records` and waits for every result under `ctx`. The error of
  // the first record in `records` that failed (records that succeeded stay
  // written), or the context's when it ends first.
  base::Error Produce(const base::Context& ctx, std::span<const Record> records);

  // Asks the cluster for its brokers and waits for the answer, at most
  // `limit` and until `ctx` ends.
  base::Error Ping(const base::Context& ctx, std::chrono::milliseconds limit);

  // A setting as the client holds it ("bootstrap.servers", "acks", ...),
  // for checks of the configuration; empty when unknown.
  std::string Setting(const char* name) const;

 private:
  struct Impl;
  explicit Producer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::kafka
