/*
 * Checks the text produced for failure records, from exact layout to the size limit. Branch and
 * Received build the two kinds of record, and the tests pass them to SampleText and compare the
 * text itself or the JSON parsed back from it.
 */
#include "src/server/sample_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/engine/route.h"
#include "src/model/json.h"
#include "src/point/encode.h"
#include "src/point/new_point.h"

namespace quorvane::server {
namespace {

constexpr int64_t kReceivedAt = 1700000000000000000;

// A failure record of a routed branch holding `points`.
model::Item Branch(const std::vector<point::Point>& points) {
  // The body is encoded as protobuf because SampleText decodes a record with a category as that
  // format.
  auto enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  base::Result<std::vector<std::string>> body = enc->Encode(points);
  EXPECT_TRUE(body.ok() && body->size() == 1u);
  engine::Prepared p;
  // The expectation above does not stop the helper, so an encoding failure falls back to an empty
  // body instead of indexing an empty vector.
  p.body = body.ok() && !body->empty() ? (*body)[0] : "";
  p.count = static_cast<int64_t>(points.size());
  p.destination_id = "d1";
  model::Item item;
  item.id = 7;
  item.flow_id = "f1";
  item.category = "logging";
  item.payload = engine::MarshalPrepared(p).value();
  return item;
}

// A failure record of a received batch.
model::Item Received(std::string format, std::string data) {
  // The category is left empty, which makes SampleText read the payload as a batch with its own
  // format.
  model::Batch b;
  b.format = std::move(format);
  b.data = std::move(data);
  b.received_at = kReceivedAt;
  model::Item item;
  item.id = 8;
  item.flow_id = "f1";
  item.payload = model::MarshalJson(b).value();
  return item;
}

point::Point Pt(std::string name, int64_t v, int64_t time) {
  return point::NewPoint(std::move(name), {point::NewKV("v", v)},
                         {point::WithTimestamp(time)});
}

// Pins the details a parser would hide: "a" comes before "b" although it was added later, bytes
// appear as base64, and the characters <, > and & are escaped.
TEST(SampleTextTest, ExactLayoutOfOnePoint) {
  point::Point pt = point::NewPoint(
      "web",
      {point::NewKV("b", point::Bytes{"hi"}), point::NewKV("a", 1.5),
       point::NewKV("msg", std::string("<ok>&"))},
      {point::WithTimestamp(42)});
  pt.AddTag("host", "h1");
  EXPECT_EQ(SampleText(Branch({pt})),
            "[\n"
            "  {\n"
            "    \"fields\": {\n"
            "      \"a\": 1.5,\n"
            "      \"b\": \"aGk=\",\n"
            "      \"msg\": \"\\u003cok\\u003e\\u0026\"\n"
            "    },\n"
            "    \"measurement\": \"web\",\n"
            "    \"tags\": {\n"
            "      \"host\": \"h1\"\n"
            "    },\n"
            "    \"time\": 42\n"
            "  }\n"
            "]");
}

TEST(SampleTextTest, BranchesAndReceivedBatches) {
  struct Case {
    const char* label;
    model::Item item;
    // Measurements in order; nullptr: no text at all.
    std::vector<std::string> names;
    // False expects the empty text, which differs from an empty `names` with text true: that case
    // expects an empty array.
    bool text = true;
  };
  const Case cases[] = {
      {"a routed branch of three points",
       Branch({Pt("cpu", 1, 1), Pt("mem", 2, 2), Pt("disk", 3, 3)}),
       {"cpu", "mem", "disk"}},
      {"a received JSON batch names its points after the flow",
       Received("json", R"([{"a":1},{"measurement":"x"},{"c":"y"}])"),
       {"f1", "f1", "f1"}},
      {"a received text batch", Received("text", "one\ntwo\n"), {"f1", "f1"}},
      {"nothing decoded", Received("text", ""), {}},
      {"a branch payload that is not JSON",
       [] {
         model::Item i = Branch({Pt("cpu", 1, 1)});
         i.payload = "{";
         return i;
       }(),
       {},
       false},
      {"a batch that does not decode", Received("json", "{"), {}, false},
      {"a branch body that is not point protobuf",
       [] {
         engine::Prepared p;
         // Each byte has its continuation bit set, so the varint that should open a protobuf field
         // never ends and decoding must fail.
         p.body = "\xff\xff\xff";
         model::Item i;
         i.flow_id = "f1";
         i.category = "metric";
         i.payload = engine::MarshalPrepared(p).value();
         return i;
       }(),
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = SampleText(c.item);
    if (!c.text) {
      EXPECT_EQ(text, "");
      continue;
    }
    if (c.names.empty()) {
      EXPECT_EQ(text, "[]");
      continue;
    }
    base::Result<base::json::Value> v = base::json::Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    ASSERT_EQ(v->size(), c.names.size());
    // Comparing by index checks that the points keep their order as well as their names.
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(v->array()[i].Find("measurement")->string_value(), c.names[i]);
    }
  }
}

TEST(SampleTextTest, AtMost256KiB) {
  // The text of one record of `n` letters is a fixed frame plus n bytes.
  auto text_of = [](size_t n) {
    return SampleText(Received("text", std::string(n, 'a')));
  };
  // One letter is taken off to leave the frame. If the text of one letter were 101 bytes, the
  // frame would be 100 and `fits` would be 262144 - 100 = 262044.
  const size_t frame = text_of(1).size() - 1;
  ASSERT_GT(frame, 0u);
  const size_t fits = kMaxSampleTextBytes - frame;
  EXPECT_EQ(text_of(fits).size(), kMaxSampleTextBytes);
  // The limit itself is allowed, so one byte more is the first length to give no text.
  EXPECT_EQ(text_of(fits + 1), "");
}

}  // namespace
}  // namespace quorvane::server
