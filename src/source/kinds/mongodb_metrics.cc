/*
 * Polls a MongoDB server with one serverStatus command per interval and turns the numbers in its
 * nested reply into one flat point. PollMongodb opens the client, then gives PollEvery a closure
 * that sends the command, flattens the reply and emits the point through the adapter. The client
 * and the command are built once and reused by each poll, while the reply and the fields are new
 * every time.
 */
#include "src/source/kinds/mongodb_metrics.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "src/mongo/client.h"
#include "src/mongo/document.h"
#include "src/mongo/options.h"
#include "src/mongo/probe.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {
namespace {

// Levels count from 1 at the document passed in: members of one at level 100 are still read, a
// document at level 101 is skipped. This also bounds the recursion on a deeply nested reply.
constexpr int kMaxDepth = 100;

void Flatten(std::string_view prefix, const mongo::Document& doc,
             point::Dict* target, int depth) {
  using Type = mongo::Document::Member::Type;
  for (const mongo::Document::Member& m : doc.Members()) {
    // With an empty prefix, {"mem": {"bits": 64}} gives "mem", then "mem_bits" = 64. When two
    // paths join to the same name, the later member overwrites the earlier one.
    std::string name =
        prefix.empty() ? m.key : std::string(prefix) + "_" + m.key;
    switch (m.type) {
      case Type::kInt32:
      case Type::kInt64:
        (*target)[std::move(name)] = m.integer;
        break;
      case Type::kDouble:
        (*target)[std::move(name)] = m.real;
        break;
      case Type::kDocument:
        if (depth < kMaxDepth) Flatten(name, *m.document, target, depth + 1);
        break;
      case Type::kNull:
      case Type::kOther:
        break;
    }
  }
}

}  // namespace

void MongodbMetricsProbe(const kind::ProbeCall& call) {
  kind::ServiceOutcome(
      call.checks, mongo::Probe(call.ctx, call.config, /*destination=*/false));
}

void FlattenBSON(std::string_view prefix, const mongo::Document& doc,
                 point::Dict* target) {
  Flatten(prefix, doc, target, 1);
}

base::Error PollMongodb(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  // The string is the source's whole say: credentials and TLS are in it.
  QV_ASSIGN_OR_RETURN(mongo::Options options,
                      mongo::OptionsFrom(config, TextValue(config, "url"),
                                         /*destination=*/false));
  options.server_selection = std::chrono::seconds(10);
  options.socket = std::chrono::seconds(20);
  QV_ASSIGN_OR_RETURN(std::unique_ptr<mongo::Client> client,
                      mongo::Client::Open(options));
  mongo::Document command;
  // MongoDB takes the first key of a command document as the command's name, so this key has to
  // stay first.
  command.Key("serverStatus");
  command.Int32(1);
  return PollEvery(adapter, ctx, [&]() -> base::Error {
    if (adapter.guard) QV_RETURN_IF_ERROR(adapter.guard());
    QV_ASSIGN_OR_RETURN(mongo::Document reply,
                        client->Command("admin", command));
    point::Dict fields;
    FlattenBSON("", reply, &fields);
    point::Point p = point::NewPoint("mongodb", point::NewKVs(fields));
    return adapter.Points(ctx, "metric", std::span<const point::Point>(&p, 1));
  });
}

}  // namespace quorvane::source::kinds
