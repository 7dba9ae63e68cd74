/*
 * Checks the options chosen for each category by their effect: the list from PtCatOption is
 * resolved through point::GetCfg and the resulting settings are compared with a table. A second
 * step compares key table sizes for logging and object points.
 */
#include "src/ptinput/utils/utils.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace quorvane::ptinput::utils {
namespace {

using point::Category;

TEST(PtCatOptionTest, SettingsByCategory) {
  struct Case {
    const char* label;
    Category c;
    size_t options;
    bool dot_in_key;
    bool str_field;
    bool has_required_keys;
  };
  // The rows with 0 options show the defaults: dots and string fields allowed, no required keys.
  // The other rows differ from these in at least one setting. The last row casts a number without
  // a table entry, to reach the default case.
  const Case cases[] = {
      {"metric", Category::kMetric, 2, true, false, false},
      {"network", Category::kNetwork, 1, false, true, false},
      {"keyevent", Category::kKeyEvent, 1, false, true, false},
      {"tracing", Category::kTracing, 1, false, true, false},
      {"rum", Category::kRUM, 1, false, true, false},
      {"security", Category::kSecurity, 1, false, true, false},
      {"profiling", Category::kProfiling, 1, false, true, false},
      {"object", Category::kObject, 4, false, true, true},
      {"custom_object", Category::kCustomObject, 4, false, true, true},
      {"logging", Category::kLogging, 4, false, true, true},
      {"dialtesting", Category::kDialTesting, 4, false, true, true},
      {"unknown", Category::kUnknown, 0, true, true, false},
      {"metrics", Category::kMetrics, 0, true, true, false},
      {"object_change", Category::kObjectChange, 0, true, true, false},
      {"agent_llm", Category::kAgentLLM, 0, true, true, false},
      {"outside the table", static_cast<Category>(99), 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto opts = PtCatOption(c.c);
    // The list length is checked too, since an added or lost option need not show in the three
    // settings below.
    EXPECT_EQ(opts.size(), c.options);
    auto cfg = point::GetCfg(opts);
    EXPECT_EQ(cfg->enable_dot_in_key, c.dot_in_key);
    EXPECT_EQ(cfg->enable_str_field, c.str_field);
    EXPECT_EQ(!cfg->required_keys.empty(), c.has_required_keys);
  }
  // Object and logging points take their own category's key tables.
  auto logging = point::GetCfg(PtCatOption(Category::kLogging));
  auto object = point::GetCfg(PtCatOption(Category::kObject));
  // The expected count is looked up from the point model, so a key added there needs no change
  // here.
  EXPECT_EQ(logging->required_keys.size(),
            point::RequiredKeysByCategory(Category::kLogging).size());
  EXPECT_EQ(object->disabled_keys.size(),
            point::DisabledKeysByCategory(Category::kObject).size());
}

}  // namespace
}  // namespace quorvane::ptinput::utils
