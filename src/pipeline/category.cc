#include "src/pipeline/category.h"

#include <fmt/format.h>

#include "src/base/strconv.h"

namespace quorvane::pipeline {

base::Result<point::Category> Category(std::string_view name) {
  if (name.empty()) name = kDefaultCategory;
  const point::Category c = point::CatString(name);
  // Codes 0 to 2 (unknown, dynamic_vq and the metrics alias) are never
  // processed.
  if (static_cast<int32_t>(c) <=
      static_cast<int32_t>(point::Category::kMetrics)) {
    return base::Error::New(
        fmt::format("不支持的数据类型 {}", base::Quote(name)));
  }
  return c;
}

}  // namespace quorvane::pipeline
