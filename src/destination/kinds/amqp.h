#pragma once

// AMQP / RabbitMQ: messages published to an exchange.

#include <string>
#include <string_view>

#include "src/amqp/client.h"
#include "src/destination/kind.h"

namespace quorvane::destination::kinds::amqp {

// The account used when a destination names no `username` or `password`:
// a service setting, "plume"/"plume" unless the environment variables
// QUORVANE_AMQP_DEFAULT_USER and QUORVANE_AMQP_DEFAULT_PASSWORD (read once,
// at the first AMQP connection) say otherwise. Never logged.
struct Account {
  std::string username;
  std::string password;
};
const Account& DefaultAccount();

// The permanent failure of a mandatory message that no queue took.
inline constexpr std::string_view kUnroutable = "AMQP 消息没有可路由的队列";
// The plain (retried) failure of a message the broker refused.
inline constexpr std::string_view kNacked = "AMQP publisher NACK";

// Publishes the branch's points one message each, waiting for the
// confirmations of every 64 messages and of the last ones.
base::Error PublishPoints(const SendCall& call,
                          quorvane::amqp::Publisher& publisher);

SendResult Send(const SendCall& call);

}  // namespace quorvane::destination::kinds::amqp

namespace quorvane::destination::kinds {

inline constexpr Kind kAmqp{
    .row = {"amqp",
            "AMQP / RabbitMQ",
            "消息系统",
            "*",
            "url",
            {kind::Text("exchange", ""), kind::Text("routing_key", "quorvane"),
             kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .schemes = {"amqp", "amqps"},
    .send = amqp::Send,
};

}  // namespace quorvane::destination::kinds
