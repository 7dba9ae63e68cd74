#include "src/point/point_pb.h"

#include <gtest/gtest.h>

namespace quorvane::point {
namespace {

TEST(PointPbRegistry, LooksUpByFullNameAndNumber) {
  const MessageDescriptor* pts = FindMessageByName("point.PBPoints");
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->index, 8);
  const FieldDescriptor* arr = pts->FindFieldByNumber(1);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->wire_type(), kWireBytes);
  EXPECT_EQ(arr->type_name, "point.PBPoint");
  EXPECT_EQ(FindMessageByName("point.Nope"), nullptr);
  EXPECT_EQ(String(MetricType::EXPONENTIAL_HISTOGRAM_START_TIME),
            "EXPONENTIAL_HISTOGRAM_START_TIME");
  EXPECT_EQ(String(static_cast<MetricType>(99)), "99");
  EXPECT_EQ(String(KeyType::NIL), "NIL");
}

}  // namespace
}  // namespace quorvane::point
