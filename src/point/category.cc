#include "src/point/category.h"

#include <array>

namespace quorvane::point {
namespace {

struct CategoryRow {
  std::string_view name;
  std::string_view alias;  // Empty: no alias.
  std::string_view url;
};

// One row per category number; the row's index is the number.
constexpr std::array<CategoryRow, 18> kCategories = {{
    {"unknown", "UNKNOWN", "/v1/write/unknown"},
    {"dynamic_vq", "DYNAMIC_VQ", "/v1/write/dynamic_vq"},
    {"metrics", "", "/v1/write/metrics"},
    {"metric", "M", "/v1/write/metric"},
    {"network", "N", "/v1/write/network"},
    {"keyevent", "E", "/v1/write/keyevent"},
    {"object", "O", "/v1/write/object"},
    {"object_change", "OCH", "/v1/write/object_change"},
    {"custom_object", "CO", "/v1/write/custom_object"},
    {"logging", "L", "/v1/write/logging"},
    {"tracing", "T", "/v1/write/tracing"},
    {"rum", "R", "/v1/write/rum"},
    {"security", "S", "/v1/write/security"},
    {"profiling", "P", "/v1/write/profiling"},
    {"dialtesting", "DT", "/v1/write/dialtesting"},
    {"execution_log", "EL", "/v1/write/siem_logging"},
    {"llm", "LLM", "/v1/write/langfuse-v2"},
    {"agent_llm", "AL", "/v1/write/agent_llm"},
}};

// Lookups by text must not depend on search order.
constexpr bool UniqueColumns() {
  for (size_t i = 0; i < kCategories.size(); ++i) {
    for (size_t j = i + 1; j < kCategories.size(); ++j) {
      if (kCategories[i].name == kCategories[j].name) return false;
      if (kCategories[i].url == kCategories[j].url) return false;
    }
  }
  return true;
}
static_assert(UniqueColumns(), "category names and paths must be unique");

const CategoryRow* Row(Category c) {
  const auto n = static_cast<int32_t>(c);
  if (n < 0 || n >= static_cast<int32_t>(kCategories.size())) return nullptr;
  return &kCategories[static_cast<size_t>(n)];
}

}  // namespace

std::string_view String(Category c) {
  const CategoryRow* row = Row(c);
  return row ? row->name : kCategories[0].name;
}

std::string_view Alias(Category c) {
  const CategoryRow* row = Row(c);
  return (row && !row->alias.empty()) ? row->alias : kCategories[0].alias;
}

std::string_view URL(Category c) {
  const CategoryRow* row = Row(c);
  return row ? row->url : kCategories[0].url;
}

Category CatString(std::string_view s) {
  for (size_t i = 1; i < kCategories.size(); ++i) {
    if (kCategories[i].name == s) return static_cast<Category>(i);
  }
  return Category::kUnknown;
}

Category CatURL(std::string_view s) {
  for (size_t i = 1; i < kCategories.size(); ++i) {
    if (kCategories[i].url == s) return static_cast<Category>(i);
  }
  return Category::kUnknown;
}

std::span<const Key> RequiredKeysByCategory(Category c) {
  switch (c) {
    case Category::kLogging:
      return RequiredLoggingKeys();
    case Category::kObject:
      return RequiredObjectKeys();
    default:
      return {};
  }
}

std::span<const Key> DisabledKeysByCategory(Category c) {
  switch (c) {
    case Category::kLogging:
      return DisabledLoggingKeys();
    case Category::kObject:
      return DisabledObjectKeys();
    default:
      return {};
  }
}

}  // namespace quorvane::point
