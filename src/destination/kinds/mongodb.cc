// MongoDB: each branch one ordered insert of one document per point.

#include "src/destination/kinds/mongodb.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/mongo/client.h"
#include "src/mongo/options.h"
#include "src/mongo/probe.h"

namespace quorvane::destination::kinds::mongodb {
namespace {

// Owns the client, so the client lives exactly as long as the connection object that Connected
// hands back.
struct MongoConnection : Connection {
  explicit MongoConnection(std::unique_ptr<mongo::Client> c)
      : client(std::move(c)) {}
  std::unique_ptr<mongo::Client> client;
};

// Turns the configuration into options first, so a bad setting is reported before any attempt to
// connect. The connection is made under the context of the send that needs it.
base::Result<std::unique_ptr<MongoConnection>> Open(const SendCall& call) {
  const model::Destination& d = call.destination;
  QV_ASSIGN_OR_RETURN(
      mongo::Options options,
      mongo::OptionsFrom(d.config, AddressOr(d, "url"), /*destination=*/true));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<mongo::Client> client,
                      mongo::Client::Connect(call.ctx, options));
  return std::make_unique<MongoConnection>(std::move(client));
}

// Appends one field value, keeping its kind: the narrow integers as 32-bit
// ones, the wide as 64-bit, bytes as binary. Only an unsigned value beyond
// the signed 64-bit range has no BSON form.
base::Error Append(mongo::Document& doc, const point::Value& value);

// Chooses the branch by type at compile time; dictionaries and lists recurse, which is why Append
// is declared above. An error returns at once with documents or arrays still open, so the caller
// must drop doc, as Build does.
template <typename T>
base::Error AppendScalar(mongo::Document& doc, const T& x) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    doc.Null();
  } else if constexpr (std::is_same_v<T, bool>) {
    doc.Bool(x);
  } else if constexpr (std::is_same_v<T, int8_t> ||
                       std::is_same_v<T, int16_t> ||
                       std::is_same_v<T, int32_t> ||
                       std::is_same_v<T, uint8_t> ||
                       std::is_same_v<T, uint16_t>) {
    doc.Int32(static_cast<int32_t>(x));
  } else if constexpr (std::is_same_v<T, int64_t> ||
                       std::is_same_v<T, uint32_t>) {
    // A uint32 can reach 4294967295, beyond the 2147483647 of a 32-bit signed integer, so it is
    // widened with the 64-bit ones.
    doc.Int64(static_cast<int64_t>(x));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // 9223372036854775807 still fits; one more would turn negative in the cast. The same value
    // would fail on every retry, so the error is permanent.
    if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return PermanentError(std::string(kUnfitUnsigned));
    }
    doc.Int64(static_cast<int64_t>(x));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    doc.Double(static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, std::string>) {
    doc.String(x);
  } else if constexpr (std::is_same_v<T, point::Bytes>) {
    doc.Binary(x.data);
  } else if constexpr (std::is_same_v<T, point::Any>) {
    doc.BeginDocument();
    doc.Key("type_url");
    doc.String(x.type_url);
    doc.Key("value");
    doc.Binary(x.value);
    doc.EndDocument();
  } else if constexpr (std::is_same_v<T, point::Dict>) {
    doc.BeginDocument();
    for (const auto& [key, v] : x) {
      doc.Key(key);
      QV_RETURN_IF_ERROR(Append(doc, v));
    }
    doc.EndDocument();
  } else {
    // Lists, typed or not.
    doc.BeginArray();
    // Elements of a point::List are values of mixed kinds and need Append's dispatch. A
    // vector<bool> packs its bits and need not yield references to bool, so its elements convert
    // straight into the Bool call. Other typed lists already know their element type.
    for (const auto& e : x) {
      if constexpr (std::is_same_v<T, point::List>) {
        QV_RETURN_IF_ERROR(Append(doc, e));
      } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
        doc.Bool(e);
      } else {
        QV_RETURN_IF_ERROR(AppendScalar(doc, e));
      }
    }
    doc.EndArray();
  }
  return base::Error();
}

// Unwraps the variant and passes the held type on; together with AppendScalar it walks nested
// values to any depth.
base::Error Append(mongo::Document& doc, const point::Value& value) {
  return std::visit([&doc](const auto& x) { return AppendScalar(doc, x); },
                    value.variant());
}

// Members appear in the order of the calls, and each Key must be followed by exactly one value or
// one Begin/End pair.
base::Result<mongo::Document> Build(const point::Point& pt,
                                    std::string_view category) {
  const OutputRecord rec = Record(pt, category);
  mongo::Document doc;
  doc.Key("measurement");
  doc.String(rec.measurement);
  doc.Key("tags");
  doc.BeginDocument();
  for (const auto& [key, value] : rec.tags) {
    doc.Key(key);
    doc.String(value);
  }
  doc.EndDocument();
  doc.Key("fields");
  doc.BeginDocument();
  for (const auto& [key, value] : rec.fields) {
    doc.Key(key);
    QV_RETURN_IF_ERROR(Append(doc, value));
  }
  doc.EndDocument();
  doc.Key("timestamp");
  // Written as a 64-bit integer, which keeps the full nanoseconds; a BSON date would hold only
  // milliseconds.
  doc.Int64(rec.timestamp);
  doc.Key("category");
  doc.String(rec.category);
  return doc;
}

}  // namespace

// Connects first, even for an empty branch. Every document is built before the insert, so one
// field that does not fit fails the branch with nothing stored.
SendResult Send(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  base::Result<MongoConnection*> conn =
      Connected<MongoConnection>(call, &scratch, [&] { return Open(call); });
  if (!conn.ok()) return {0, conn.error()};
  std::vector<mongo::Document> docs;
  docs.reserve(call.points.size());
  for (const point::Point& pt : call.points) {
    base::Result<mongo::Document> doc = Build(pt, call.category);
    if (!doc.ok()) return {0, doc.error()};
    docs.push_back(std::move(doc).value());
  }
  // MongoDB refuses an insert command without documents, so an empty branch ends here as a
  // success.
  if (docs.empty()) return {};
  const base::json::Value& config = call.destination.config;
  return {0, conn.value()->client->InsertMany(
                 kind::String(config, "database"),
                 kind::String(config, "collection"), docs)};
}

// Passes the same destination flag as Open, so the probe and the sends read the configuration in
// the same mode.
void Probe(const kind::ProbeCall& call) {
  kind::ServiceOutcome(
      call.checks,
      quorvane::mongo::Probe(call.ctx, call.config, /*destination=*/true));
}

}  // namespace quorvane::destination::kinds::mongodb
