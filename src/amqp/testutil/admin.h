#pragma once

// A plain AMQP session for tests, on the AMQP C library: declares queues
// and reads back what reached them, so tests of the publisher see the
// broker's side.
//
// Thread-safety: owned by one test thread.

#include <cstdint>
#include <optional>
#include <string>

struct amqp_connection_state_t_;

namespace quorvane::amqp::testutil {

class Admin {
 public:
  // Logs in to 127.0.0.1:`port` as "plume"/"plume". ok() says whether it
  // did.
  explicit Admin(int port);
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  bool ok() const { return ok_; }
  // A queue of its own name, bound to the default exchange; with
  // `max_length` > 0 it holds that many messages and refuses more
  // (publishers get a negative acknowledgement).
  bool DeclareQueue(const std::string& name, int64_t max_length = 0);
  // Publishes `body` to the queue through the default exchange.
  bool Publish(const std::string& queue, const std::string& body);
  bool DeleteQueue(const std::string& name);
  // The number of messages ready in the queue; -1 on failure.
  int64_t Count(const std::string& name);

  struct Got {
    std::string body;
    std::string content_type;
    int delivery_mode = 0;
    bool has_headers = false;
  };
  // Takes the next message of the queue; none when it is empty.
  std::optional<Got> Get(const std::string& name);

 private:
  amqp_connection_state_t_* conn_ = nullptr;
  bool ok_ = false;
};

}  // namespace quorvane::amqp::testutil
