/*
 * Accepts metrics pushed in the Pushgateway style, where the body holds the samples and the URL
 * path holds labels for all of them. PushgatewayPush parses the body into points, has
 * PushgatewayLabels read the path, sets those labels as tags on every point and appends at most
 * one batch to the call's output. A failure at any step returns before that append, so a push is
 * taken whole or not at all.
 */
#include "src/source/kinds/prometheus_pushgateway.h"

#include <utility>
#include <vector>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/point/kvs.h"
#include "src/source/adapter.h"
#include "src/source/prometheus.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrPushgatewayPath{
    "Pushgateway 路径应为 metrics/job/<job>[/label/value]"};

// Unpadded URL-safe base64; trailing "=" are dropped first.
base::Result<std::string> RawUrlBase64(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  // The decoder is given the standard alphabet with padding, so "-" and "_" are translated and "="
  // is added back: "YQ" becomes "YQ==", which decodes to "a". Standard-only characters are refused
  // first, since after the translation they would look valid.
  std::string std_form;
  std_form.reserve(v.size() + 3);
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+' || c == '/' || c == '=') {
      return base::Error::New(
          "illegal base64 data at input byte " + std::to_string(i));
    }
    std_form.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (std_form.size() % 4 != 0) std_form.push_back('=');
  return base::Base64Decode(std_form);
}

}  // namespace

base::Result<std::map<std::string, std::string>> PushgatewayLabels(
    std::string_view path) {
  std::map<std::string, std::string> labels;
  if (path.empty()) return labels;
  path = base::Trim(path, "/");
  const std::vector<std::string_view> parts = base::Split(path, '/');
  // "metrics" plus name and value pairs always makes an odd count: "/metrics/job/api/instance/a"
  // has 5 parts and gives job=api, instance=a. An empty path gives no labels, but "/" is trimmed
  // to nothing and fails here.
  if (parts.size() < 3 || parts.size() % 2 == 0 || parts[0] != "metrics") {
    return ErrPushgatewayPath;
  }
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    std::string_view name = parts[i];
    std::string value(parts[i + 1]);
    constexpr std::string_view kB64 = "@base64";
    // The suffix lets a value hold a slash: "job@base64/YS9i" gives job = "a/b". A lone "=" stands
    // for the empty value.
    if (name.size() >= kB64.size() &&
        name.substr(name.size() - kB64.size()) == kB64) {
      name.remove_suffix(kB64.size());
      if (value == "=") {
        value.clear();
      } else {
        QV_ASSIGN_OR_RETURN(value, RawUrlBase64(value));
      }
    }
    // When a name occurs twice in the path, the later value wins.
    labels.insert_or_assign(std::string(name), std::move(value));
  }
  return labels;
}

PushResult PushgatewayPush(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  base::Result<std::vector<point::Point>> points = Prometheus(*body);
  if (!points.ok()) return PushResult{std::nullopt, points.error()};
  base::Result<std::map<std::string, std::string>> labels =
      PushgatewayLabels(call.request.path);
  if (!labels.ok()) return PushResult{std::nullopt, labels.error()};
  for (point::Point& p : *points) {
    for (const auto& [name, value] : *labels) {
      point::SetTag(p.KVs(), name, value);
    }
  }
  base::Result<std::optional<model::Batch>> batch =
      call.adapter.PointsBatch("metric", *points);
  if (!batch.ok()) return PushResult{std::nullopt, batch.error()};
  // Without a batch the push still succeeds and adds nothing.
  if (*batch) call.out.push_back(std::move(**batch));
  return PushResult{std::nullopt, base::Error()};
}

}  // namespace quorvane::source::kinds
