/*
 * Turns points into structured log entries and writes them in chunks. Check vets the settings that
 * the log name and resource are later built from. Send builds the resource, serializes every point
 * through Entry, and starts writing only once all entries have passed the size limit. The log name
 * and resource are made once per call and shared by its chunks. Probe uses the same Connect, but
 * with a read scope.
 */
#include "src/destination/kinds/gcp_stackdriver_logs.h"

#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::gcp_stackdriver_logs {

base::Error Check(const model::Destination& d) {
  const base::json::Value& config = d.config;
  QV_RETURN_IF_ERROR(CheckCloudEndpoint(config));
  QV_RETURN_IF_ERROR(CheckCloudCredentials(config));
  // A pointer tells an absent setting from an empty one: absent is accepted and Resource falls
  // back to "global", while an explicit "" is refused.
  const std::string* resource_type = kind::FindString(config, "resource_type");
  // LogName inserts the project unescaped, so a slash in it would add path segments. The log id is
  // escaped there and is limited only in length: 512 bytes pass, 513 do not.
  if (kind::String(config, "project").find_first_of("/\r\n") !=
          std::string_view::npos ||
      kind::String(config, "log_id").size() > 512 ||
      (resource_type != nullptr && resource_type->empty())) {
    return base::Error::New("Cloud Logging 项目、日志 ID 或资源类型无效");
  }
  // Labels are optional. {"zone":"z"} passes; an array, {"zone":1} and {"":"z"} are refused.
  if (const base::json::Value* labels = config.Find("resource_labels")) {
    bool ok = labels->is_object();
    if (ok) {
      for (const auto& member : labels->object()) {
        if (member.first.empty() || !member.second.is_string()) ok = false;
      }
    }
    if (!ok) return base::Error::New("resource_labels 应为字符串值 JSON 对象");
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::gcp_stackdriver_logs

// One log entry per point, its JSON output record as the payload; every
// entry checked before the first write, the branch cut into as few writes
// as the service's limits allow, each accepted whole or not at all.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/base/json_writer.h"
#include "src/base/url.h"
#include "src/destination/cloud_family.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/gcp/client.h"

namespace quorvane::destination::kinds::gcp_stackdriver_logs {
namespace {

// The service's limits: one entry, entries per write, bytes per write.
constexpr size_t kMaxEntryBytes = 256 << 10;
constexpr size_t kMaxWriteEntries = 1000;
// Equals 8,388,608 bytes, which 32 entries of the largest permitted size fill exactly.
constexpr size_t kMaxWriteBytes = 8 << 20;

struct LoggingConnection : Connection {
  explicit LoggingConnection(gcp::LoggingClient c) : client(std::move(c)) {}
  gcp::LoggingClient client;
};

// `probe` selects the access scope: reading for the log listing, writing for entries.
base::Result<LoggingConnection*> Connect(const SendCall& call,
                                         std::unique_ptr<Connection>* scratch,
                                         bool probe) {
  return Connected<LoggingConnection>(
      call, scratch, [&]() -> base::Result<std::unique_ptr<LoggingConnection>> {
        const model::Destination& d = call.destination;
        QV_ASSIGN_OR_RETURN(
            gcp::ClientConfig config,
            GcpConfig(call, RecordOrSetting(d.token, d.config, "token"),
                      probe ? gcp::kScopeLoggingRead
                            : gcp::kScopeLoggingWrite));
        return std::make_unique<LoggingConnection>(
            gcp::LoggingClient(std::move(config)));
      });
}

// The monitored resource of every write: its type and labels, "global"
// carrying the project.
base::Result<std::string> Resource(const base::json::Value& config) {
  std::map<std::string, std::string> labels;
  if (const base::json::Value* given = config.Find("resource_labels");
      given != nullptr && given->is_object()) {
    for (const auto& [k, v] : given->object()) {
      if (v.is_string()) labels[k] = v.string_value();
    }
  }
  const std::string_view type =
      kind::String(config, "resource_type", "global");
  // Runs after the configured labels are copied, so for "global" the project setting replaces a
  // configured project_id. Other types keep theirs: "k8s" with project_id "mine" stays "mine".
  if (type == "global") {
    labels["project_id"] = std::string(kind::String(config, "project"));
  }
  base::JsonWriter w;
  w.BeginObject();
  // The member is left out when there are no labels, so a bare "k8s" resource becomes
  // {"type":"k8s"}.
  if (!labels.empty()) {
    w.Key("labels");
    w.BeginObject();
    for (const auto& [k, v] : labels) w.StringMember(k, v);
    w.EndObject();
  }
  w.StringMember("type", type);
  w.EndObject();
  return w.Finish();
}

// Serializes what is particular to one point. The log name and resource are not repeated here,
// since WriteEntries receives them once for the whole chunk.
base::Result<std::string> Entry(const point::Point& pt) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("jsonPayload");
  Record(pt, "logging").Write(w);
  const std::map<std::string, std::string, std::less<>> tags = pt.MapTags();
  if (!tags.empty()) {
    w.Key("labels");
    w.BeginObject();
    for (const auto& [k, v] : tags) w.StringMember(k, v);
    w.EndObject();
  }
  w.StringMember("severity", Severity(pt));
  w.StringMember("timestamp", Timestamp(pt));
  w.EndObject();
  return w.Finish();
}

}  // namespace

// A log_id of "a/b" in project "proj" gives "projects/proj/logs/a%2Fb"; without the escape the
// slash would start another segment.
std::string LogName(const base::json::Value& config) {
  return "projects/" + std::string(kind::String(config, "project")) +
         "/logs/" + base::PathEscape(kind::String(config, "log_id", "quorvane"));
}

std::string Severity(const point::Point& pt) {
  std::string sev;
  // First pass, tags only: the search stops at the first "status" tag, whether or not it holds
  // text.
  for (const point::Field& f : pt.KVs()) {
    if (!f.is_tag || f.key != "status") continue;
    if (const auto* s = std::get_if<point::Field_S>(&f.val)) sev = s->s;
    break;
  }
  // Second pass, tags and fields alike, stopping at the first "status". A text field ahead of the
  // tag therefore wins ("debug" before tag "info" gives DEBUG), a field behind the tag is not
  // reached, and a number in front leaves the tag's value standing.
  for (const point::Field& f : pt.KVs()) {
    if (f.key != "status") continue;
    if (const auto* s = std::get_if<point::Field_S>(&f.val)) sev = s->s;
    break;
  }
  for (char& c : sev) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The short forms are mapped before the lookup because the list below does not contain them.
  if (sev == "ERR") return "ERROR";
  if (sev == "WARN") return "WARNING";
  for (const char* known : {"DEFAULT", "DEBUG", "INFO", "NOTICE", "WARNING",
                            "ERROR", "CRITICAL", "ALERT", "EMERGENCY"}) {
    if (sev == known) return sev;
  }
  // Reached by a point without a status, whose `sev` is still empty, and by unknown words such as
  // "loud".
  return "DEFAULT";
}

SendResult Send(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  base::Result<LoggingConnection*> conn = Connect(call, &scratch, false);
  if (!conn.ok()) return {0, CloudDeliveryError(conn.error())};
  if (call.points.empty()) return {};
  const base::json::Value& config = call.destination.config;
  base::Result<std::string> resource = Resource(config);
  if (!resource.ok()) return {0, PermanentError("Cloud Logging 日志无法编码")};
  std::vector<std::string> entries;
  entries.reserve(call.points.size());
  for (const point::Point& pt : call.points) {
    base::Result<std::string> entry = Entry(pt);
    if (!entry.ok()) return {0, PermanentError("Cloud Logging 日志无法编码")};
    // Measures the serialized entry, JSON syntax included, so a message of 262,144 characters is
    // already too large. One such entry fails the whole batch before anything is written.
    if (entry.value().size() > kMaxEntryBytes) {
      return {0, PermanentError("Cloud Logging 单条日志超过 256 KiB")};
    }
    entries.push_back(std::move(entry).value());
  }
  const std::string log_name = LogName(config);
  size_t start = 0;
  while (start < entries.size()) {
    // Each chunk takes its first entry unconditionally, which guarantees progress. That entry
    // cannot break the byte limit, as it was held to 256 KiB above.
    size_t end = start + 1;
    size_t bytes = entries[start].size();
    // Extends the chunk [start, end) while both limits hold. With 1,001 small entries the first
    // chunk is [0, 1000) and the second [1000, 1001).
    while (end < entries.size() && end - start < kMaxWriteEntries &&
           bytes + entries[end].size() <= kMaxWriteBytes) {
      bytes += entries[end].size();
      ++end;
    }
    base::Error err = conn.value()->client.WriteEntries(
        call.ctx, log_name, resource.value(),
        std::span<const std::string>(entries).subspan(start, end - start));
    // Chunks before the failing one are already written and later ones are not attempted; the
    // single error stands for the whole call.
    if (!err.ok()) return {0, CloudDeliveryError(err)};
    start = end;
  }
  return {};
}

// Lists logs under the project and does not use log_id, so the check concerns access to the
// project, not the presence of the configured log.
base::Error Probe(const SendCall& call) {
  std::unique_ptr<Connection> scratch;
  QV_ASSIGN_OR_RETURN(LoggingConnection * conn, Connect(call, &scratch, true));
  return conn->client.ListLogs(
      call.ctx, kind::String(call.destination.config, "project"), 1);
}

void Diagnose(const kind::ProbeCall& call) {
  DiagnoseCloud(call, kGcpStackdriverLogs.row.type);
}

}  // namespace quorvane::destination::kinds::gcp_stackdriver_logs
