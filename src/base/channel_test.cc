#include "src/base/channel.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvane::base {
namespace {

TEST(SlotsTest, RefusesOnceEverySlotIsHeldAndTakesAgainAfterARelease) {
  Slots slots(2);
  std::optional<SlotHold> first(std::in_place, slots);
  SlotHold second(slots);
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(second.held());
  {
    SlotHold refused(slots);
    EXPECT_FALSE(refused.held());
  }
  // A refused hold gave nothing back: still full.
  EXPECT_FALSE(SlotHold(slots).held());
  first.reset();
  EXPECT_TRUE(SlotHold(slots).held());
  Slots none(0);
  EXPECT_FALSE(SlotHold(none).held());
}

}  // namespace
}  // namespace quorvane::base
