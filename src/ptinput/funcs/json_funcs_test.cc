/*
 * Runs small scripts that call the JSON built-ins and compares what they leave behind with tables
 * of expected results. A row is a Case; RunCases builds a point with at most one key, `message`,
 * hands script and point to the shared parse harness, and checks the error text, the typed dump of
 * the point and the debug lines. No state passes from one row to the next, so rows can be added or
 * moved freely. The last test calls the wildcard translation directly, without a script.
 */
#include "src/ptinput/funcs/json_funcs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/ptinput/funcs/key_filter.h"
#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

// One script run and what it must leave behind. The tables fill the fields by position, so
// changing their order silently changes the meaning of rows. A row that leaves out `logs` demands
// that no debug line is written, since the counts are compared.
struct Case {
  const char* label;
  const char* script;
  const char* message;  // the point's "message"; null: no such key
  const char* err;      // expected error text; empty for none
  // An owned string, because rows build it from temporaries with Msg(). The pointer fields refer
  // to literals or to locals that outlive the RunCases call.
  std::string point;    // expected TypedDump after the run
  // Expected debug lines, each by a part of its text (the message follows
  // a tab and ends the line).
  std::vector<std::string> logs = {};
};

// The dump of a `message` key holding the given text: Msg("{}") is "message=str({})". Rows append
// what the script adds, so a row that starts with the unchanged input also proves that the source
// text was left alone.
std::string Msg(const char* message) {
  return std::string("message=str(") + message + ")";
}

// Runs the rows in order, each on a new point. A wrong error text or dump lets the remaining rows
// go on; a wrong number of debug lines ends the whole table.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Puts the row's label into failure messages; the checks below have the same source line for
    // all rows, so without it a failure would not tell which row it came from.
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::string, point::Value>> kvs;
    // A null message leaves the point without the key, while an empty string still creates the key
    // with an empty value.
    if (c.message != nullptr) {
      kvs.emplace_back("message", point::Value(std::string(c.message)));
    }
    testing::ParseOutcome o = testing::RunParse(c.script, std::move(kvs));
    // The whole error text is compared, position included, so a change of wording or of the
    // reported column breaks the row.
    EXPECT_EQ(o.err, c.err);
    // After an error neither the point nor the logs are compared, which is why error rows carry an
    // empty `point`. An error in a row that expects none has already failed the check above.
    if (!o.err.empty()) continue;
    EXPECT_EQ(o.point, c.point);
    // Must stop here on a mismatch: the loop below indexes `o.logs` by the expected count and
    // would read past its end if fewer lines came out. The first actual line is printed as a hint.
    ASSERT_EQ(o.logs.size(), c.logs.size())
        << (o.logs.empty() ? "" : o.logs[0]);
    for (size_t i = 0; i < c.logs.size(); ++i) {
      // A part that starts with a tab and ends with a line feed pins the complete message:
      // "\tnil\n" does not match a longer message that ends in nil.
      EXPECT_NE(o.logs[i].find(c.logs[i]), std::string::npos) << o.logs[i];
      // The line must also be of debug level, from the pl-funcs logger and with a source position
      // under funcs/.
      EXPECT_NE(o.logs[i].find("\tDEBUG\tpl-funcs\tfuncs/"), std::string::npos)
          << o.logs[i];
    }
  }
}

// Covers json() without deletion, where the source text stays byte for byte the same, its spacing
// and duplicate members included.
TEST(JSONTest, QueryRoad) {
  // The spaces around x make trimming visible: by default the result is "x", with trim_space =
  // false it is " x ".
  const char* nested = R"({"a": {"b": " x "}})";
  // An array at the top. `.[0].nets[-1]` takes element 0, then its member `nets`, then the last of
  // 1, 2, 3, which gives 3.
  const char* items = R"([{"nets": [1, 2, 3]}, 5])";
  RunCases({
      {"attribute path names the key", "json(_, a.b)", nested, "",
       Msg(nested) + " a.b=str(x)"},
      {"no trimming", "json(_, a.b, trim_space = false)", nested, "",
       Msg(nested) + " a.b=str( x )"},
      {"numbers are floats", "json(_, a, b)", R"({"a": 5})", "",
       Msg(R"({"a": 5})") + " b=float(5)"},
      {"null writes nothing, logs nothing", "json(_, a, b)", R"({"a": null})",
       "", Msg(R"({"a": null})")},
      {"object of scalars is a map", "json(_, a, b)", R"({"a": {"c": 1}})", "",
       Msg(R"({"a": {"c": 1}})") + " b=map({\"c\":1})"},
      {"object with a list is its JSON text", "json(_, a, b)",
       R"({"a": {"c": [1]}})", "",
       Msg(R"({"a": {"c": [1]}})") + " b=str({\"c\":[1]})"},
      {"last duplicate wins", "json(_, a)", R"({"a": 1, "a": 2})", "",
       Msg(R"({"a": 1, "a": 2})") + " a=float(2)"},
      {"top-level array and negative index", "json(_, .[0].nets[-1], x)", items,
       "", Msg(items) + " x=float(3)"},
      {"index out of range",
       "json(_, .[-4], x)",
       "[1, 2, 3]",
       "",
       Msg("[1, 2, 3]"),
       {"\tindex out of range\n"}},
      {"float index truncated", "json(_, x[1.9], y)", R"({"x": [10, 11]})", "",
       Msg(R"({"x": [10, 11]})") + " y=float(11)"},
      {"bare index named after its path", "json(_, a[0])", R"({"a": ["v"]})",
       "", Msg(R"({"a": ["v"]})") + " a[0]=str(v)"},
      {"bare top-level index", "json(_, .[1])", "[1, 2]", "",
       Msg("[1, 2]") + " [1]=float(2)"},
      {"digits as a member name", "json(_, a.`0`, x)", R"({"a": {"0": 7}})", "",
       Msg(R"({"a": {"0": 7}})") + " x=float(7)"},
      {"unicode escapes", "json(_, a)", R"({"a": "\u00e9\ud83d\ude00"})", "",
       Msg(R"({"a": "\u00e9\ud83d\ude00"})") +
           " a=str(\xc3\xa9\xf0\x9f\x98\x80)"},
      {"missing source key",
       "json(nokey, a)",
       R"({"a": 1})",
       "",
       Msg(R"({"a": 1})"),
       {"\tnil\n"}},
      {"cut short",
       "json(_, a)",
       R"({"a": 1)",
       "",
       Msg(R"({"a": 1)"),
       {"\tinvalid json\n"}},
      {"not an object",
       "json(_, a)",
       "[1]",
       "",
       Msg("[1]"),
       {"\tarray unsupport identifier get\n"}},
      {"not an array",
       "json(_, a[0], x)",
       R"({"a": {}})",
       "",
       Msg(R"({"a": {}})"),
       {"\tobject unsupport index get\n"}},
      {"missing member",
       "json(_, a.b)",
       R"({"a": {}})",
       "",
       Msg(R"({"a": {}})"),
       {"\tb not found\n"}},
  });
}

// Nesting beyond the readers' limit must spoil the whole document, even though the wanted member
// `a` stands before the deep part and is itself a plain number.
TEST(JSONTest, TooDeepIsInvalid) {
  // These brackets alone nest exactly to the limit; the object wrapped around them below adds the
  // one level that exceeds it.
  const std::string deep = std::string(base::json::kDefaultMaxDepth, '[') +
                           std::string(base::json::kDefaultMaxDepth, ']');
  const std::string doc = "{\"a\": 1, \"b\": " + deep + "}";
  // Both roads leave the point as it was but log different texts: a query reports plain invalid
  // JSON, while decoding names the depth.
  RunCases({{"query road",
             "json(_, a)",
             doc.c_str(),
             "",
             Msg(doc.c_str()),
             {"\tinvalid json\n"}},
            {"decode road",
             "json(_, a, delete_after_extract = true)",
             doc.c_str(),
             "",
             Msg(doc.c_str()),
             {"exceeded max depth"}}});
}

// Covers json() with delete_after_extract = true. Here the document is decoded and, when a value
// was taken, written back to the source key without the member, so the expected text has sorted
// keys and no spaces.
TEST(JSONTest, DecodeRoad) {
  const char* items = R"({"item": " not_space ", "item2": {"item3": [123]}})";
  // Removing item2.item3 leaves its parent behind as an empty object. The new point key `item`
  // takes the list, while the member `item` inside the document keeps its own text, spaces
  // included.
  RunCases({
      {"member removed, document rewritten",
       "json(_, item2.item3, item, delete_after_extract = true)", items, "",
       Msg(R"({"item":" not_space ","item2":{}})") + " item=list([123])"},
      {"characters escaped as Go writes them",
       "json(_, a, x, delete_after_extract = true)", R"({"a":1,"b":"<&>"})", "",
       Msg(R"({"b":"\u003c\u0026\u003e"})") + " x=float(1)"},
      {"source as target ends with the document",
       "json(_, a, _, delete_after_extract = true)", R"({"a": 1, "b": 2})", "",
       Msg(R"({"b":2})")},
      {"duplicates, sorted keys, Go's numbers",
       "json(_, a, delete_after_extract = true)",
       R"({"z": 1e-7, "a": 1, "a": 2, "m": 1e21, "n": 12345678901234567890})",
       "",
       Msg(R"({"m":1e+21,"n":12345678901234567000,"z":1e-7})") + " a=float(2)"},
      {"invalid UTF-8 becomes U+FFFD",
       "json(_, a, delete_after_extract = true)", "{\"a\": 1, \"b\": \"\xff\"}",
       "", Msg("{\"b\":\"\xef\xbf\xbd\"}") + " a=float(1)"},
      {"null member: nothing written, document kept",
       "json(_, a, x, delete_after_extract = true)", R"({"a": null, "b": 1})",
       "", Msg(R"({"a": null, "b": 1})")},
      {"missing member",
       "json(_, q, delete_after_extract = true)",
       R"({"a": 1})",
       "",
       Msg(R"({"a": 1})"),
       {"\tq not found\n"}},
      {"number beyond the float range",
       "json(_, a, delete_after_extract = true)",
       R"({"a": 1, "b": 1e400})",
       "",
       Msg(R"({"a": 1, "b": 1e400})"),
       {"cannot unmarshal number 1e400"}},
      {"cut short: the decoder's message",
       "json(_, a, delete_after_extract = true)",
       R"({"a": 1)",
       "",
       Msg(R"({"a": 1)"),
       {"json: "}},
  });
}

// Mistakes in the arguments must stop the script with a position, name:line:column. For deletion
// by index the position is that of the delete argument, not of the path: in `json(_, a[0], x,
// true, true)` the last `true` starts at column 24.
TEST(JSONTest, CheckErrors) {
  // One row here is no error: with deletion switched off an index path is accepted, and the run
  // then merely logs that `a` is absent from the empty object.
  RunCases({
      {"string path", "json(_, 'a')", "{}",
       "t:1:9: expect AttrExpr, IndexExpr or Identifier, got StringLiteral",
       ""},
      {"call as path", "json(_, load_json('1'))", "{}",
       "t:1:9: expect AttrExpr, IndexExpr or Identifier, got CallExpr", ""},
      {"deleting by index", "json(_, a[0], x, true, true)", "{}",
       "t:1:24: does not support deleting elements in the list", ""},
      {"deleting by index in a chain",
       "json(_, b.c[1], x, delete_after_extract = true)", "{}",
       "t:1:43: does not support deleting elements in the list", ""},
      {"not deleting by index",
       "json(_, a[0], delete_after_extract = false)",
       "{}",
       "",
       Msg("{}"),
       {"\ta not found\n"}},
      {"newkey kind", "json(_, a, 1)", "{}",
       "t:1:12: expect AttrExpr or Identifier, got IntLiteral", ""},
      {"trim_space kind", "json(_, a, x, 'no')", "{}",
       "t:1:15: expect BoolLiteral, got StringLiteral", ""},
      {"input kind", "json(1, a)", "{}",
       "t:1:6: expect StringLiteral or Identifier or AttrExpr, got IntLiteral",
       ""},
      {"missing path", "json(_)", "{}",
       "t:1:1: parameter json_path is required", ""},
      {"positional after named", "json(input = _, json_path = a, 'x')", "{}",
       "t:1:1: positional arguments cannot follow keyword arguments", ""},
  });
}

// Mixes errors of the check half, such as an integer as key name, with errors that show up at run
// time: a variable passes the check, and its value is tested when the script runs.
TEST(GJSONTest, Runs) {
  // The space inside [1, 2] shows that an array is copied from the text and not written anew,
  // which would give [1,2].
  const char* ab = R"({"a": {"b": [1, 2]}})";
  // In "0.n.1" the numbers are array positions: element 0, its member n, then element 1, whose
  // escape is decoded to A. The row with broken text after `a` succeeds because the query does not
  // check the document first.
  RunCases({
      {"raw text kept", R"(gjson(_, "a.b", "x"))", ab, "",
       Msg(ab) + " x=str([1, 2])"},
      {"number", R"(gjson(_, "a.b", "x"))", R"({"a": {"b": 7}})", "",
       Msg(R"({"a": {"b": 7}})") + " x=float(7)"},
      {"null", R"(gjson(_, "a.b", "x"))", R"({"a": {"b": null}})", "",
       Msg(R"({"a": {"b": null}})")},
      {"missing", R"(gjson(_, "a.b", "x"))", R"({"a": {}})", "",
       Msg(R"({"a": {}})")},
      {"path names the key", R"(gjson(_, "info"))", R"({"info": true})", "",
       Msg(R"({"info": true})") + " info=bool(true)"},
      {"array positions", R"(gjson(_, "0.n.1", "x"))",
       R"([{"n": [5, "\u0041"]}])", "",
       Msg(R"([{"n": [5, "\u0041"]}])") + " x=str(A)"},
      {"target from a variable", "k = 'tk'\ngjson(_, 'a', k)", R"({"a": 1})",
       "", Msg(R"({"a": 1})") + " tk=float(1)"},
      {"unvalidated text", R"(gjson(_, "a", "x"))", R"({"a": "v", oops)", "",
       Msg(R"({"a": "v", oops)") + " x=str(v)"},
      {"missing source",
       R"(gjson(none, "a", "x"))",
       "{}",
       "",
       Msg("{}"),
       {"\tnil\n"}},
      {"path not a string", "gjson(_, p)", "{}",
       "t:1:10: param data type expect string", ""},
      {"key name not a string", "k = 1\ngjson(_, 'a', k)", "{}",
       "t:2:15: param data type expect string", ""},
      {"attribute path refused", "gjson(_, a.b)", "{}",
       "t:1:13: expect AttrExpr, IndexExpr or Identifier, got AttrExpr", ""},
      {"key name kind", "gjson(_, 'a', 1)", "{}",
       "t:1:15: expect AttrExpr or Identifier, got IntLiteral", ""},
  });
}

// Covers the filters of json_all() in their literal, variable, nil and empty forms, and which
// members are written once a key has passed.
TEST(JSONAllTest, Runs) {
  const char* doc = R"({"service": "api", "name": {"first": "Tom"}, "age": 37,)"
                    R"( "trace_id": "abc", "x": null})";
  // Made for the pattern a?c: abc fits, ac is too short, abbc too long, and the last key has a
  // line feed, which ? does not match. The \n is a JSON escape here, so the key has to be decoded
  // before it is matched.
  const char* keys = R"({"abc": 1, "ac": 2, "abbc": 3, "": 4, "a\nc": 5})";
  // The text "not json" tells whether the source was read: reading it logs "invalid json". Without
  // filters there is no such line, while an empty list counts as a filter and causes one, though
  // no key can pass it.
  RunCases({
      {"keys and patterns",
       R"(json_all(_, include_keys=["service", "age"], key_patterns=["trace_*"]))",
       doc, "", Msg(doc) + " service=str(api) age=float(37) trace_id=str(abc)"},
      {"no filters: nothing read", "json_all(_)", "not json", "",
       Msg("not json")},
      {"nil filters: nothing read", "json_all(_, nil)", "not json", "",
       Msg("not json")},
      {"empty list: read, nothing written",
       "json_all(_, [])",
       "not json",
       "",
       Msg("not json"),
       {"\tinvalid json\n"}},
      {"empty list over an object", "json_all(_, [])", R"({"a": 1})", "",
       Msg(R"({"a": 1})")},
      {"array elements by position", "json_all(_, key_patterns=['[?]'])",
       R"([1, "a", {}])", "",
       Msg(R"([1, "a", {}])") + " [0]=float(1) [1]=str(a)"},
      {"one character wildcard", "json_all(_, key_patterns=['a?c'])", keys, "",
       Msg(keys) + " abc=float(1)"},
      {"star skips empty keys and line feeds",
       "json_all(_, key_patterns=['*'])", R"({"": 1, "x": 2, "a\nb": 3})", "",
       Msg(R"({"": 1, "x": 2, "a\nb": 3})") + " x=float(2)"},
      {"later member overwrites", "json_all(_, ['a'])", R"({"a": 1, "a": 2})",
       "", Msg(R"({"a": 1, "a": 2})") + " a=float(2)"},
      {"top-level scalar", "json_all(_, ['a'])", "5", "", Msg("5")},
      {"lists from variables", "k = ['a']\np = ['b*']\njson_all(_, k, p)",
       R"({"a": true, "bb": "x", "c": 1})", "",
       Msg(R"({"a": true, "bb": "x", "c": 1})") + " a=bool(true) bb=str(x)"},
      {"variable holding nil", "json_all(_, k)", R"({"a": 1})", "",
       Msg(R"({"a": 1})")},
      {"attribute path is no list", "json_all(_, a.b)", "{}",
       "t:1:16: param include_keys expect list", ""},
      {"variable element not a string", "k = [1]\njson_all(_, k)", "{}",
       "t:2:13: param include_keys element expect string", ""},
      {"literal element not a string", "json_all(_, key_patterns = [1])", "{}",
       "t:1:28: param key_patterns element expect StringLiteral, got "
       "IntLiteral",
       ""},
      {"not a list", "json_all(_, 'a')", "{}",
       "t:1:13: param include_keys expect ListLiteral, got StringLiteral", ""},
  });
}

// The result goes through put() so that it shows in the dump. There a list appears as JSON text
// and a map of scalars as a map.
TEST(LoadJSONTest, Runs) {
  // Text that is blank, malformed or does not decode gives nil without an error or a debug line;
  // only a value that is no string, or a wrong number of arguments, stops the script.
  RunCases({
      {"blank", "put(r, load_json(_))", "  ", "", Msg("  ") + " r=nil"},
      {"not json", "put(r, load_json(_))", "nul", "", Msg("nul") + " r=nil"},
      {"null", "put(r, load_json(_))", "null", "", Msg("null") + " r=nil"},
      {"number", "put(r, load_json(_))", " 17 ", "",
       Msg(" 17 ") + " r=float(17)"},
      {"string", "put(r, load_json(_))", R"("a\tb")", "",
       Msg(R"("a\tb")") + " r=str(a\tb)"},
      {"list", "put(r, load_json(_))", R"([1, {"a": true}])", "",
       Msg(R"([1, {"a": true}])") + " r=str([1,{\"a\":true}])"},
      {"map of scalars", "put(r, load_json(_))", R"({"a": "x"})", "",
       Msg(R"({"a": "x"})") + " r=map({\"a\":\"x\"})"},
      {"object that does not decode", "put(r, load_json(_))", R"({"a": 1e400})",
       "", Msg(R"({"a": 1e400})") + " r=nil"},
      {"not a string", "load_json(5)", "",
       "t:1:11: param data type expect string", ""},
      {"arity", "load_json()", "", "t:1:1: func load_json expects 1 arg", ""},
  });
}

// A value that is not a string gives false and no error. The bare text null is a complete JSON
// value and so gives true.
TEST(ValidJSONTest, Runs) {
  // The row without a message has a point with no keys at first, so its dump holds nothing but
  // `r`. The alias must appear under its own name in the arity error.
  RunCases({
      {"null text", "put(r, valid_json(_))", "null", "",
       Msg("null") + " r=bool(true)"},
      {"spaces around", "put(r, valid_json(_))", " {} ", "",
       Msg(" {} ") + " r=bool(true)"},
      {"cut short", "put(r, valid_json(_))", R"({"a":)", "",
       Msg(R"({"a":)") + " r=bool(false)"},
      {"not a string", "put(r, valid_json(5))", nullptr, "", "r=bool(false)"},
      {"alias", "put(r, vaild_json(_))", "[]", "", Msg("[]") + " r=bool(true)"},
      {"alias arity names the alias", "vaild_json()", "",
       "t:1:1: func vaild_json expects 1 arg", ""},
      {"arity", "valid_json(1, 2)", "", "t:1:1: func valid_json expects 1 arg",
       ""},
  });
}

TEST(WildcardTest, ToRegexp) {
  // The star and the question mark exclude line feeds, the dot is escaped to stand for itself, and
  // the anchors force a match of the whole key.
  EXPECT_EQ(WildcardToRegexp("a*?.b"), "^a[^\\n]*[^\\n]\\.b$");
  EXPECT_EQ(WildcardToRegexp(""), "^$");
  // A byte that is not valid UTF-8 turns into U+FFFD, whose encoding is ef bf bd.
  EXPECT_EQ(WildcardToRegexp("\xff"), "^\xef\xbf\xbd$");
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
