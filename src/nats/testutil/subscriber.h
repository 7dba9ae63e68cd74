#pragma once

// The NATS C library's own client for tests: a subscriber that reads back
// what was published, and JetStream streams made and counted.
//
// Thread-safety: owned by one test thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct __natsConnection;
struct __natsSubscription;

namespace quorvane::nats::testutil {

class Subscriber {
 public:
  // Subscribes to `subject` at `url`; ok() says whether the server has
  // the subscription.
  Subscriber(const std::string& url, const std::string& subject);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool ok() const { return ok_; }
  // The next message's data; none after `wait_ms` without one.
  std::optional<std::string> Next(int64_t wait_ms = 30000);
  // Every message that arrives until `wait_ms` pass without one.
  std::vector<std::string> Drain(int64_t wait_ms);

  // A stream named `name` taking the subjects `subjects` ("a.>").
  bool AddStream(const std::string& name, const std::string& subjects);
  // The messages the stream holds; -1 on failure.
  int64_t StreamMessages(const std::string& name);

 private:
  __natsConnection* nc_ = nullptr;
  __natsSubscription* sub_ = nullptr;
  bool ok_ = false;
};

}  // namespace quorvane::nats::testutil
