/*
 * Runs short scripts against small points and compares the outcome with literal text. A table row
 * gives a label, the script, the starting keys, the expected error and the expected point; where
 * the point's name or options matter, a local table or direct checks on the ParseOutcome take
 * over. Points are written as name=kind(value) in slot order, with # before a tag, so the order of
 * keys is tested too. Errors start with script, line and column: in add_key(1, 2) the bad key
 * stands at t:1:9.
 */
#include "src/ptinput/funcs/key_funcs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

using KVs = std::vector<std::pair<std::string, point::Value>>;
using Case = testing::ScriptCase;

// Gives back the whole outcome for tests that look at the name, the drop mark or the status
// mapping. Without `kvs` the script starts on a point with no keys.
testing::ParseOutcome RunScript(std::string_view script, KVs kvs = {}) {
  return testing::RunWithTables(testing::KeyVarTables(), script,
                                std::move(kvs));
}

// Uses the same function tables as RunScript, so both ways of testing see the same built-ins.
void RunCases(const std::vector<Case>& cases) {
  testing::RunScriptCases(testing::KeyVarTables(), cases);
}

// The std::string is built explicitly so that the point value is made from text and not from a
// bare pointer.
point::Value Str(const char* s) { return point::Value(std::string(s)); }
// The int64_t parameter widens plain literals, so the tables can write Int(1) and still get a
// 64-bit value.
point::Value Int(int64_t i) { return point::Value(i); }

// The rows cover both forms of the call. The tag row shows that an existing tag keeps its mark and
// holds text, so writing 1 gives #host=str(1), and the slot row shows that replacing a keeps it
// ahead of b.
TEST(AddKeyTest, Writes) {
  RunCases({
      {"a variable's value", "k = 5\nadd_key(k)", {}, "", "k=int(5)"},
      {"a point array as its JSON text",
       "add_key(k)",
       {{"k", point::Value(std::vector<int64_t>{1, 2})}},
       "",
       "k=str([1,2])"},
      {"a list value as JSON text",
       "add_key(k, [1, 2])",
       {},
       "",
       "k=str([1,2])"},
      {"a map value as JSON text",
       R"(add_key(k, {"b": [1], "a": 2}))",
       {},
       "",
       R"(k=str({"a":2,"b":[1]}))"},
      {"nil", "add_key(k, nil)", {}, "", "k=nil"},
      {"a tag stays a tag",
       "add_key(host, 1)",
       {{"#host", Str("a")}},
       "",
       "#host=str(1)"},
      {"replaced in its slot",
       "add_key(a, 1.5)",
       {{"a", Int(1)}, {"b", Int(2)}},
       "",
       "a=float(1.5) b=int(2)"},
      {"underscore is message",
       R"(add_key(_, "x"))",
       {{"message", Str("m")}},
       "",
       "message=str(x)"},
      {"a string literal names the key as written",
       R"(add_key("a b.c", 1))",
       {},
       "",
       "a b.c=int(1)"},
      {"absent name", "add_key(k)", {}, "", "", {"key not found"}},
  });
}

// Wrong argument counts are reported at the call, column 1, and a wrong key at the argument,
// column 9, because "add_key(" takes eight characters.
TEST(AddKeyTest, Errors) {
  RunCases({
      {"no argument",
       "add_key()",
       {},
       "t:1:1: func add_key expected 1 or 2 args",
       ""},
      {"three arguments",
       "add_key(a, 1, 2)",
       {},
       "t:1:1: func add_key expected 1 or 2 args",
       ""},
      {"not a key",
       "add_key(1, 2)",
       {},
       "t:1:9: expect StringLiteral or Identifier or AttrExpr, got IntLiteral",
       ""},
      {"a call as key",
       "add_key(get_key(a), 2)",
       {},
       "t:1:9: expect StringLiteral or Identifier or AttrExpr, got CallExpr",
       ""},
  });
}

// Adding a text to an int fails inside the second statement. The two leading spaces put the
// add_key call at column 3, which makes the expected last line of the chain t:2:3.
TEST(AddKeyTest, FailingValueCarriesTheCallPosition) {
  testing::ParseOutcome o =
      RunScript("x = 1\n  add_key(k, x + \"a\")\nadd_key(j, 1)");
  // An assertion rather than an expectation, since the checks below mean nothing without an error.
  ASSERT_FALSE(o.err.empty());
  // The failure first, then the add_key call it passed through.
  EXPECT_TRUE(o.err.starts_with("t:2:")) << o.err;
  EXPECT_TRUE(o.err.ends_with("\nt:2:3:")) << o.err;
  // An empty point proves two things: the failing call wrote no k, and the script stopped before
  // writing j.
  EXPECT_EQ(o.point, "");
}

// In the variable row the point's a is deleted while put(b, a) still reads 1 from the variable.
// The row before the absent key shows that one call removes both the tag and the field named a.
TEST(DropKeyTest, Deletes) {
  RunCases({
      {"underscore is message",
       "drop_key(_)",
       {{"message", Str("x")}, {"a", Int(1)}},
       "",
       "a=int(1)"},
      {"every key/value of the name, tag or field",
       "drop_key(a)",
       {{"#a", Str("t")}, {"b", Int(1)}, {"a", Int(2)}},
       "",
       "b=int(1)"},
      {"absent key", "drop_key(x)", {{"a", Int(1)}}, "", "a=int(1)"},
      {"a variable is left alone",
       "a = 1\ndrop_key(a)\nput(b, a)",
       {{"a", Int(2)}},
       "",
       "b=int(1)"},
      {"arity",
       "drop_key(a, b)",
       {},
       "t:1:1: func drop_key expected 1 args",
       ""},
      {"not a key",
       "drop_key([1])",
       {},
       "t:1:10: expect StringLiteral or Identifier or AttrExpr, got "
       "ListLiteral",
       ""},
  });
}

// The new name is the first argument. When both names exist, the old a with value 1 disappears and
// b's value 2 takes the name a; the row also fixes the resulting order, c before a. The underscore
// row chains two calls, so the second can only succeed in giving message the value o after the
// first has moved the old message to msg.
TEST(RenameTest, Renames) {
  RunCases({
      {"both exist: one key/value less",
       "rename(a, b)",
       {{"a", Int(1)}, {"b", Int(2)}, {"c", Int(3)}},
       "",
       "c=int(3) a=int(2)"},
      {"the tag mark moves with the value",
       "rename(n, t)",
       {{"#t", Str("v")}, {"x", Int(1)}},
       "",
       "#n=str(v) x=int(1)"},
      {"same name",
       "rename(a, a)",
       {{"a", Int(1)}, {"b", Int(2)}},
       "",
       "a=int(1) b=int(2)"},
      {"missing old key", "rename(a, x)", {{"a", Int(1)}}, "", "a=int(1)"},
      {"underscore on both sides",
       "rename(msg, _)\nrename(_, other)",
       {{"message", Str("m")}, {"other", Str("o")}},
       "",
       "msg=str(m) message=str(o)"},
      {"attribute paths and a literal new name",
       R"(rename("n x", a.b))",
       {{"a.b", Int(1)}},
       "",
       "n x=int(1)"},
      {"arity", "rename(a)", {}, "t:1:1: func rename expected 2 args", ""},
      {"old key as string literal",
       R"(rename(a, "b"))",
       {},
       "t:1:11: param key expect Identifier or AttrExpr, got `StringLiteral'",
       ""},
      {"new key not a key",
       "rename(1, b)",
       {},
       "t:1:8: expect StringLiteral or Identifier or AttrExpr, got IntLiteral",
       ""},
  });
}

// Tags hold text, so the int 5 becomes str(5) and the float 3.5 becomes str(3.5). In the attribute
// path row the point does have a key x.y, but evaluating x.y as a value does not read it, hence
// the empty tag.
TEST(SetTagTest, Writes) {
  RunCases({
      {"absent name gives the empty text",
       "set_tag(k)",
       {},
       "",
       "#k=str()",
       {"key not found"}},
      {"a field becomes a tag in its slot",
       "set_tag(f)",
       {{"f", Int(5)}, {"g", Int(1)}},
       "",
       "#f=str(5) g=int(1)"},
      {"a variable's float as text",
       "v = 3.5\nset_tag(k, v)",
       {},
       "",
       "#k=str(3.5)"},
      {"a string literal", R"(set_tag(k, "x"))", {}, "", "#k=str(x)"},
      {"an attribute path is the empty text",
       "set_tag(k, x.y)",
       {{"x.y", Str("v")}},
       "",
       "x.y=str(v) #k=str()"},
      {"a list variable as JSON text",
       "v = [1, \"a\"]\nset_tag(k, v)",
       {},
       "",
       R"(#k=str([1,"a"]))"},
      {"arity",
       "set_tag()",
       {},
       "t:1:1: func `set_tag' expected 1 or 2 args",
       ""},
      {"value not a name or text",
       "set_tag(k, 3.5)",
       {},
       "t:1:12: param type expect StringLiteral, got `FloatLiteral'",
       ""},
  });
}

// These rows separate two effects, the name being set and the key being deleted. With k holding
// the int 200 the name stays m, yet the key goes; with the literal "x" the name changes, yet the
// key x stays.
TEST(SetMeasurementTest, Names) {
  // Has its own row type because the measurement name is compared as well as the point. A row
  // expecting m means that the script left the starting name alone.
  struct NameCase {
    const char* label;
    const char* script;
    KVs kvs;
    const char* name;
    const char* point;
  };
  const NameCase cases[] = {
      {"a text key",
       "set_measurement(svc)",
       {{"svc", Str("web")}},
       "web",
       "svc=str(web)"},
      {"deleted even when not a text",
       "set_measurement(k, true)",
       {{"k", Int(200)}, {"a", Int(1)}},
       "m",
       "a=int(1)"},
      {"a literal never deletes",
       R"(set_measurement("x", true))",
       {{"x", Str("y")}},
       "x",
       "x=str(y)"},
      {"the empty text", R"(set_measurement(""))", {}, "", ""},
      {"false keeps the key",
       "set_measurement(svc, false)",
       {{"svc", Str("web")}},
       "web",
       "svc=str(web)"},
      {"an attribute path: no name, but deleted",
       "set_measurement(a.b, true)",
       {{"a.b", Str("v")}},
       "m",
       ""},
      {"a variable",
       "n = \"var\"\nset_measurement(n)",
       {{"n", Str("pt")}},
       "var",
       "n=str(pt)"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ParseOutcome o = RunScript(c.script, c.kvs);
    // Even the rows that set no name must finish without an error.
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.point, c.point);
  }
  // Rows that fail in the check half need no name, so they use the common table.
  RunCases({
      {"arity",
       "set_measurement(a, true, 1)",
       {},
       "t:1:1: func `set_measurement' expected 1 or 2 args",
       ""},
      {"delete_key not a bool literal",
       "set_measurement(a, 1)",
       {},
       "t:1:20: param type expect BoolLiteral, got `IntLiteral'",
       ""},
  });
}

// The variable k = 1 is there to tempt the lookup: the result must be the point's p, or nil when
// the point has no k. In the array row the stored key remains a list while the value handed to the
// script is text.
TEST(GetKeyTest, ReadsThePointOnly) {
  RunCases({
      {"a variable of the name is ignored",
       "k = 1\nput(r, get_key(k))",
       {{"k", Str("p")}},
       "",
       "k=str(p) r=str(p)"},
      {"absent key is nil", "k = 1\nput(r, get_key(k))", {}, "", "r=nil"},
      {"underscore is message",
       "put(r, get_key(_))",
       {{"message", Str("m")}},
       "",
       "message=str(m) r=str(m)"},
      {"an array as its JSON text",
       "put(r, value_type(get_key(k)))",
       {{"k", point::Value(std::vector<int64_t>{1})}},
       "",
       "k=list([1]) r=str(str)"},
      {"arity", "get_key()", {}, "t:1:1: func get_key expected 1 args", ""},
  });
}

// Deletion needs both kind and value to agree, so float 1 and text "1" survive a comparison with
// int 1. An identifier as second argument counts as nil whatever it holds: x = 1 does not delete k
// = 1, but a k that is nil is deleted.
TEST(NullIfTest, DeletesOnlyOnEqualKindAndValue) {
  RunCases({
      {"int 1", "nullif(k, 1)", {{"k", Int(1)}}, "", ""},
      {"float 1.0 is not int 1",
       "nullif(k, 1)",
       {{"k", point::Value(1.0)}},
       "",
       "k=float(1)"},
      {"text 1 is not int 1",
       "nullif(k, 1)",
       {{"k", Str("1")}},
       "",
       "k=str(1)"},
      {"text", R"(nullif(k, "-"))", {{"k", Str("-")}}, "", ""},
      {"bool", "nullif(k, true)", {{"k", point::Value(true)}}, "", ""},
      {"an identifier compares with nil: not nil",
       "x = 1\nnullif(k, x)",
       {{"k", Int(1)}},
       "",
       "k=int(1)"},
      {"an identifier compares with nil: nil",
       "nullif(k, x)",
       {{"k", point::Value()}, {"a", Int(1)}},
       "",
       "a=int(1)"},
      {"nil is not 1",
       "nullif(k, 1)",
       {{"k", point::Value()}, {"a", Int(1)}},
       "",
       "k=nil a=int(1)"},
      {"nil literal", "nullif(k, nil)", {{"k", point::Value()}}, "", ""},
      {"the value of a variable of that name decides",
       "k = 2\nnullif(k, 2)",
       {{"k", Int(1)}},
       "",
       ""},
      {"absent", "nullif(k, 1)", {{"a", Int(1)}}, "", "a=int(1)"},
      {"arity", "nullif(k)", {}, "t:1:1: func nullif expected 2 args", ""},
  });
}

// Text goes through a number on its way to int: "12.9" gives 12, "1e300" stops at the largest
// int64 and "nan" gives 0. The tag row converts "7.2" to 7 and then stores it as text, because the
// key remains a tag. An upper case type name is refused by the check, before any lookup.
TEST(CastTest, Converts) {
  RunCases({
      {"text to int truncates",
       R"(cast(k, "int"))",
       {{"k", Str("12.9")}},
       "",
       "k=int(12)"},
      {"unknown text to bool",
       R"(cast(k, "bool"))",
       {{"k", Str("yes")}},
       "",
       "k=bool(false)"},
      {"string is str",
       R"(cast(k, "string"))",
       {{"k", Int(5)}},
       "",
       "k=str(5)"},
      {"float",
       R"(cast(k, "float"))",
       {{"k", Str("-2.5")}},
       "",
       "k=float(-2.5)"},
      {"a tag stays a tag",
       R"(cast(k, "int"))",
       {{"#k", Str("7.2")}},
       "",
       "#k=str(7)"},
      {"a variable's value, written to the point",
       "k = \"3\"\n"
       R"(cast(k, "int"))",
       {},
       "",
       "k=int(3)"},
      // Texts beyond the int range reach the clamping conversion.
      {"text beyond int64 clamps",
       R"(cast(k, "int"))",
       {{"k", Str("1e300")}},
       "",
       "k=int(9223372036854775807)"},
      {"text nan is zero", R"(cast(k, "int"))", {{"k", Str("nan")}}, "",
       "k=int(0)"},
      {"absent", R"(cast(k, "int"))", {}, "", "", {"key not found"}},
      {"upper case type",
       R"(cast(k, "INT"))",
       {},
       "t:1:9: unsupported data type: INT",
       ""},
      {"type not a literal",
       "cast(k, t)",
       {},
       "t:1:9: param type expect StringLiteral, got `Identifier'",
       ""},
      {"arity", R"(cast(k))", {}, "t:1:1: func `cast' expected 2 args", ""},
  });
}

// The script stores the call's return value in r, so each row checks the name on the point and the
// returned name together. A rejected or failing argument must leave both at m.
TEST(PtNameTest, SetsAndReturns) {
  struct NameCase {
    const char* label;
    const char* script;
    const char* name;
    const char* point;
  };
  const NameCase cases[] = {
      {"read", "put(r, pt_name())", "m", "r=str(m)"},
      {"not a text is ignored", "put(r, pt_name(1))", "m", "r=str(m)"},
      {"the empty text", R"(put(r, pt_name("")))", "", "r=str()"},
      {"a text", R"(put(r, pt_name("n")))", "n", "r=str(n)"},
      {"a failing argument is dropped", R"(put(r, pt_name(1 + "a")))", "m",
       "r=str(m)"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ParseOutcome o = RunScript(c.script);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.point, c.point);
  }
  // The argument count is checked apart, since the loop above expects every script to succeed.
  EXPECT_EQ(RunScript("pt_name(a, b)").err,
            "t:1:1: func `pt_name' can have at most one parameter");
}

// The bare setopt() row shows that the mapping is on from the start, so the rows that ignore a bad
// value expect true. A variable is accepted as the value because it is evaluated at run time,
// unlike the literal that set_measurement asks for.
TEST(SetoptTest, StatusMapping) {
  struct OptCase {
    const char* label;
    const char* script;
    std::string err;
    bool mapping;
  };
  const OptCase cases[] = {
      {"no argument", "setopt()", "", true},
      {"off", "setopt(status_mapping=false)", "", false},
      {"off and on again",
       "setopt(status_mapping=false)\nsetopt(status_mapping=true)", "", true},
      {"not a bool", "setopt(status_mapping=1)", "", true},
      {"a variable", "v = false\nsetopt(status_mapping=v)", "", false},
      {"positional", "setopt(true)", "t:1:8: must be a named parameter", true},
      {"positional after named", "setopt(status_mapping=true, false)",
       "t:1:29: must be a named parameter", true},
      {"unknown name", "setopt(status=true)",
       "t:1:1: argument status does not exist", true},
      {"two named", "setopt(status_mapping=true, status_mapping=false)",
       "t:1:1: the number of parameters does not match", true},
  };
  for (const OptCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ParseOutcome o = RunScript(c.script);
    EXPECT_EQ(o.err, c.err);
    // The mapping is compared only for scripts that ran, so the last column has no effect in rows
    // that expect an error.
    if (c.err.empty()) {
      EXPECT_EQ(o.status_mapping, c.mapping);
    }
  }
  // The named argument is a value, not an assignment: no variable is set.
  EXPECT_EQ(
      RunScript("setopt(status_mapping=false)\nput(r, status_mapping)").point,
      "r=nil");
  // A failing option value stops the script, unlike a failing pt_name argument, so the put on the
  // next line must leave no trace in the point. Only the presence of an error is checked, not its
  // text.
  testing::ParseOutcome o =
      RunScript("setopt(status_mapping=1 + \"a\")\nput(r, 1)");
  EXPECT_NE(o.err, "");
  EXPECT_EQ(o.point, "");
}

// The add_key after drop() must still take effect, which tells marking a point apart from ending
// the script.
TEST(DropTest, MarksAndGoesOn) {
  testing::ParseOutcome o =
      RunScript("drop()\nadd_key(after, 1)", {{"message", Str("x")}});
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.dropped);
  EXPECT_EQ(o.point, "message=str(x) after=int(1)");

  // The arguments are ignored: a is passed but stays, and message goes although it is stored as a
  // tag here. The point must not be marked as dropped.
  o = RunScript("drop_origin_data(1, a)",
                {{"#message", Str("t")}, {"a", Int(1)}});
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(o.dropped);
  EXPECT_EQ(o.point, "a=int(1)");
}

// Each pass overwrites n, so its final value tells which pass was the last. The value 2 shows that
// the pass for 3 never ran, and the missing end key shows that exit() leaves the whole script and
// not just the loop.
TEST(ExitTest, EndsTheRunAfterTheStatement) {
  testing::ParseOutcome o = RunScript(
      "for x in [1, 2, 3] {\n"
      "  add_key(n, x)\n"
      "  if x == 2 {\n"
      "    exit()\n"
      "  }\n"
      "}\n"
      "add_key(end, 1)");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.point, "n=int(2)");
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
