#include "src/destination/kinds/prometheus_remote_write.h"

#include "src/base/utf8.h"

namespace quorvane::destination::kinds::prometheus_remote_write {

// The tenant goes into a request header as it is.
base::Error Check(const model::Destination& d) {
  const base::json::Value* v = d.config.Find("tenant_id");
  if (v == nullptr) return base::Error();
  if (!v->is_string() || v->string_value().size() > 150) {
    return base::Error::New("Remote Write tenant_id 须为至多150字符的字符串");
  }
  std::string_view s = v->string_value();
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune < 33 || r.rune > 126) {
      return base::Error::New(
          "Remote Write tenant_id 须为无空格的可打印 ASCII");
    }
    s.remove_prefix(r.width);
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::prometheus_remote_write
