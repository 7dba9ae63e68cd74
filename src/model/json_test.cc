/*
 * Pins the JSON forms of the model records in both directions: the exact text written, what
 * reading accepts or ignores, and the wording of the errors. Records are built in code or read
 * from literal text, then marshalled and compared byte for byte. Batches have a reading path of
 * their own, so the same texts are also given to the general path, and both must agree on values
 * and on messages. The remaining tests push nesting up to its limits and far past them.
 */
#include "src/model/json.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/json/parse.h"
#include "src/base/strconv.h"
#include "src/testing/nested_json.h"

namespace quorvane::model {
namespace {

namespace json = base::json;

// A failed write is recorded and yields an empty string, so the caller's comparison still runs.
// The error is read only when the check fails, because the streamed operands are evaluated only
// then.
template <typename T>
std::string Marshal(const T& v) {
  base::Result<std::string> text = MarshalJson(v);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.value_or("");
}

// Reads `text`, checks that writing the record gives `text` back byte for
// byte, and returns the record.
template <typename T>
T RoundTrip(const std::string& text) {
  // The ASSERT macros return void and cannot be used in a function that returns a record. The
  // check therefore only records the failure, and the early return below keeps an empty result
  // from being dereferenced.
  base::Result<T> v = UnmarshalJson<T>(text);
  EXPECT_TRUE(v.ok()) << v.error().message();
  if (!v.ok()) return T{};
  EXPECT_EQ(Marshal(*v), text);
  return *v;
}

// Fills the record so that many writing rules show at once: a name with characters to escape and
// non-ASCII text, maps with unsorted keys, and an empty destination_id that must still be written.
Flow FullFlow() {
  Flow f;
  f.worker_ids = {"w1", "w2"};
  f.ack_policy = "local";
  f.id = "f1";
  f.name = "<流>&";
  f.source.type = "http";
  // The keys are out of order here and come out sorted. The value of "big" is 2^64-1, which a
  // double could not hold exactly. The value 2.0 is held as a double but written as 2, and the
  // line separator is decoded here and escaped again on writing.
  f.source.config =
      *json::Parse(R"({"z":1,"a":[1.5,"x",null],"big":18446744073709551615,)"
                   R"("f":2.0,"neg":-3,"m":{"y":true,"b":"\u2028"}})");
  f.pipelines =
      std::map<std::string, std::string>{{"metric", "a"}, {"logging", "b"}};
  f.destination_ids = {"d1", "d2"};
  // The two rules differ in what they leave out: this one has a value and a destination list, the
  // next a single destination and a condition tree. Between them they show each optional member
  // both present and omitted.
  RouteRule by_value;
  by_value.value = "prod";
  by_value.destination_ids = {"d2"};
  RouteRule by_tree;
  by_tree.destination_id = "d3";
  RouteCondition leaf{.tag = "host", .op = "eq", .value = "a"};
  by_tree.when = RouteCondition{.match = "any", .conditions = {{leaf}}};
  f.routing = Routing{.tag = "env", .rules = {{by_value, by_tree}}};
  f.queue_bytes = 1048576;
  f.enabled = true;
  f.revision = 7;
  return f;
}

// Several rows differ only in absent against empty, the distinction easiest to lose: pipelines as
// null or {}, data as null or "", while an empty configuration or condition list vanishes
// altogether. The expected texts are adjacent raw literals that the language joins, so the line
// breaks between them add nothing to the text.
TEST(JsonWriteTest, ExactText) {
  Destination dest{.id = "d", .name = "n", .url = "https://x"};
  Destination full_dest{.id = "d",
                        .name = "n",
                        .url = "",
                        .token = "t",
                        .type = "http",
                        .config = *json::Parse(R"({"k":"v","a":0})")};
  // Starts as a copy of the plain destination, and its expected text is the same too: a
  // configuration that is an empty object is omitted just like a null one.
  Destination empty_config = dest;
  empty_config.config = json::Value::MakeObject();
  Version version;
  version.destination = {.id = "m"};
  // Inserted with "b" first; the expected text has "a" first, since maps are written with sorted
  // keys.
  version.destinations["b"] = {.id = "b"};
  version.destinations["a"] = {.id = "a"};
  // The data shows the base64 form: "hi" is the bytes 68 69 in hex, whose bits regroup into 26, 6
  // and 36, giving "aGk" and one padding sign.
  Batch batch{.cursor_key = "c",
              .format = "lp",
              .category = "metric",
              .data = std::string("hi"),
              .tags = {{"b", "2"}, {"a", "1"}},
              .received_at = 1700000000000000000};
  // Assigning an empty string makes the data present, which sets this batch apart from a default
  // one: it is written as "" and the default as null.
  Batch empty_data;
  empty_data.data = std::string();
  // The payload starts with a zero byte, so its length is given explicitly; without it the string
  // would end before the first byte. The bytes 00 01 encode as "AAE=".
  Item item{.worker_id = "w",
            .receipt = 3,
            .cursor_key = "k",
            .id = 9,
            .flow_id = "f",
            .version_id = 2,
            .state = "ready",
            .category = "metric",
            .payload = std::string("\x00\x01", 2),
            .error = "e",
            .attempts = 1,
            .created_at = 5,
            .destination_id = "d"};
  // An empty condition list is written the same as an absent one, so writing this record and
  // reading it back does not restore the list.
  RouteCondition present_empty{.tag = "x",
                               .conditions = std::vector<RouteCondition>{}};

  struct Case {
    const char* label;
    std::string got;
    std::string want;
  } cases[] = {
      {"full flow", Marshal(FullFlow()),
       R"({"worker_ids":["w1","w2"],"ack_policy":"local","id":"f1",)"
       R"("name":"\u003c流\u003e\u0026","source":{"type":"http","config":)"
       R"({"a":[1.5,"x",null],"big":18446744073709551615,"f":2,)"
       R"("m":{"b":"\u2028","y":true},"neg":-3,"z":1}},)"
       R"("pipelines":{"logging":"b","metric":"a"},"destination_id":"",)"
       R"("destination_ids":["d1","d2"],"routing":{"tag":"env","rules":[)"
       R"({"value":"prod","destination_id":"","destination_ids":["d2"]},)"
       R"({"destination_id":"d3","when":{"match":"any","conditions":[)"
       R"({"tag":"host","operator":"eq","value":"a"}]}}]},)"
       R"("queue_bytes":1048576,"enabled":true,"revision":7})"},
      {"empty flow", Marshal(Flow{}),
       R"({"id":"","name":"","source":{"type":"","config":null},)"
       R"("pipelines":null,"destination_id":"","queue_bytes":0,)"
       R"("enabled":false,"revision":0})"},
      {"empty pipelines and rules are not null",
       Marshal(Flow{.pipelines = std::map<std::string, std::string>{},
                    .routing = Routing{.rules = std::vector<RouteRule>{}}}),
       R"({"id":"","name":"","source":{"type":"","config":null},)"
       R"("pipelines":{},"destination_id":"","routing":{"rules":[]},)"
       R"("queue_bytes":0,"enabled":false,"revision":0})"},
      {"absent rules", Marshal(Routing{.tag = "t"}),
       R"({"tag":"t","rules":null})"},
      {"destination", Marshal(dest),
       R"({"id":"d","name":"n","url":"https://x"})"},
      {"destination with kind", Marshal(full_dest),
       R"({"id":"d","name":"n","url":"","token":"t","type":"http",)"
       R"("config":{"a":0,"k":"v"}})"},
      {"empty config omitted", Marshal(empty_config),
       R"({"id":"d","name":"n","url":"https://x"})"},
      {"present empty conditions omitted", Marshal(present_empty),
       R"({"tag":"x"})"},
      {"version", Marshal(version),
       R"({"flow":{"id":"","name":"","source":{"type":"","config":null},)"
       R"("pipelines":null,"destination_id":"","queue_bytes":0,)"
       R"("enabled":false,"revision":0},"destination":{"id":"m","name":"",)"
       R"("url":""},"destinations":{"a":{"id":"a","name":"","url":""},)"
       R"("b":{"id":"b","name":"","url":""}}})"},
      {"batch", Marshal(batch),
       R"({"cursor_key":"c","format":"lp","category":"metric","data":"aGk=",)"
       R"("tags":{"a":"1","b":"2"},"received_at":1700000000000000000})"},
      {"batch without data", Marshal(Batch{}),
       R"({"format":"","category":"","data":null,"received_at":0})"},
      {"batch with empty data", Marshal(empty_data),
       R"({"format":"","category":"","data":"","received_at":0})"},
      {"item", Marshal(item),
       R"({"worker_id":"w","receipt":3,"cursor_key":"k","id":9,"flow_id":"f",)"
       R"("version_id":2,"state":"ready","category":"metric",)"
       R"("payload":"AAE=","error":"e","attempts":1,"created_at":5,)"
       R"("destination_id":"d"})"},
      {"empty item", Marshal(Item{}),
       R"({"id":0,"flow_id":"","version_id":0,"state":"","category":"",)"
       R"("attempts":0,"created_at":0})"},
      {"stats",
       Marshal(Stats{.id = "f",
                     .pending = 1,
                     .failed = 2,
                     .bytes = 3,
                     .received = 4,
                     .sent = 5,
                     .dropped = 6,
                     .last_sent = 7,
                     .last_error = "x"}),
       R"({"id":"f","pending":1,"failed":2,"bytes":3,"received":4,"sent":5,)"
       R"("dropped":6,"last_sent":7,"last_error":"x"})"},
      {"destination stats",
       Marshal(
           DestinationStats{.destination_id = "d", .sent = 1, .last_sent = -2}),
       R"({"destination_id":"d","sent":1,"last_sent":-2})"},
  };
  // The trace adds the row's label to a failure, and EXPECT lets the remaining rows run after a
  // mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(JsonWriteTest, NonFiniteConfigNumberFails) {
  // Dividing by zero gives infinity in IEEE arithmetic. The value is built in code because JSON
  // text has no literal for it. WriteJson returns nothing, so the error appears only in the result
  // of MarshalJson.
  Source s{.type = "x",
           .config = json::Value(json::Object{{"n", json::Value(1.0 / 0.0)}})};
  EXPECT_EQ(MarshalJson(s).error().message(), "json: unsupported value: +Inf");
}

TEST(JsonRoundTripTest, Records) {
  // The configuration's "f" goes in as the double 2.0, is written as 2 and is read back as an
  // integer. The records still have to compare equal, so equality of configuration values must not
  // depend on the kind of number.
  const std::string flow_text = Marshal(FullFlow());
  EXPECT_EQ(RoundTrip<Flow>(flow_text), FullFlow());

  // The literal must already be in the written form, with members in table order, sorted map keys
  // and no spaces, or the byte comparison fails. It carries the largest int64 as the revision, a
  // negative queue_bytes, and an integer above the int64 range that still fits in 64 unsigned
  // bits.
  RoundTrip<Version>(
      R"({"flow":{"ack_policy":"local","id":"f","name":"n","source":)"
      R"({"type":"t","config":{"n":12345678901234567890,"x":0.1}},)"
      R"("pipelines":{},"destination_id":"a","queue_bytes":-1,"enabled":)"
      R"(true,"revision":9223372036854775807},"destination":{"id":"a",)"
      R"("name":"A","url":"https://gw","token":"k"},"route_destinations":)"
      R"({"b":{"id":"b","name":"B","url":"","type":"http","config":)"
      R"({"u":"http://h"}}},"destinations":{"a":{"id":"a","name":"A",)"
      R"("url":"https://gw","token":"k"},"b":{"id":"b","name":"B","url":"",)"
      R"("type":"http","config":{"u":"http://h"}}}})");
  Batch b = RoundTrip<Batch>(
      R"({"next_cursor":"n","format":"json","category":"logging",)"
      R"("data":"AP8=","received_at":-5})");
  // The expected string needs an explicit length because of its leading zero byte; "AP8=" decodes
  // to the bytes 00 FF.
  EXPECT_EQ(b.data, std::string("\x00\xff", 2));
  RoundTrip<Item>(
      R"({"receipt":-1,"id":1,"flow_id":"f","version_id":1,"state":)"
      R"("failed","category":"","attempts":3,"created_at":1})");
  // In a raw literal the backslash escapes reach the JSON reader unchanged. They are decoded and
  // must be escaped again on writing, while the replacement character stands for itself in both
  // directions.
  RoundTrip<Stats>(
      R"({"id":"","pending":0,"failed":0,"bytes":0,"received":0,"sent":0,)"
      R"("dropped":0,"last_sent":0,"last_error":"\u003c\u2029�"})");
}

TEST(JsonReadTest, Leniency) {
  // Unknown keys are ignored, keys match without regard to case, null keeps
  // the zero value, and a later duplicate key wins.
  base::Result<Flow> f = UnmarshalJson<Flow>(
      R"({"ID":"f","Name":"n","extra":{"deep":[1]},"queue_bytes":null,)"
      R"("routing":null,"source":{"TYPE":"t","config":null},)"
      R"("revision":1,"revision":2,"worker_ids":[null,"w"]})");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->id, "f");
  EXPECT_EQ(f->name, "n");
  EXPECT_EQ(f->queue_bytes, 0);
  // A null routing and a missing pipelines member end the same way, as absent values.
  EXPECT_FALSE(f->routing.has_value());
  EXPECT_FALSE(f->pipelines.has_value());
  EXPECT_EQ(f->source.type, "t");
  EXPECT_TRUE(f->source.config.is_null());
  EXPECT_EQ(f->revision, 2);
  // A null inside a string list is not dropped: it becomes an empty string and keeps its place, so
  // the list still has two entries.
  EXPECT_EQ(f->worker_ids, (std::vector<std::string>{"", "w"}));

  // An exact match is preferred over a case-folded one.
  base::Result<Destination> d =
      UnmarshalJson<Destination>(R"({"Name":"upper","name":"exact"})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->name, "exact");

  // Integers keep their kind in configuration maps.
  base::Result<Source> s = UnmarshalJson<Source>(
      R"({"config":{"i":3,"f":3.0,"u":18446744073709551615}})");
  ASSERT_TRUE(s.ok());
  // The spelling of the literal decides the kind, not its value: 3 is an integer and 3.0 a double.
  // 18446744073709551615 is too large for int64 and is read through the unsigned accessor.
  EXPECT_EQ(s->config.Find("i")->kind(), json::Kind::kInt64);
  EXPECT_EQ(s->config.Find("f")->kind(), json::Kind::kDouble);
  EXPECT_EQ(s->config.Find("u")->uint64_value(), 18446744073709551615u);
}

// The same condition is read twice, once with "conditions":[] and once with null. The empty list
// counts as present, so validation treats the condition as a group and refuses it for having no
// all/any choice and no members. With null the list is absent, and the condition passes as a plain
// test of the tag "x". Turning an empty list into an absent one while reading would make the first
// text valid.
TEST(JsonReadTest, PresentEmptyConditionsMakeAGroup) {
  base::Result<Routing> r = UnmarshalJson<Routing>(
      R"({"rules":[{"destination_id":"d","when":{"tag":"x","conditions":[]}}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE((*r->rules)[0].when->conditions.has_value());
  EXPECT_EQ(r->Validate().message(),
            "分流规则 1: 条件组必须选择 all/any 并至少包含一个条件");

  r = UnmarshalJson<Routing>(
      R"({"rules":[{"destination_id":"d","when":{"tag":"x","conditions":null}}]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Validate().ok());
}

// A message names the record type that declares the member, then the whole path from the top of
// the document. For a bad condition list inside a flow that gives "RouteCondition" followed by
// "routing.rules.when.conditions". List positions and map keys are left out of the path: a bad id
// under destinations "a" is reported as "Destination.destinations.id". A number that does not fit
// an integer member is quoted, whereas a number given for a string is not.
TEST(JsonReadTest, Errors) {
  struct Case {
    const char* label;
    // Held by value, because the result each error is taken from is a temporary that is gone once
    // the table has been built.
    base::Error got;
    const char* want;
  } cases[] = {
      {"string into int", UnmarshalJson<Flow>(R"({"queue_bytes":"1"})").error(),
       "json: cannot unmarshal string into Go struct field Flow.queue_bytes "
       "of type int64"},
      {"fraction into int",
       UnmarshalJson<Flow>(R"({"queue_bytes":1.5})").error(),
       "json: cannot unmarshal number 1.5 into Go struct field "
       "Flow.queue_bytes of type int64"},
      {"int64 overflow",
       UnmarshalJson<Flow>(R"({"revision":9223372036854775808})").error(),
       "json: cannot unmarshal number 9223372036854775808 into Go struct "
       "field Flow.revision of type int64"},
      {"string into bool", UnmarshalJson<Flow>(R"({"enabled":"true"})").error(),
       "json: cannot unmarshal string into Go struct field Flow.enabled of "
       "type bool"},
      {"string into list", UnmarshalJson<Flow>(R"({"worker_ids":"w"})").error(),
       "json: cannot unmarshal string into Go struct field Flow.worker_ids of "
       "type []string"},
      {"number in a string list",
       UnmarshalJson<Flow>(R"({"destination_ids":["a",1]})").error(),
       "json: cannot unmarshal number into Go struct field "
       "Flow.destination_ids of type string"},
      {"nested struct field",
       UnmarshalJson<Flow>(R"({"source":{"type":5}})").error(),
       "json: cannot unmarshal number into Go struct field Source.source.type "
       "of type string"},
      {"array as config",
       UnmarshalJson<Flow>(R"({"source":{"config":[1]}})").error(),
       "json: cannot unmarshal array into Go struct field "
       "Source.source.config of type map[string]interface {}"},
      {"string as struct", UnmarshalJson<Flow>(R"({"source":"s"})").error(),
       "json: cannot unmarshal string into Go struct field Flow.source of type "
       "model.Source"},
      {"deep condition list",
       UnmarshalJson<Flow>(
           R"({"routing":{"rules":[{"when":{"conditions":"x"}}]}})")
           .error(),
       "json: cannot unmarshal string into Go struct field "
       "RouteCondition.routing.rules.when.conditions of type "
       "[]model.RouteCondition"},
      {"object as rules", UnmarshalJson<Routing>(R"({"rules":{}})").error(),
       "json: cannot unmarshal object into Go struct field Routing.rules of "
       "type []model.RouteRule"},
      {"number as pipeline script",
       UnmarshalJson<Flow>(R"({"pipelines":{"metric":1}})").error(),
       "json: cannot unmarshal number into Go struct field Flow.pipelines of "
       "type string"},
      {"destination copy",
       UnmarshalJson<Version>(R"({"destinations":{"a":{"id":1}}})").error(),
       "json: cannot unmarshal number into Go struct field "
       "Destination.destinations.id of type string"},
      {"array as destination map",
       UnmarshalJson<Version>(R"({"route_destinations":[]})").error(),
       "json: cannot unmarshal array into Go struct field "
       "Version.route_destinations of type map[string]model.Destination"},
      {"top level array", UnmarshalJson<Flow>("[]").error(),
       "json: cannot unmarshal array into Go value of type model.Flow"},
      {"bad base64", UnmarshalJson<Batch>(R"({"data":"a!=="})").error(),
       "illegal base64 data at input byte 1"},
      {"number as bytes", UnmarshalJson<Item>(R"({"payload":5})").error(),
       "json: cannot unmarshal number into Go struct field Item.payload of "
       "type []uint8"},
      {"string tags", UnmarshalJson<Batch>(R"({"tags":"a"})").error(),
       "json: cannot unmarshal string into Go struct field Batch.tags of type "
       "map[string]string"},
      {"stats counter", UnmarshalJson<Stats>(R"({"sent":true})").error(),
       "json: cannot unmarshal bool into Go struct field Stats.sent of type "
       "int64"},
      {"delivery counter",
       UnmarshalJson<DestinationStats>(R"({"last_sent":"1"})").error(),
       "json: cannot unmarshal string into Go struct field "
       "DestinationStats.last_sent of type int64"},
  };
  // The base64 message is compared whole as well: it has no "json: " prefix, and its position
  // counts from zero, so the "!" in "a!==" is byte 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got.message(), c.want);
  }
}

TEST(JsonReadTest, SyntaxErrors) {
  // In turn: no text at all, an object left open, a member without a value, text after a complete
  // document, and a byte that cannot begin a JSON value.
  for (const char* text : {"", "{", R"({"id":})", "{} x", "\xff"}) {
    SCOPED_TRACE(text);
    base::Result<Flow> f = UnmarshalJson<Flow>(text);
    ASSERT_FALSE(f.ok());
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message begins with the prefix.
    EXPECT_EQ(f.error().message().rfind("json: ", 0), 0u)
        << f.error().message();
  }
}

}  // namespace
}  // namespace quorvane::model

namespace quorvane::model {
namespace {

// The general reader, which the batch scanner must agree with.
base::Result<Batch> GeneralBatch(std::string_view text) {
  // Parses and reads in two explicit steps because UnmarshalJson is specialized for batches:
  // calling it here would compare the batch path with itself.
  QV_ASSIGN_OR_RETURN(json::Value j, ParseJson(text));
  Batch b;
  QV_RETURN_IF_ERROR(ReadJson(j, &b));
  return b;
}

TEST(BatchReadTest, ScannerAgreesWithGeneralReader) {
  // Raw literals leave the backslash escapes for the JSON readers to decode. The rows with \xff
  // and \x01 are ordinary literals, so the bytes themselves stand in the text. The received_at
  // rows touch both ends of int64: -9223372036854775808 still fits, while one less, or
  // 9223372036854775808, does not.
  const char* texts[] = {
      // The compact form, as written.
      R"({"cursor_key":"c","next_cursor":"n","format":"lp","category":"metric",)"
      R"("data":"aGk=","tags":{"a":"1","b":"\u003c\u0026\u003e"},)"
      R"("received_at":1700000000000000000})",
      R"({"format":"","category":"","data":null,"received_at":0})",
      R"({"format":"","category":"","data":"","received_at":-9223372036854775808})",
      R"({})",
      R"({"tags":{}})",
      // Escapes and non-ASCII text.
      R"({"format":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00\u0000","category":"日志"})",
      // Forms the scanner leaves to the general reader.
      R"({ "format" : "lp" })",
      R"({"Format":"lp"})",
      R"({"format":"lp","extra":[1,{"x":null}]})",
      R"({"format":null,"tags":null,"received_at":null})",
      R"({"tags":{"a":null}})",
      R"({"received_at":1.0})",
      R"({"received_at":1e3})",
      R"({"received_at":-0})",
      R"({"received_at":01})",
      R"({"received_at":9223372036854775808})",
      R"({"received_at":-9223372036854775809})",
      R"({"received_at":"1"})",
      R"({"data":"aGk=","data":null})",
      R"({"format":"a","format":null})",
      R"({"tags":{"a":"x","a":null}})",
      R"({"FORMAT":"a","format":"b"})",
      R"({"format":"b","FORMAT":"a"})",
      R"({"received_at":1e30})",
      R"({"data":"aGk"})",
      R"({"data":"aG\u0073="})",
      R"({"data":"aGk=\r\n"})",
      R"({"data":5})",
      R"({"format":"\ud83d"})",
      R"({"format":"\ude00"})",
      R"({"format":"\x"})",
      "{\"format\":\"\xff\"}",
      "{\"format\":\"\x01\"}",
      R"({"format":"lp")",
      R"({"format":"lp"} )",
      R"({"format":"lp"}{})",
      R"({"format":"lp",})",
      R"([])",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    base::Result<Batch> fast = UnmarshalJson<Batch>(text);
    base::Result<Batch> general = GeneralBatch(text);
    // This has to stop the test on a mismatch, since the branch below looks only at the first
    // result before it uses both.
    ASSERT_EQ(fast.ok(), general.ok())
        << fast.error().message() << " | " << general.error().message();
    if (fast.ok()) {
      EXPECT_EQ(*fast, *general);
    } else {
      EXPECT_EQ(fast.error().message(), general.error().message());
    }
  }
}

TEST(BatchReadTest, ScannerRoundTripsWrittenBatches) {
  // Texts and bytes that exercise every escape the writer produces.
  std::string all_bytes;
  // The counter is an int because an unsigned char would wrap at 256 and never end the loop. With
  // the text appended, the length also varies the base64 padding: 256 bytes need two padding
  // signs, 261 with "plain" need none, and 269 with the third text need one.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  // The "z" after \xff also ends the escape, because a hex escape takes in as many hex digits as
  // follow; a letter from a to f there would become part of it.
  const std::string texts[] = {"", "plain", "<&>\"\\/\b\f\n\r\t\x01\x7f",
                               "\u2028\u2029é日本語😀", "a\xffz"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // The text also serves as a tag key, so keys are escaped and decoded as well as values. The
    // data holds the same bytes but travels as base64, so bytes that are not valid UTF-8 come
    // through it unchanged.
    Batch b{.cursor_key = t,
            .next_cursor = t + "n",
            .format = t,
            .category = t,
            .data = all_bytes + t,
            .tags = {{t, t}, {"k", t}},
            .received_at = -1};
    const std::string text = *MarshalJson(b);
    base::Result<Batch> fast = UnmarshalJson<Batch>(text);
    base::Result<Batch> general = GeneralBatch(text);
    ASSERT_TRUE(fast.ok()) << fast.error().message();
    ASSERT_TRUE(general.ok()) << general.error().message();
    EXPECT_EQ(*fast, *general);
    // Invalid UTF-8 comes back as U+FFFD; all else unchanged.
    if (base::ValidUTF8(t)) {
      EXPECT_EQ(*fast, b);
    }
  }
}

}  // namespace
}  // namespace quorvane::model

namespace quorvane::model {
namespace {

// `levels` condition groups, each a JSON object holding an array.
std::string NestedConditions(int levels) {
  // One level gives {"match":"all","conditions":[{"tag":"t"}]}. In general there are n groups and
  // a leaf, n + 1 conditions in all, but 2n + 1 JSON levels, because each group adds an object and
  // an array.
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"match":"all","conditions":[)";
  text += R"({"tag":"t"})";
  for (int i = 0; i < levels; ++i) text += "]}";
  return text;
}

TEST(JsonDepthTest, DeepTreesAreBounded) {
  // 99 groups and the leaf are 100 condition levels: read, copied, compared,
  // written and destroyed; the check then refuses the depth.
  base::Result<RouteCondition> deep =
      UnmarshalJson<RouteCondition>(NestedConditions(99));
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  RouteCondition copy = *deep;
  EXPECT_EQ(copy, *deep);
  // The helper writes its members in table order and without spaces, so its text can serve
  // directly as the expected output.
  EXPECT_EQ(*MarshalJson(copy), NestedConditions(99));
  EXPECT_EQ(copy.Validate(1).message(), "分流条件组最多嵌套 8 层");

  // One more level is refused while reading, wherever the tree sits.
  EXPECT_EQ(
      UnmarshalJson<RouteCondition>(NestedConditions(100)).error().message(),
      "json: condition tree nested deeper than 100 levels");
  // The 300 groups take 601 JSON levels and the surrounding flow four more. That is well under the
  // general limit of 1000, so it is the condition tree's own limit that has to refuse this text.
  EXPECT_EQ(UnmarshalJson<Flow>(R"({"routing":{"rules":[{"when":)" +
                                NestedConditions(300) + "}]}}")
                .error()
                .message(),
            "json: condition tree nested deeper than 100 levels");

  // Configuration maps may nest up to 1000 JSON levels in all.
  std::string config =
      R"({"config":)" + std::string(999, '[') + std::string(999, ']') + "}";
  // The outer object and 999 arrays make exactly 1000 levels, which parsing still accepts; the
  // refusal comes from the type of the value.
  base::Result<Source> s = UnmarshalJson<Source>(config);
  ASSERT_FALSE(s.ok());  // an array is not a configuration map
  config = R"({"config":{"a":)" + std::string(998, '[') +
           std::string(998, ']') + "}}";
  // Here the levels are the outer object, the map and 998 arrays, again 1000, and this time the
  // value has the right type.
  s = UnmarshalJson<Source>(config);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The type is written even when empty, so the expected text puts it in front of the input, whose
  // own opening brace is cut off.
  EXPECT_EQ(*MarshalJson(*s), R"({"type":"",)" + config.substr(1));

  // Brackets inside strings do not count.
  const std::string quoted =
      std::string(R"({"type":")") + std::string(20000, '[') + R"(\"{"})";
  // The string also holds an escaped quote followed by a brace: code that took that quote for the
  // end of the string would count the brace as nesting.
  EXPECT_TRUE(UnmarshalJson<Source>(quoted).ok());
  // The brackets are never closed, yet the message is about depth: the limit is hit at the 1001st
  // bracket, before the end of the text is noticed.
  EXPECT_EQ(UnmarshalJson<Source>(std::string(1001, '[')).error().message(),
            "json: invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace quorvane::model

namespace quorvane::model {
namespace {

// A configuration map whose value nests `levels` arrays or objects.
std::string DeepConfig(int levels, bool objects) {
  // The outer object and the configuration map add two levels to those asked for.
  return R"({"type":"t","config":{"x":)" +
         testing::NestedJson(levels, objects) + "}}";
}

// Documents 10 and 100 times past the limit must end in an ordinary error, the same from each
// entry point. The message names the character that went too deep, so arrays and objects differ
// only in the bracket shown.
TEST(JsonDepthTest, VeryDeepDocumentsFailClearly) {
  struct Case {
    const char* label;
    int levels;
    bool objects;
    const char* want;
  } cases[] = {
      {"10,000 arrays", 10'000, false,
       "json: invalid character '[' exceeded max depth"},
      {"10,000 objects", 10'000, true,
       "json: invalid character '{' exceeded max depth"},
      {"100,000 arrays", 100'000, false,
       "json: invalid character '[' exceeded max depth"},
      {"100,000 objects", 100'000, true,
       "json: invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = DeepConfig(c.levels, c.objects);
    EXPECT_EQ(ParseJson(text).error().message(), c.want);
    EXPECT_EQ(UnmarshalJson<Source>(text).error().message(), c.want);
    EXPECT_EQ(
        UnmarshalJson<Flow>(R"({"source":)" + text + "}").error().message(),
        c.want);
    // Batches go through the streaming reader first.
    const std::string batch =
        R"({"format":"lp","extra":)" + DeepConfig(c.levels, c.objects) + "}";
    // The member "extra" belongs to no batch and would be ignored in a shallow document, but its
    // nesting still counts. The message must be the one the general parser gives.
    EXPECT_EQ(UnmarshalJson<Batch>(batch).error().message(), c.want);
  }
}

TEST(JsonReadTest, IntegerErrorsNameTheLiteral) {
  // The number is quoted as it was spelt, 1e30, not written out in digits.
  EXPECT_EQ(UnmarshalJson<Flow>(R"({"queue_bytes":1e30})").error().message(),
            "json: cannot unmarshal number 1e30 into Go struct field "
            "Flow.queue_bytes of type int64");
  // This is one below the smallest int64. The batch path must give the same wording, with the full
  // literal, as the other records do.
  EXPECT_EQ(UnmarshalJson<Batch>(R"({"received_at":-9223372036854775809})")
                .error()
                .message(),
            "json: cannot unmarshal number -9223372036854775809 into Go "
            "struct field Batch.received_at of type int64");
}

}  // namespace
}  // namespace quorvane::model
