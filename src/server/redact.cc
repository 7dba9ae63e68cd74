#include "src/server/redact.h"

#include <string>

#include "src/base/strings.h"

namespace quorvane::server {

bool Sensitive(std::string_view key) {
  const std::string k = base::ToLower(key);
  for (std::string_view part : {"password", "token", "secret", "credentials",
                                "api_key", "access_key"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return k == "url" || k == "urls" || k == "http_sd_url" || k == "headers";
}

base::json::Value MaskConfig(const base::json::Value& config) {
  if (!config.is_object()) return config;
  base::json::Object out;
  out.reserve(config.size());
  for (const base::json::Member& m : config.object()) {
    const bool empty_text =
        m.second.is_string() && m.second.string_value().empty();
    if (Sensitive(m.first) && !empty_text) {
      out.emplace_back(m.first, base::json::Value(kMasked));
    } else {
      out.push_back(m);
    }
  }
  return base::json::Value(std::move(out));
}

model::Flow Redact(model::Flow flow) {
  flow.source.config = MaskConfig(flow.source.config);
  return flow;
}

model::Destination RedactDestination(model::Destination destination) {
  destination.config = MaskConfig(destination.config);
  if (!destination.token.empty()) destination.token = std::string(kMasked);
  return destination;
}

}  // namespace quorvane::server
