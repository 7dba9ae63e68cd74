#include "src/amqp/testutil/admin.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

namespace quorvane::amqp::testutil {
namespace {

constexpr amqp_channel_t kChannel = 1;

bool Ok(amqp_connection_state_t conn) {
  return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
}

}  // namespace

Admin::Admin(int port) {
  conn_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (socket == nullptr ||
      amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) {
    return;
  }
  amqp_rpc_reply_t r = amqp_login(conn_, "/", 0, 131072, 0,
                                  AMQP_SASL_METHOD_PLAIN, "plume", "plume");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return;
  amqp_channel_open(conn_, kChannel);
  ok_ = Ok(conn_);
}

Admin::~Admin() {
  if (ok_) {
    amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn_);
}

bool Admin::DeclareQueue(const std::string& name, int64_t max_length) {
  amqp_table_entry_t entries[2];
  amqp_table_t args = amqp_empty_table;
  if (max_length > 0) {
    entries[0].key = amqp_cstring_bytes("x-max-length");
    entries[0].value.kind = AMQP_FIELD_KIND_I64;
    entries[0].value.value.i64 = max_length;
    entries[1].key = amqp_cstring_bytes("x-overflow");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    args.num_entries = 2;
    args.entries = entries;
  }
  amqp_queue_declare(conn_, kChannel, amqp_cstring_bytes(name.c_str()),
                     /*passive=*/0, /*durable=*/0, /*exclusive=*/0,
                     /*auto_delete=*/0, args);
  return Ok(conn_);
}

bool Admin::Publish(const std::string& queue, const std::string& body) {
  return amqp_basic_publish(conn_, kChannel, amqp_empty_bytes,
                            amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr,
                            amqp_bytes_t{body.size(),
                                         const_cast<char*>(body.data())}) ==
         AMQP_STATUS_OK;
}

bool Admin::DeleteQueue(const std::string& name) {
  amqp_queue_delete(conn_, kChannel, amqp_cstring_bytes(name.c_str()),
                    /*if_unused=*/0, /*if_empty=*/0);
  return Ok(conn_);
}

int64_t Admin::Count(const std::string& name) {
  amqp_queue_declare_ok_t* r = amqp_queue_declare(
      conn_, kChannel, amqp_cstring_bytes(name.c_str()), /*passive=*/1, 0, 0,
      0, amqp_empty_table);
  if (r == nullptr || !Ok(conn_)) return -1;
  return r->message_count;
}

std::optional<Admin::Got> Admin::Get(const std::string& name) {
  amqp_rpc_reply_t r =
      amqp_basic_get(conn_, kChannel, amqp_cstring_bytes(name.c_str()),
                     /*no_ack=*/1);
  if (r.reply_type != AMQP_RESPONSE_NORMAL ||
      r.reply.id != AMQP_BASIC_GET_OK_METHOD) {
    return std::nullopt;
  }
  amqp_message_t msg;
  if (amqp_read_message(conn_, kChannel, &msg, 0).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    return std::nullopt;
  }
  Got got;
  got.body.assign(static_cast<const char*>(msg.body.bytes), msg.body.len);
  if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
    got.content_type.assign(
        static_cast<const char*>(msg.properties.content_type.bytes),
        msg.properties.content_type.len);
  }
  if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) {
    got.delivery_mode = msg.properties.delivery_mode;
  }
  got.has_headers = (msg.properties._flags & AMQP_BASIC_HEADERS_FLAG) != 0;
  amqp_destroy_message(&msg);
  return got;
}

}  // namespace quorvane::amqp::testutil
