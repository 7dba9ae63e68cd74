/*
 * Checks a Redis server and fetches its newest entry for diagnostics. Probe and ReadNewest both
 * connect through Open, run a single command through One, and close the client before looking at
 * the reply, which owns its text. ReadNewest then unpacks either a stream entry or a list element
 * into a Newest.
 */
#include "src/redis/probe.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/base/json_writer.h"
#include "src/kind/config.h"
#include "src/redis/client.h"
#include "src/transport/tls.h"

namespace quorvane::redis {
namespace {

// Applies separately to the dial, login included, and to the command that follows, so the two
// together may take 10 s, within the caller's context.
constexpr std::chrono::seconds kStepLimit{5};

// Connects with the probe's settings; `tls` keeps the settings alive.
base::Result<std::unique_ptr<Client>> Open(
    const base::Context& ctx, const base::json::Value& config,
    std::optional<transport::TlsSettings>& tls) {
  Options options;
  options.address = std::string(kind::String(config, "address"));
  options.username = std::string(kind::String(config, "username"));
  options.password = std::string(kind::String(config, "password"));
  options.db = kind::Int(config, "db", 0, kind::Numbers::kRefuse);
  if (kind::Bool(config, "tls")) {
    QV_ASSIGN_OR_RETURN(tls, transport::TLS(config, false));
    // Points into the caller's optional, which therefore has to outlive the client.
    options.tls = &*tls;
  }
  auto [dial, cancel] = base::WithTimeout(ctx, kStepLimit);
  base::Result<std::unique_ptr<Client>> client = Client::Dial(dial, options);
  cancel();
  return client;
}

base::Result<Reply> One(const base::Context& ctx, Client& client,
                        std::initializer_list<std::string_view> args) {
  std::string command;
  AppendCommand(&command, args);
  auto [step, cancel] = base::WithTimeout(ctx, kStepLimit);
  base::Result<std::vector<Reply>> replies = client.Pipeline(step, command, 1);
  cancel();
  if (!replies.ok()) return replies.error();
  // A successful Pipeline returns as many replies as were asked for, here one, so front() exists.
  return std::move(replies->front());
}

}  // namespace

base::Error Probe(const base::Context& ctx, const base::json::Value& config) {
  // Declared before the client, so that it is destroyed after it.
  std::optional<transport::TlsSettings> tls;
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, Open(ctx, config, tls));
  base::Result<Reply> pong = One(ctx, *client, {"PING"});
  client->Close();
  return pong.error();
}

base::Result<Newest> ReadNewest(const base::Context& ctx,
                                const base::json::Value& config) {
  std::optional<transport::TlsSettings> tls;
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Client> client, Open(ctx, config, tls));
  const std::string key(kind::String(config, "key"));
  const std::string format(kind::String(config, "format", "json"));
  Newest out;
  if (kind::String(config, "mode", "list") == "stream") {
    // Walks the stream backwards from its highest ID and stops after one entry.
    base::Result<Reply> r =
        One(ctx, *client, {"XREVRANGE", key, "+", "-", "COUNT", "1"});
    client->Close();
    if (!r.ok()) return r.error();
    // [[id, [field, value, ...]]]
    if (r->type != Reply::Type::kArray || r->elements.empty()) {
      return base::Error(ErrNoData);
    }
    const Reply& entry = r->elements.front();
    if (entry.elements.size() < 2) return base::Error(ErrNoData);
    const std::vector<Reply>& pairs = entry.elements[1].elements;
    const std::string_view field = kind::String(config, "stream_field");
    if (!field.empty()) {
      // Names sit at even positions and values behind them. Stepping by two keeps a value from
      // being taken for a name: in [name, unit, unit, C] the field "unit" yields "C". The bound
      // ignores a name without a value.
      for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i].text == field) {
          out.format = format;
          out.data = pairs[i + 1].text;
          return out;
        }
      }
      return base::Error(ErrMissingField);
    }
    base::JsonWriter w;
    w.BeginObject();
    // A later duplicate field wins, as in a map.
    std::vector<std::pair<std::string_view, std::string_view>> members;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      members.emplace_back(pairs[i].text, pairs[i + 1].text);
    }
    // Has to be stable: equal names keep their order of arrival, so the last of each run is the
    // latest. The fields a=1, b=2, a=3 sort to a=1, a=3, b=2, and the loop below skips a=1 and
    // writes {"a":"3","b":"2"}.
    std::stable_sort(
        members.begin(), members.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) {
        continue;
      }
      w.StringMember(members[i].first, members[i].second);
    }
    w.EndObject();
    QV_ASSIGN_OR_RETURN(out.data, w.Finish());
    // The object built here is JSON whatever `format` the configuration names.
    out.format = "json";
    return out;
  }
  base::Result<Reply> r = One(ctx, *client, {"LINDEX", key, "-1"});
  client->Close();
  if (!r.ok()) return r.error();
  // LINDEX answers null when the key does not exist.
  if (r->type == Reply::Type::kNull) return base::Error(ErrNil);
  out.format = format;
  out.data = std::move(r->text);
  return out;
}

}  // namespace quorvane::redis
