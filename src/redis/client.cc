/*
 * Runs Redis commands over one connection, matching replies to commands purely by their order.
 * Dial connects and sends the login through Pipeline, which writes a batch and collects its
 * replies; Receive takes a single reply without writing. Both read through ReadReply, which shares
 * buffer_ and start_ between calls, so bytes that arrive early are kept for the next reader.
 */
#include "src/redis/client.h"

#include <fmt/format.h>

namespace quorvane::redis {

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                   const Options& options) {
  QV_ASSIGN_OR_RETURN(
      std::unique_ptr<transport::Conn> conn,
      transport::Conn::Dial(ctx, "tcp", options.address, options.tls));
  std::unique_ptr<Client> client(new Client(std::move(conn)));
  std::string setup;
  // Has to match the commands appended to `setup`: too high a count would leave Pipeline waiting
  // for a reply that never comes.
  size_t count = 0;
  if (!options.password.empty()) {
    if (!options.username.empty()) {
      AppendCommand(&setup, {"AUTH", options.username, options.password});
    } else {
      AppendCommand(&setup, {"AUTH", options.password});
    }
    ++count;
  }
  const std::string db = std::to_string(options.db);
  if (options.db != 0) {
    AppendCommand(&setup, {"SELECT", db});
    ++count;
  }
  if (count > 0) QV_RETURN_IF_ERROR(client->Pipeline(ctx, setup, count).error());
  return client;
}

base::Result<std::vector<Reply>> Client::Pipeline(const base::Context& ctx,
                                                  std::string_view commands,
                                                  size_t count) {
  QV_RETURN_IF_ERROR(conn_->Write(ctx, commands).error());
  std::vector<Reply> replies;
  replies.reserve(count);
  base::Error first;
  while (replies.size() < count) {
    QV_ASSIGN_OR_RETURN(Reply reply, ReadReply(ctx));
    // Reading goes on after a refusal. Replies left unread would be taken for the answers to the
    // next pipeline.
    if (reply.type == Reply::Type::kError && first.ok()) {
      first = base::Error::New(reply.text);
    }
    replies.push_back(std::move(reply));
  }
  if (!first.ok()) return first;
  return replies;
}

base::Result<Reply> Client::Receive(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(Reply reply, ReadReply(ctx));
  if (reply.type == Reply::Type::kError) return base::Error::New(reply.text);
  return reply;
}

base::Result<Reply> Client::ReadReply(const base::Context& ctx) {
  char chunk[64 * 1024];
  while (true) {
    Reply reply;
    size_t used = 0;
    base::Error invalid;
    // An incomplete reply is parsed again from its first byte once more data is in. With
    // "+OK\r\n:2\r\n" buffered, start_ goes to 5, then 9; the third call finds nothing left, cuts
    // the buffer and reads.
    const Parse p = ParseReply(std::string_view(buffer_).substr(start_), &reply,
                               &used, &invalid);
    if (p == Parse::kInvalid) return invalid;
    if (p == Parse::kComplete) {
      // Replies of a pipeline often arrive together: the buffer is cut
      // only when it needs more bytes, not after each reply.
      start_ += used;
      return reply;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    QV_ASSIGN_OR_RETURN(size_t n, conn_->Read(ctx, chunk, sizeof(chunk)));
    if (n == 0) return base::Error::New("redis: connection closed");
    buffer_.append(chunk, n);
  }
}

}  // namespace quorvane::redis
