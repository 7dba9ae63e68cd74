/*
 * Reads Redis as a list, a pub/sub channel or a stream, over one connection that carries one
 * command at a time. The run entry dials, hands the client to the reader for the configured mode
 * and closes it afterwards. List and stream remove or acknowledge an element only after the
 * adapter has accepted it, so an interrupted run may deliver something twice. A channel has no
 * such step. The remaining functions check the configuration, probe the server and fetch a recent
 * sample.
 */
#include "src/source/kinds/redis.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/kind/config.h"
#include "src/redis/client.h"
#include "src/redis/probe.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/pull_config.h"
#include "src/store/facets.h"
#include "src/transport/tls.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

// The first number of each row is the default and must match the fallbacks in StreamReader's
// constructor.
constexpr IntRange kStreamRanges[] = {
    {"batch_size", 100, 1, 1000},
    {"claim_idle_seconds", 60, 1, 86400},
};

}  // namespace

bool RedisSharedInput(const model::ConfigMap& config) {
  // A stream is read through a consumer group, which shares the stream
  // among its consumers; lists and channels cannot be shared.
  return TextValue(config, "mode", "list") == "stream";
}

Error RedisCheck(const model::ConfigMap& config) {
  if (!base::SplitHostPort(TextValue(config, "address")).ok()) {
    return Error::New("Redis 地址应为 host:port");
  }
  const std::string_view mode = TextValue(config, "mode", "list");
  if (mode != "list" && mode != "channel" && mode != "stream") {
    return Error::New("Redis mode 应为 list、channel 或 stream");
  }
  // The settings below concern consumer groups only, so lists and channels are not held to them.
  if (mode != "stream") return Error();
  if (base::TrimSpace(TextValue(config, "group_id")).empty()) {
    return Error::New("Redis Streams 须配置消费组 group_id");
  }
  if (const std::string_view offset = TextValue(config, "offset", "latest");
      offset != "latest" && offset != "earliest") {
    return Error::New("Redis Streams 起始位置应为 latest 或 earliest");
  }
  // StreamReader takes a value that is not a boolean as true, so a text such as "false" would
  // create the group; it is refused here.
  if (const base::json::Value* v = config.Find("create_group");
      v != nullptr && !v->is_bool()) {
    return Error::New("create_group 须为布尔值");
  }
  return IntegerRanges(config, kStreamRanges);
}

// Checks the ranges whatever the mode, while RedisCheck reaches them only for streams.
Error RedisNumbers(const model::ConfigMap& config) {
  return IntegerRanges(config, kStreamRanges);
}

namespace {

constexpr std::chrono::seconds kDialLimit{10};
constexpr std::chrono::seconds kReadLimit{5};
// How long one wait for a list element or a stream entry blocks on the
// server; the read limit comes on top of it.
constexpr std::chrono::seconds kBlock{1};

constexpr base::ErrorSentinel ErrRedisMode{
    "Redis mode 必须为 list、channel 或 stream"};
constexpr base::ErrorSentinel ErrStreamTrimmed{
    "Redis Stream 未确认消息已被上游裁剪"};
constexpr base::ErrorSentinel ErrStreamField{
    "Redis Stream 消息缺少配置的载荷字段"};

void MarkReady(Adapter& adapter) {
  if (adapter.ready) adapter.ready();
}

// One command within `limit` (or only `ctx` when zero).
base::Result<redis::Reply> Command(const base::Context& ctx,
                                   redis::Client& client,
                                   std::initializer_list<std::string_view> args,
                                   std::chrono::seconds limit = kReadLimit) {
  std::string command;
  redis::AppendCommand(&command, args);
  auto [step, cancel] = base::WithTimeout(ctx, limit);
  // One command is sent and one reply expected, which is what makes front() below valid.
  base::Result<std::vector<redis::Reply>> replies =
      client.Pipeline(step, command, 1);
  cancel();
  // The flow's end, not the step's limit, is what a stopped run reports.
  if (!replies.ok()) return ctx.Done() ? ctx.Err() : replies.error();
  return std::move(replies->front());
}

// Moves each element to a processing list, emits it and only then deletes it there. A stop between
// the steps leaves the element in that list for the next run.
base::Error List(Adapter& adapter, const base::Context& ctx,
                 redis::Client& client) {
  const std::string key(TextValue(adapter.flow.source.config, "key"));
  // Key "logs" and flow "f1" give "logs:quorvane:f1". The name must stay the same between runs, or
  // elements left in it are no longer found.
  const std::string processing = key + ":quorvane:" + adapter.flow.id;
  while (!ctx.Done()) {
    // What a refused store left behind is taken again before anything new.
    QV_ASSIGN_OR_RETURN(redis::Reply element,
                        Command(ctx, client, {"LINDEX", processing, "-1"}));
    // Null means nothing is left over from before. BLMOVE puts elements in at the left, so index
    // -1 is the one that has waited longest.
    if (element.type == redis::Reply::Type::kNull) {
      // The server waits up to 1 second and the command gets 6, so a quiet list is not mistaken
      // for a dead connection.
      QV_ASSIGN_OR_RETURN(element,
                          Command(ctx, client,
                                  {"BLMOVE", key, processing, "RIGHT", "LEFT",
                                   std::to_string(kBlock.count())},
                                  kReadLimit + kBlock));
      // Nothing arrived in time; going round again lets the loop notice the end of the flow.
      if (element.type == redis::Reply::Type::kNull) continue;
    }
    // The text is passed without a move because LREM needs it to name the element.
    QV_RETURN_IF_ERROR(adapter.Raw(ctx, element.text, {{"redis_key", key}}));
    // Removes one equal element only, so a second copy with the same text keeps its own turn.
    QV_RETURN_IF_ERROR(
        Command(ctx, client, {"LREM", processing, "1", element.text}).error());
  }
  return ctx.Err();
}

// Pub/sub keeps no messages: whatever is published while nobody is subscribed cannot be fetched
// later, and there is nothing to acknowledge.
base::Error Channel(Adapter& adapter, const base::Context& ctx,
                    redis::Client& client) {
  QV_RETURN_IF_ERROR(
      Command(ctx, client,
              {"SUBSCRIBE", TextValue(adapter.flow.source.config, "key")})
          .error());
  // Ready is reported only after the server has answered the subscription.
  MarkReady(adapter);
  while (true) {
    // A quiet channel is no failure: the wait lasts as long as the flow.
    QV_ASSIGN_OR_RETURN(redis::Reply push, client.Receive(ctx));
    // ["message", channel, payload]; confirmations and pongs pass by.
    if (push.type != redis::Reply::Type::kArray || push.elements.size() != 3 ||
        push.elements[0].text != "message") {
      continue;
    }
    QV_RETURN_IF_ERROR(adapter.Raw(ctx, std::move(push.elements[2].text),
                                   {{"redis_channel", push.elements[1].text}}));
  }
}

std::string HostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is held back, so even a truncated name stays terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

// One consumer group of a stream, one entry at a time.
class StreamReader {
 public:
  StreamReader(Adapter& adapter, const base::Context& ctx,
               redis::Client& client)
      : adapter_(adapter), ctx_(ctx), client_(client) {
    const model::ConfigMap& config = adapter.flow.source.config;
    key_ = TextValue(config, "key");
    group_ = TextValue(config, "group_id");
    consumer_ = TextValue(config, "consumer_name");
    // Pending entries belong to a consumer name, so the name should survive a restart. Flow "f1"
    // on worker "node-a" gives "tarnlet-f1-node-a"; the host name stands in when the platform
    // offers no identity.
    if (consumer_.empty()) {
      std::string worker;
      if (adapter.platform != nullptr && adapter.platform->worker_identity) {
        worker = adapter.platform->worker_identity();
      }
      if (worker.empty()) worker = HostName();
      consumer_ = "tarnlet-" + adapter.flow.id + "-" + worker;
    }
    count_ = std::to_string(Num(config, "batch_size", 100));
    // XAUTOCLAIM takes milliseconds: 60 seconds become "60000".
    min_idle_ = std::to_string(Num(config, "claim_idle_seconds", 60) * 1000);
    field_ = TextValue(config, "stream_field");
    const base::json::Value* create = config.Find("create_group");
    create_ = create == nullptr || !create->is_bool() || create->bool_value();
    // "0" starts a new group at the oldest entry, "$" after the newest. It is used only when the
    // group is created; an existing group keeps its position.
    start_ = TextValue(config, "offset", "latest") == "earliest" ? "0" : "$";
  }

  const std::string& consumer() const { return consumer_; }

  // Creates the group if asked, works off this consumer's own pending entries, then alternates
  // between claiming entries others left idle and reading new ones.
  base::Error Run() {
    if (create_) {
      base::Result<redis::Reply> made =
          Command(ctx_, client_,
                  {"XGROUP", "CREATE", key_, group_, start_, "mkstream"});
      // BUSYGROUP means the group already exists, which is the normal case after the first run.
      if (!made.ok() && !made.error().message().starts_with("BUSYGROUP")) {
        return made.error();
      }
    }
    MarkReady(adapter_);
    // What this consumer was given before and never acknowledged.
    while (!ctx_.Done()) {
      // ID "0" asks for this consumer's pending entries, not new ones. Handle acknowledges them,
      // so rereading from "0" moves on: 250 entries at a count of 100 come as 100, 100, 50 and
      // then none, which ends the loop.
      QV_ASSIGN_OR_RETURN(redis::Reply read,
                          Command(ctx_, client_,
                                  {"XREADGROUP", "GROUP", group_, consumer_,
                                   "COUNT", count_, "STREAMS", key_, "0"}));
      const std::vector<redis::Reply>* entries = FirstStreamEntries(read);
      if (entries == nullptr || entries->empty()) break;
      for (const redis::Reply& entry : *entries) {
        QV_RETURN_IF_ERROR(Handle(entry));
      }
    }
    std::string cursor = "0-0";
    while (!ctx_.Done()) {
      // Asked once per round before anything is claimed; an error from it ends the run.
      if (adapter_.guard) QV_RETURN_IF_ERROR(adapter_.guard());
      // Takes over entries that have been pending for at least `min_idle_`, for example from a
      // consumer that has stopped.
      QV_ASSIGN_OR_RETURN(redis::Reply claimed,
                          Command(ctx_, client_,
                                  {"XAUTOCLAIM", key_, group_, consumer_,
                                   min_idle_, cursor, "COUNT", count_}));
      std::string next = "0-0";
      // [next cursor, entries, deleted IDs]
      if (claimed.type == redis::Reply::Type::kArray &&
          claimed.elements.size() >= 2) {
        // The server returns "0-0" once the scan is complete, so the next round starts over from
        // the beginning.
        if (!claimed.elements[0].text.empty()) next = claimed.elements[0].text;
        for (const redis::Reply& entry : claimed.elements[1].elements) {
          QV_RETURN_IF_ERROR(Handle(entry));
        }
      }
      // ">" asks for entries not yet delivered to the group. BLOCK is `kBlock` in milliseconds and
      // the two must change together; the short wait also lets claiming go on while the stream is
      // quiet.
      QV_ASSIGN_OR_RETURN(
          redis::Reply fresh,
          Command(ctx_, client_,
                  {"XREADGROUP", "GROUP", group_, consumer_, "COUNT", count_,
                   "BLOCK", "1000", "STREAMS", key_, ">"},
                  kReadLimit + kBlock));
      // [[key, entries], ...]
      for (const redis::Reply& stream : fresh.elements) {
        if (stream.elements.size() < 2) continue;
        for (const redis::Reply& entry : stream.elements[1].elements) {
          QV_RETURN_IF_ERROR(Handle(entry));
        }
      }
      cursor = std::move(next);
    }
    return ctx_.Err();
  }

 private:
  static const std::vector<redis::Reply>* FirstStreamEntries(
      const redis::Reply& read) {
    if (read.type != redis::Reply::Type::kArray || read.elements.empty()) {
      return nullptr;
    }
    const redis::Reply& stream = read.elements.front();
    if (stream.elements.size() < 2) return nullptr;
    return &stream.elements[1].elements;
  }

  // [id, [field, value, ...]]: emitted, then acknowledged.
  base::Error Handle(const redis::Reply& entry) {
    // An error returned before Ack leaves the entry pending, and the pass over ID "0" meets it
    // again in the next run.
    if (entry.elements.empty())
      return base::Error::New("redis: 无效的 Stream 条目");
    const std::string& id = entry.elements[0].text;
    const std::vector<redis::Reply>* pairs =
        entry.elements.size() >= 2 ? &entry.elements[1].elements : nullptr;
    if (pairs == nullptr || pairs->size() < 2) {
      // The stream was trimmed under a pending entry: nothing is left to
      // store, and leaving it pending would fail every run after this one.
      if (adapter_.store != nullptr) {
        (void)adapter_.store->RecordDropped(adapter_.flow.id, 1,
                                            ErrStreamTrimmed.text);
      }
      return Ack(id);
    }
    std::map<std::string, std::string> tags{{"redis_stream", key_},
                                            {"redis_group", group_},
                                            {"redis_id", id},
                                            {"redis_consumer", consumer_}};
    if (!field_.empty()) {
      const std::string* value = nullptr;
      // There is no break, so the last of several equal fields wins, as it does in the map below.
      // The bound skips a trailing name without a value.
      for (size_t i = 0; i + 1 < pairs->size(); i += 2) {
        if ((*pairs)[i].text == field_) value = &(*pairs)[i + 1].text;
      }
      if (value == nullptr) return ErrStreamField;
      QV_RETURN_IF_ERROR(adapter_.Raw(ctx_, *value, std::move(tags)));
      return Ack(id);
    }
    // A later duplicate field wins, as in a map.
    std::map<std::string_view, std::string_view> members;
    // The views point into `entry`, which outlives them. The map sorts by name, so fields b and a
    // are written as a, then b, each value as a JSON string.
    for (size_t i = 0; i + 1 < pairs->size(); i += 2) {
      members[(*pairs)[i].text] = (*pairs)[i + 1].text;
    }
    base::JsonWriter w;
    w.BeginObject();
    for (const auto& [name, value] : members) w.StringMember(name, value);
    w.EndObject();
    model::Batch batch;
    batch.format = "json";
    QV_ASSIGN_OR_RETURN(batch.data, w.Finish());
    batch.tags = std::move(tags);
    QV_RETURN_IF_ERROR(adapter_.emit(ctx_, std::move(batch)));
    return Ack(id);
  }

  base::Error Ack(const std::string& id) {
    // The count in the reply is not looked at, so an entry that was already acknowledged is no
    // error.
    return Command(ctx_, client_, {"XACK", key_, group_, id}).error();
  }

  // These three are borrowed and must outlive the reader; RedisRun uses it as a temporary within
  // one statement.
  Adapter& adapter_;
  const base::Context& ctx_;
  redis::Client& client_;
  std::string key_, group_, consumer_, count_, min_idle_, field_, start_;
  bool create_ = true;
};

}  // namespace

base::Error RedisRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  const std::string_view mode = TextValue(config, "mode", "list");
  // Tested again ahead of the dial, so an unknown mode fails without opening a connection.
  if (mode != "list" && mode != "channel" && mode != "stream") {
    return ErrRedisMode;
  }
  redis::Options options;
  options.address = std::string(TextValue(config, "address"));
  options.username = std::string(TextValue(config, "username"));
  options.password = std::string(TextValue(config, "password"));
  options.db = Num(config, "db", 0);
  // The options point into this value, so it is declared before the client and destroyed after it.
  std::optional<transport::TlsSettings> tls;
  if (kind::Bool(config, "tls")) {
    QV_ASSIGN_OR_RETURN(tls, transport::TLS(config, /*server=*/false));
    options.tls = &*tls;
  }
  std::unique_ptr<redis::Client> client;
  {
    auto [dial, cancel] = base::WithTimeout(ctx, kDialLimit);
    base::Result<std::unique_ptr<redis::Client>> dialed =
        redis::Client::Dial(dial, options);
    cancel();
    // The end of the flow takes precedence over the dial's own error or time limit.
    if (!dialed.ok()) return ctx.Done() ? ctx.Err() : dialed.error();
    client = std::move(*dialed);
  }
  base::Error err;
  if (mode == "channel") {
    err = Channel(adapter, ctx, *client);
  } else if (mode == "stream") {
    err = StreamReader(adapter, ctx, *client).Run();
  } else {
    // A list needs no preparation on the server, so it is ready once connected; the other two
    // modes report ready themselves after their setup command.
    MarkReady(adapter);
    err = List(adapter, ctx, *client);
  }
  client->Close();
  return err;
}

void RedisProbe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks, redis::Probe(call.ctx, call.config));
}

// Gives no value where nothing can be read back, an error when the read fails, and otherwise a
// batch in the format that the read determined.
std::optional<base::Result<model::Batch>> RedisNewest(
    const base::Context& ctx, const model::ConfigMap& config) {
  // A channel keeps nothing to read back: only the running source sees
  // its messages.
  if (kind::String(config, "mode", "list") == "channel") return std::nullopt;
  base::Result<redis::Newest> newest = redis::ReadNewest(ctx, config);
  if (!newest.ok()) return base::Result<model::Batch>(newest.error());
  model::Batch batch;
  batch.format = std::move(newest->format);
  batch.data = std::move(newest->data);
  return base::Result<model::Batch>(std::move(batch));
}

}  // namespace quorvane::source::kinds
