// The number, encoding, text, network, URL, user-agent and SQL built-ins,
// through compiled scripts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/funcs/parse_funcs_test_util.h"
#include "src/ptinput/funcs/sql_obfuscate.h"
#include "src/ptinput/funcs/text_decode.h"
#include "src/ptinput/funcs/useragent.h"

namespace quorvane::ptinput::funcs {
namespace {

using testing::ScriptCase;

// Builds the tables on the first call and returns the same ones afterwards, so the script suites
// and the agent corpus test share one registration. The pointer is never deleted, which keeps the
// tables valid until the process ends.
const Tables& TextTables() {
  // A row that calls a built-in from a further family needs that family's Register call in this
  // list.
  static const Tables* const tables = testing::NewTablesWithTestFamily(
      {RegisterEncodingFuncs(), RegisterTextFuncs(), RegisterNetFuncs(),
       RegisterVarFuncs()});
  return *tables;
}

// Takes a std::string, which carries its own length, so text with NUL bytes survives if the caller
// gives a count. The UTF-16 rows do so, because a bare literal would end at its first zero byte.
point::Value Str(std::string s) { return point::Value(std::move(s)); }
// The int64_t parameter widens plain int literals, so a row can write Int(5) and point::Value
// still receives a 64-bit integer.
point::Value Int(int64_t i) { return point::Value(i); }

// Pins down two kinds of failure. A wrong argument count, invalid base64 or a failing argument
// expression gives an error, while an absent key, a value of the wrong kind or an unknown encoding
// name leaves the point as it was, in most rows with a logged message. The number conversions do
// neither: parse_int gives 0 for text it cannot read and clamps overflow to the int64 limits, and
// format_int gives empty text.
TEST(EncodingFuncsTest, Scripts) {
  // A row holds a label, the script, the point's starting fields, the expected error, the expected
  // fields afterwards and, optionally, expected log texts. Error positions are line and column
  // counted from 1: in "put(r, parse_int(1 + 'a', 10))" the plus sign is column 20, hence t:1:20.
  // The literal "a\xFF" "b" is split because a hex escape takes as many hex digits as follow, and
  // b is one. The largest trace id, sixteen F digits, is 18446744073709551615, which does not fit
  // an int64, so the result stays a str.
  const std::vector<ScriptCase> cases = {
      {"parse_int hex", "put(r, parse_int('ff', 16))", {}, "", "r=int(255)"},
      {"parse_int prefix with base 0", "put(r, parse_int('0x1f', 0))", {}, "",
       "r=int(31)"},
      {"parse_int prefix refused in base 16", "put(r, parse_int('0x1f', 16))",
       {}, "", "r=int(0)"},
      {"parse_int underscores with base 0", "put(r, parse_int('1_000', 0))",
       {}, "", "r=int(1000)"},
      {"parse_int underscores refused in base 10",
       "put(r, parse_int('1_000', 10))", {}, "", "r=int(0)"},
      {"parse_int clamps high",
       "put(r, parse_int('99999999999999999999', 10))", {}, "",
       "r=int(9223372036854775807)"},
      {"parse_int clamps low",
       "put(r, parse_int('-99999999999999999999', 10))", {}, "",
       "r=int(-9223372036854775808)"},
      {"parse_int of an int", "put(r, parse_int(12, 10))", {}, "", "r=int(0)"},
      {"parse_int bad base", "put(r, parse_int('11', 37))", {}, "",
       "r=int(0)"},
      {"parse_int named", "put(r, parse_int(base = 2, val = '101'))", {}, "",
       "r=int(5)"},
      {"parse_int evaluation error stops",
       "put(r, parse_int(1 + 'a', 10))", {},
       "t:1:20: unsupported operand type(s) for +: int and str", ""},
      {"format_int hex", "put(r, format_int(255, 16))", {}, "", "r=str(ff)"},
      {"format_int negative binary", "put(r, format_int(-10, 2))", {}, "",
       "r=str(-1010)"},
      {"format_int of text", "put(r, format_int('10', 2))", {}, "",
       "r=str()"},
      {"format_int base out of range", "put(r, format_int(10, 99))", {}, "",
       "r=str()"},
      {"format_int min", "put(r, format_int(-9223372036854775807 - 1, 36))",
       {}, "", "r=str(-1y2p0ij32e8e8)"},
      {"parse_int arity", "parse_int('1', 10, 3)", {},
       "t:1:1: the number of parameters does not match", ""},
      {"b64enc", "b64enc(s)", {{"s", Str("abc")}}, "", "s=str(YWJj)"},
      {"b64dec", "b64dec(s)", {{"s", Str("YWJj")}}, "", "s=str(abc)"},
      {"b64dec of invalid base64 stops", "b64dec(s)", {{"s", Str("YWJ")}},
       "t:1:1: illegal base64 data at input byte 0", ""},
      {"b64enc of a variable writes the point",
       "s = 'abc'\nb64enc(s)", {}, "", "s=str(YWJj)"},
      {"b64enc absent", "b64enc(s)", {}, "", "",
       {"key `s` does not exist, ignored"}},
      {"b64enc of an int", "b64enc(s)", {{"s", Int(1)}}, "", "s=int(1)",
       {"key `s` has value not of type string, ignored"}},
      {"b64enc of a string literal", "b64enc('s')", {},
       "t:1:8: expect Identifier, got StringLiteral", ""},
      {"b64enc arity", "b64enc(a, b)", {}, "t:1:1: func b64enc expects 1 arg",
       ""},
      {"decode gbk", "decode(s, 'gbk')", {{"s", Str("\xD6\xD0\xCE\xC4")}}, "",
       "s=str(中文)"},
      {"decode gb18030 from a variable name",
       "enc = 'gb18030'\ndecode(s, enc)", {{"s", Str("\xD6\xD0")}}, "",
       "s=str(中)"},
      {"decode quoted name", "decode(s, \"'gbk'\")",
       {{"s", Str("\xD6\xD0")}}, "", "s=str(中)"},
      {"decode utf-8 keeps valid text", "decode(s, \"'utf-8'\")",
       {{"s", Str("héllo")}}, "", "s=str(héllo)"},
      {"decode utf-8 repairs", "decode(s, \"'utf-8'\")",
       {{"s", Str("a\xFF" "b")}}, "", "s=str(a\uFFFDb)"},
      {"decode names are exact", "decode(s, 'GBK')", {{"s", Str("x")}}, "",
       "s=str(x)", {"unknown character encoding"}},
      {"decode plain utf-8 is unknown", "decode(s, 'utf-8')",
       {{"s", Str("x")}}, "", "s=str(x)", {"unknown character encoding"}},
      {"decode utf-16le keeps the mark", "decode(s, 'utf-16le')",
       {{"s", Str(std::string("\xFF\xFE" "a\0b\0", 6))}}, "",
       "s=str(\uFEFFab)"},
      {"decode utf-16be", "decode(s, 'utf-16be')",
       {{"s", Str(std::string("\0a\x4E\x2D", 4))}}, "", "s=str(a中)"},
      {"decode absent", "decode(s, 'gbk')", {}, "", "", {"nil"}},
      {"decode arity", "decode(s)", {}, "t:1:1: func decode expected 2", ""},
      {"decode encoding kind", "decode(s, 1)", {},
       "t:1:11: expect AttrExpr, Identifier or StringLiteral, got IntLiteral",
       ""},
      {"trace id of 16 digits", "conv_traceid_w3c_to_dd(t)",
       {{"t", Str("0000000000000001")}}, "", "t=str(1)"},
      {"trace id of 32 digits: only the last 16 read",
       "conv_traceid_w3c_to_dd(t)",
       {{"t", Str("zzzzzzzzzzzzzzzz00000000000000ff")}}, "", "t=str(255)"},
      {"trace id max", "conv_traceid_w3c_to_dd(t)",
       {{"t", Str("FFFFFFFFFFFFFFFF")}}, "",
       "t=str(18446744073709551615)"},
      {"trace id of 15 digits", "conv_traceid_w3c_to_dd(t)",
       {{"t", Str("000000000000001")}}, "", "t=str(000000000000001)",
       {"not trace/span id"}},
      {"trace id not hex", "conv_traceid_w3c_to_dd(t)",
       {{"t", Str("000000000000000g")}}, "", "t=str(000000000000000g)",
       {"encoding/hex: invalid byte: U+0067 'g'"}},
      {"trace id of an int", "conv_traceid_w3c_to_dd(t)", {{"t", Int(5)}}, "",
       "t=int(5)"},
      {"trace id absent", "conv_traceid_w3c_to_dd(t)", {}, "", "",
       {"key not found"}},
  };
  testing::RunScriptCases(TextTables(), cases);
}

// Covers the built-ins that rewrite a key's text and those that return a value. A rewriting call
// reads a variable before the point key but writes to the point: with x = 'ABC', lowercase(x)
// stores abc in the point while the variable x still reads ABC. Lengths and positions count
// characters, not bytes, so strlen('héllo') is 5 although the text takes six bytes, and an invalid
// byte counts as one character.
TEST(TextFuncsTest, Scripts) {
  // Backslashes pass through two levels of quoting: four in the C++ literal are two in the script
  // and one in the regular expression. The cover bounds count from 1 and include both ends, and
  // negative ones count from the end: for eleven characters, [-4, -1] means 8 to 11, so seven stay
  // readable. An end past the text is cut back to its length, but a start of 0 is refused. In the
  // replace rows, 'a*' on "baaac" gives "-b-c-" because no empty match is taken directly after the
  // match of "aaa".
  const std::vector<ScriptCase> cases = {
      {"lowercase of an int", "lowercase(n)", {{"n", Int(42)}}, "",
       "n=str(42)"},
      {"lowercase absent", "lowercase(n)", {}, "", "", {"nil"}},
      {"lowercase of a variable writes the point",
       "x = 'ABC'\nlowercase(x)\nput(v, x)", {}, "",
       "x=str(abc) v=str(ABC)"},
      {"lowercase Unicode", "lowercase(s)", {{"s", Str("ÀÉÎ")}}, "",
       "s=str(àéî)"},
      {"uppercase Unicode", "uppercase(s)", {{"s", Str("straße é")}}, "",
       "s=str(STRAßE É)"},
      {"uppercase arity", "uppercase()", {},
       "t:1:1: func uppercase expects 1 arg", ""},
      {"lowercase arity", "lowercase()", {},
       "t:1:1: func lowercase expected 1 args", ""},
      {"trim cutset", "trim(s, '-_')", {{"s", Str("--a_b--")}}, "",
       "s=str(a_b)"},
      {"trim white space", "trim(s)", {{"s", Str("\t a b\n ")}}, "",
       "s=str(a b)"},
      {"trim cutset kind", "trim(s, x)", {},
       "t:1:9: param type expect StringLiteral, got `Identifier'", ""},
      {"trim arity", "trim()", {}, "t:1:1: func `trim' expected 1 or 2 args",
       ""},
      {"replace groups", "replace(s, '(\\\\d+)', '[$1]')",
       {{"s", Str("a1b22")}}, "", "s=str(a[1]b[22])"},
      {"replace $1x names a group 1x", "replace(s, '(\\\\d+)', '$1x')",
       {{"s", Str("a1b22")}}, "", "s=str(ab)"},
      {"replace ${1}x", "replace(s, '(\\\\d+)', '${1}x')",
       {{"s", Str("a1b22")}}, "", "s=str(a1xb22x)"},
      {"replace named group and $$",
       "replace(s, '(?P<n>\\\\d)', '$$${n}')", {{"s", Str("a1")}}, "",
       "s=str(a$1)"},
      {"replace empty matches", "replace(s, 'x*', '-')", {{"s", Str("abc")}},
       "", "s=str(-a-b-c-)"},
      {"replace after a match no empty match",
       "replace(s, 'a*', '-')", {{"s", Str("baaac")}}, "",
       "s=str(-b-c-)"},
      {"replace absent", "replace(s, 'a', 'b')", {}, "", "",
       {"key `s' not exist, ignored"}},
      {"replace bad expression", "replace(s, '(', 'b')", {},
       "t:1:12: regular expression ( parse err: missing ): (", ""},
      {"replace arity", "replace(s, 'a')", {},
       "t:1:1: func replace expects 3 args", ""},
      {"cover middle", "cover(s, [4, 7])", {{"s", Str("abcdefghijk")}}, "",
       "s=str(abc****hijk)"},
      {"cover from the end", "cover(s, [-4, -1])",
       {{"s", Str("abcdefghijk")}}, "", "s=str(abcdefg****)"},
      {"cover end beyond the text", "cover(s, [3, 100])",
       {{"s", Str("abcde")}}, "", "s=str(ab***)"},
      {"cover start 0", "cover(s, [0, 3])", {{"s", Str("abcde")}}, "",
       "s=str(abcde)", {"invalid cover range"}},
      {"cover Han", "cover(s, [2, 2])", {{"s", Str("张三丰")}}, "",
       "s=str(张＊丰)"},
      {"cover float bounds", "cover(s, [2.9, 4])", {{"s", Str("abcde")}}, "",
       "s=str(a***e)"},
      {"cover invalid bytes", "cover(s, [1, 1])",
       {{"s", Str("a\xFF" "b")}}, "", "s=str(*\uFFFDb)"},
      {"cover of an int", "cover(s, [1, 1])", {{"s", Int(5)}}, "",
       "s=int(5)"},
      {"cover absent", "cover(s, [1, 1])", {}, "", "",
       {"key `s' not exist, ignored"}},
      {"cover range kind", "cover(s, 1)", {},
       "t:1:10: param range expects ListInitExpr, got IntLiteral", ""},
      {"cover range length", "cover(s, [1])", {},
       "t:1:10: param between range value `[1]' is not expected", ""},
      {"cover range element", "cover(s, [1, 'a'])", {},
       "t:1:10: range value `[1, 'a']' is not expected", ""},
      {"strfmt", "strfmt(s, '%d-%s', 1, 'a')", {}, "", "s=str(1-a)"},
      {"strfmt list", "strfmt(s, '%v', [1, 2, 3])", {}, "",
       "s=str([1 2 3])"},
      {"strfmt map and nil", "strfmt(s, '%v %v', {'b': 1, 'a': 2.5}, nil)",
       {}, "", "s=str(map[a:2.5 b:1] <nil>)"},
      {"strfmt evaluation error is nil", "strfmt(s, '%v', 1 + 'a')", {}, "",
       "s=str(<nil>)"},
      {"strfmt widths and floats",
       "strfmt(s, '[%5d|%-4s|%05.1f|%x|%q|%t|%%]', 42, 'ab', 3.14159, 255, "
       "'a\"b', true)",
       {}, "", "s=str([   42|ab  |003.1|ff|\"a\\\"b\"|true|%])"},
      {"strfmt float default form",
       "strfmt(s, '%v %v %v', 1000000.0, 0.00001, 1e21)", {}, "",
       "s=str(1000000 1e-05 1e+21)"},
      {"strfmt infinities and NaN",
       "i = 1e300 * 1e300\nn = i - i\n"
       "strfmt(s, '%v|%f|%5.1f|%+v|%v', i, -i, i, n, n)",
       {}, "", "s=str(+Inf|-Inf| +Inf|+NaN|NaN)"},
      {"strfmt verb misfits", "strfmt(s, '%d %s', 'x')", {}, "",
       "s=str(%!d(string=x) %!s(MISSING))"},
      {"strfmt two arguments", "strfmt(s, 'plain')", {}, "",
       "s=str(plain)"},
      {"strfmt arity", "strfmt(s)", {},
       "t:1:1: func `strfmt' expects more than 2 args", ""},
      {"strfmt format kind", "strfmt(s, f)", {},
       "t:1:11: param fmt expects StringLiteral, got `Identifier'", ""},
      {"match", "put(r, match('^a.c$', s))", {{"s", Str("abc")}}, "",
       "s=str(abc) r=bool(true)"},
      {"match unanchored", "put(r, match('b', 'abc'))", {}, "",
       "r=bool(true)"},
      {"match an int reads as empty", "put(r, match('^$', n))",
       {{"n", Int(3)}}, "", "n=int(3) r=bool(true)"},
      {"match absent", "put(r, match('a', n))", {}, "", "r=bool(false)",
       {"key not found"}},
      {"match a call is refused at run time",
       "put(r, match('a', len('a')))", {}, "", "r=bool(false)",
       {"expect StringLiteral or Identifier or AttrExpr, got CallExpr"}},
      {"match bad expression", "match('(', s)", {},
       "t:1:7: func match: regexp compile failed: missing ): (", ""},
      {"match text kind", "match('a', 1)", {},
       "t:1:12: expect StringLiteral, Identifier or AttrExpr, got IntLiteral",
       ""},
      {"strlen", "put(r, strlen('héllo'))", {}, "", "r=int(5)"},
      {"strlen invalid bytes count one each", "put(r, strlen(s))",
       {{"s", Str("a\xFF\xFE")}}, "", "s=str(a\xFF\xFE) r=int(3)"},
      {"strlen of an int stops", "strlen(1)", {},
       "t:1:8: param data type expect string", ""},
      {"strlen absent stops", "strlen(n)", {},
       "t:1:8: param data type expect string", ""},
      {"strlen arity", "strlen()", {}, "t:1:1: func `strlen` expect 1 arg",
       ""},
  };
  // The expected strings compare kinds as well as values, so lowercase of the int 42 must come
  // back as str(42) and cover of an int must leave int(5) in place.
  testing::RunScriptCases(TextTables(), cases);
}

// Used both as the input and inside the expected output of the desktop row, since user_agent must
// leave the field it reads unchanged.
constexpr const char* kDesktopChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/120.0.0.0 Safari/537.36";

TEST(NetFuncsTest, Scripts) {
  // The url_parse rows show that a repeated parameter is joined with commas (x=1&x=2 gives "1,2"),
  // that the port is empty unless the URL states one, and that an absent key yields nil and a log
  // line while a malformed URL stops the script. The user_agent rows expect eight fields even for
  // an empty agent text. When sql_cover refuses a statement, the log gives only its length, 28
  // bytes for that row with the two leading spaces counted, so the text itself stays out of the
  // log.
  const std::vector<ScriptCase> cases = {
      {"cidr in", "put(r, cidr('192.168.1.7', '192.168.1.0/24'))", {}, "",
       "r=bool(true)"},
      {"cidr out", "put(r, cidr('10.0.0.1', '192.168.1.0/24'))", {}, "",
       "r=bool(false)"},
      {"cidr host bits set", "put(r, cidr('192.168.1.9', '192.168.1.7/24'))",
       {}, "", "r=bool(true)"},
      {"cidr v4 in v6", "put(r, cidr('192.168.1.7', '::/0'))", {}, "",
       "r=bool(false)"},
      {"cidr mapped v6 in v4", "put(r, cidr('::ffff:192.168.1.7', "
       "'192.168.1.0/24'))",
       {}, "", "r=bool(false)"},
      {"cidr v6", "put(r, cidr(ip, '2001:db8::/32'))",
       {{"ip", Str("2001:db8::1")}}, "", "ip=str(2001:db8::1) r=bool(true)"},
      {"cidr zone", "put(r, cidr('fe80::1%eth0', 'fe80::/10'))", {}, "",
       "r=bool(false)"},
      {"cidr no length", "put(r, cidr('192.168.1.7', '192.168.1.0'))", {},
       "", "r=bool(false)",
       {"netip.ParsePrefix(\"192.168.1.0\"): no '/'"}},
      {"cidr of an int", "put(r, cidr(ip, '10.0.0.0/8'))", {{"ip", Int(1)}},
       "", "ip=int(1) r=bool(false)",
       {"ParseAddr(\"\"): unable to parse IP"}},
      {"cidr arity", "cidr('a')", {}, "t:1:1: func cidr expects 2 args", ""},
      {"cidr kind", "cidr('a', 1)", {},
       "t:1:11: expect StringLiteral, Identifier or AttrExpr, got IntLiteral",
       ""},
      {"url_parse with prefix",
       "m = url_parse(u, 'u_')\nput(h, m['u_host'])\nput(p, m['u_port'])\n"
       "put(s, m['u_scheme'])\nput(pa, m['u_path'])\n"
       "put(x, m['u_params']['x'])\nput(y, m['u_params']['y'])",
       {{"u", Str("ftp://10.1.2.3:2121/a%20b?x=1&x=2&y=%2B")}}, "",
       "u=str(ftp://10.1.2.3:2121/a%20b?x=1&x=2&y=%2B) h=str(10.1.2.3:2121) "
       "p=str(2121) s=str(ftp) pa=str(/a b) x=str(1,2) y=str(+)"},
      {"url_parse without prefix", "put(m, url_parse(u))",
       {{"u", Str("http://h/p?a=1")}}, "",
       "u=str(http://h/p?a=1) m=str({\"host\":\"h\",\"params\":{\"a\":\"1\"},"
       "\"path\":\"/p\",\"port\":\"\",\"scheme\":\"http\"})"},
      {"url_parse without scheme", "put(m, url_parse(u))",
       {{"u", Str("host/path")}}, "",
       "u=str(host/path) m=str({\"host\":\"\",\"params\":{},"
       "\"path\":\"host/path\",\"port\":\"\",\"scheme\":\"\"})"},
      {"url_parse absent gives no value", "put(m, url_parse(u))", {}, "",
       "m=nil", {"nil"}},
      {"url_parse bad url stops", "url_parse(u)", {{"u", Str("http://a b")}},
       "t:1:1: failed to parse url http://a b: parse \"http://a b\": "
       "invalid character \" \" in host name",
       ""},
      {"url_parse prefix not text stops", "url_parse(u, p)",
       {{"u", Str("http://h")}, {"p", Int(1)}},
       "t:1:14: param data type expect string", ""},
      {"url_parse key kind", "url_parse('u')", {},
       "t:1:11: expect Identifier or AttrExpr, got StringLiteral", ""},
      {"url_parse named", "m = url_parse(prefix = 'p_', key = u)\nput(p, m['p_path'])",
       {{"u", Str("/x")}}, "", "u=str(/x) p=str(/x)"},
      {"url_decode", "url_decode(s)", {{"s", Str("a+b%20c")}}, "",
       "s=str(a b c)"},
      {"url_decode bad escape stops", "url_decode(s)", {{"s", Str("100%")}},
       "t:1:1: invalid URL escape \"%\"", ""},
      {"url_decode absent", "url_decode(s)", {}, "", "",
       {"key `s' not exist, ignored"}},
      {"url_decode arity", "url_decode()", {},
       "t:1:1: func `url_decode' expected 1 args", ""},
      {"user_agent desktop", "user_agent(a, 'ua_')",
       {{"a", Str(kDesktopChrome)}}, "",
       std::string("a=str(") + kDesktopChrome +
           ") ua_isMobile=bool(false) ua_isBot=bool(false) "
           "ua_os=str(Windows 10) ua_browser=str(Chrome) "
           "ua_browserVer=str(120.0.0.0) ua_engine=str(AppleWebKit) "
           "ua_engineVer=str(537.36) ua_ua=str(Windows)"},
      {"user_agent empty", "user_agent(a)", {{"a", Str("")}}, "",
       "a=str() isMobile=bool(false) isBot=bool(false) os=str() browser=str() "
       "browserVer=str() engine=str() engineVer=str() ua=str()"},
      {"user_agent bot", "user_agent(a)\nput(r, isBot)",
       {{"a", Str("Mozilla/5.0 (compatible; Examplebot/2.1)")}}, "",
       "a=str(Mozilla/5.0 (compatible; Examplebot/2.1)) "
       "isMobile=bool(false) isBot=bool(true) os=str() "
       "browser=str(Examplebot) browserVer=str(2.1) engine=str() "
       "engineVer=str() ua=str() r=bool(true)"},
      {"user_agent absent", "user_agent(a)", {}, "", "",
       {"key `a' not exist, ignored"}},
      {"user_agent prefix kind", "user_agent(a, 1)", {},
       "t:1:15: expect StringLiteral or Identifier or AttrExpr, got "
       "IntLiteral",
       ""},
      {"user_agent arity", "user_agent()", {},
       "t:1:1: parameter key is required", ""},
      {"sql_cover", "sql_cover(q)",
       {{"q", Str("select * from t where id = 5 and name = 'x'")}}, "",
       "q=str(select * from t where id = ? and name = ?)"},
      {"sql_cover unterminated text is masked to the end", "sql_cover(q)",
       {{"q", Str("update t set pw = 'secr")}}, "",
       "q=str(update t set pw = ?)"},
      {"sql_cover refusal logs the length, not the text", "sql_cover(q)",
       {{"q", Str("  -- only a comment 'secret'")}}, "",
       "q=str(  -- only a comment 'secret')",
       {"error obfuscating stats group resource of 28 bytes: result is "
        "empty"}},
      {"sql_cover absent", "sql_cover(q)", {}, "", "",
       {"key `q' not exist, ignored"}},
      {"sql_cover arity", "sql_cover()", {},
       "t:1:1: func sql_cover expects 1 args", ""},
  };
  testing::RunScriptCases(TextTables(), cases);
}

// Checks the masking directly, without a script. Literals become a question mark, including NULL,
// true, hex numbers and dollar-quoted text, while identifiers, double-quoted or backquoted names
// and the placeholder $1 are kept. Comments vanish and runs of white space shrink to one space. A
// minus sign belongs to the number after an equals sign, so "c = -2" becomes "c = ?", but it is an
// operator after an operand, so "x - 1" becomes "x - ?".
TEST(SQLObfuscateTest, Statements) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT a FROM t WHERE b = 1.5e3 AND c = -2", "SELECT a FROM t WHERE b "
                                                    "= ? AND c = ?"},
      {"select x - 1 from t", "select x - ? from t"},
      {"insert into t values (1, 'a''b', \"col\", NULL, true, 0x1F)",
       "insert into t values (?, ?, \"col\", ?, ?, ?)"},
      {"select $$ a $$, $tag$x$tag$, $1", "select ?, ?, $1"},
      {"select /* hint 'x' */ a\n  from\tt -- tail 5", "select a from t"},
      {"select `a b` from t where s = 'it\\'s'",
       "select `a b` from t where s = ?"},
      {"select t1.c2 from #tmp", "select t1.c2 from #tmp"},
  };
  for (const Case& c : cases) {
    // Adds the statement to the failure message, since the checks in the loop share the same
    // source lines for every row.
    SCOPED_TRACE(c.in);
    base::Result<std::string> got = ObfuscateSQL(c.in);
    // Stops the test before *got is read from a result that holds an error; the rows after it are
    // then not run.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.out);
  }
  // One byte over the limit must be refused. The text is a plain run of letters, so its length is
  // what the check exercises.
  EXPECT_FALSE(ObfuscateSQL(std::string(kMaxSQLStatement + 1, 'a')).ok());
}

// Checks which token wins when an agent text names several products. Edge's text also contains
// Chrome and Safari, yet Edg/ decides. Safari's version comes from Version/16.6 rather than
// Safari/604.1, and for Firefox and Internet Explorer 11 the rv: value supplies the Gecko and
// browser version respectively. The system name is only partly normalised: iPhone OS 16_6 becomes
// 16.6, but Mac OS X 10_15_7 keeps its underscores.
TEST(UserAgentTest, KnownAgents) {
  struct Case {
    const char* label;
    const char* ua;
    // Filled by position in the rows below, so it depends on the member order of UserAgentInfo.
    // Swapping two text members there would still compile but would shift the expected values.
    UserAgentInfo want;
  } cases[] = {
      {"iPhone Safari",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) "
       "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Mobile/15E148 "
       "Safari/604.1",
       {true, false, "iPhone OS 16.6", "Safari", "16.6", "AppleWebKit",
        "605.1.15", "iPhone"}},
      {"Android Chrome",
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like "
       "Gecko) Chrome/120.0.0.0 Mobile Safari/537.36",
       {true, false, "Android 10", "Chrome", "120.0.0.0", "AppleWebKit",
        "537.36", "Linux"}},
      {"Firefox on Linux",
       "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 "
       "Firefox/121.0",
       {false, false, "Linux x86_64", "Firefox", "121.0", "Gecko", "121.0",
        "X11"}},
      {"Edge on macOS",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
       "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.61",
       {false, false, "Intel Mac OS X 10_15_7", "Edge", "120.0.2210.61",
        "AppleWebKit", "537.36", "Macintosh"}},
      {"Internet Explorer 11",
       "Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko",
       {false, false, "Windows 7", "Internet Explorer", "11.0", "Trident",
        "7.0", "Windows"}},
      {"curl", "curl/8.4.0",
       {false, false, "", "curl", "8.4.0", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const UserAgentInfo got = ParseUserAgent(c.ua);
    // Each member has its own non-fatal check, so a single run shows every member that differs for
    // an agent.
    EXPECT_EQ(got.is_mobile, c.want.is_mobile);
    EXPECT_EQ(got.is_bot, c.want.is_bot);
    EXPECT_EQ(got.os, c.want.os);
    EXPECT_EQ(got.browser, c.want.browser);
    EXPECT_EQ(got.browser_ver, c.want.browser_ver);
    EXPECT_EQ(got.engine, c.want.engine);
    EXPECT_EQ(got.engine_ver, c.want.engine_ver);
    EXPECT_EQ(got.platform, c.want.platform);
  }
}

// Every agent text of the user-agent parser test files Debian ships
// (package uap-core), through the built-in: eight fields each, no crash.
TEST(UserAgentTest, SharedTestCorpus) {
  // The corpus is read from the installed package rather than from the source tree, so the test
  // depends on the machine it runs on.
  const std::filesystem::path dir = "/usr/share/uap-core/tests";
  const char* files[] = {"test_ua.yaml", "test_os.yaml", "test_device.yaml"};
  std::vector<std::string> agents;
  for (const char* f : files) {
    std::ifstream in(dir / f);
    std::string line;
    // The files are scanned line by line for this key instead of being parsed as YAML. That is
    // enough here because only the agent text is needed and no expected values are read from the
    // files.
    const std::string tag = "user_agent_string:";
    // A file that could not be opened yields no lines, so it adds no agents and raises no error at
    // this point.
    while (std::getline(in, line)) {
      const size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      std::string v = line.substr(at + tag.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // Drops the first and last character of a quoted value. Escapes inside the quotes stay as
      // written, which does no harm because the checks below do not compare the text itself.
      if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"')) {
        v = v.substr(1, v.size() - 2);
      }
      agents.push_back(v);
    }
  }
  // Skips only when none of the files gave an agent. An incomplete corpus still runs and has to
  // meet the count checked at the end.
  if (agents.empty()) {
    GTEST_SKIP() << "no agent texts under " << dir
                 << ": install the Debian package uap-core (make deps)";
  }
  const Tables& tables = TextTables();
  std::string err;
  // Compiled once and run for every agent. The prefix p_ keeps the eight results apart from the
  // input field a.
  auto script = testing::Compile("user_agent(a, 'p_')", tables, &err);
  ASSERT_NE(script, nullptr) << err;
  size_t bots = 0;
  for (const std::string& a : agents) {
    // A fresh point for each agent, so the field count below cannot include results left by the
    // previous run.
    std::shared_ptr<point::Point> pt = testing::MakePoint({{"a", Str(a)}});
    // The script writes through this wrapper while the checks below read pt, so pt is kept here as
    // well as passed in.
    std::shared_ptr<PlInputPt> in = PtWrap(point::Category::kLogging, pt);
    PlErrorPtr run_err = script->Run(in.get(), nullptr);
    ASSERT_EQ(run_err, nullptr) << a;
    // Nine is the input field plus the eight results; a result left out for some unusual agent
    // would show up here.
    ASSERT_EQ(pt->KVs().size(), 9u) << a;
    Value v;
    DType k;
    ASSERT_TRUE(in->GetRaw("p_isBot", &v, &k).ok());
    // The kind is tested first because std::get throws when the variant holds another type.
    if (k == DType::kBool && std::get<bool>(v)) ++bots;
  }
  // Guards against a scan that finds almost nothing, for example after a change in the layout of
  // the corpus files, which would let the loop pass with little tested.
  EXPECT_GT(agents.size(), 10000u);
  // Without this, a parser that never reports a bot would pass, since the loop itself only counts
  // them.
  EXPECT_GT(bots, 0u);
}

// Shows how much input one replacement stands for. In GBK it is one byte: after D6 D0 gives 中, FF
// alone is replaced and the a behind it survives. In UTF-16 it is a two-byte unit: 00 D8 is the
// surrogate D800 with no partner, so both bytes go and decoding resumes at the a. An odd last byte
// or a lead byte cut off at the end also gives one U+FFFD, and empty input gives empty output
// without entering the loop.
TEST(TextDecodeTest, InvalidBytesBecomeReplacement) {
  struct Case {
    const char* label;
    TextEncoding enc;
    std::string in;
    std::string out;
  } cases[] = {
      {"gbk bad lead", TextEncoding::kGBK, "\xD6\xD0\xFF" "a",
       "中\uFFFDa"},
      {"gbk cut off", TextEncoding::kGBK, "a\xD6", "a\uFFFD"},
      {"utf-16le lone surrogate", TextEncoding::kUTF16LE,
       std::string("\x00\xD8" "a\0", 4), "\uFFFDa"},
      {"utf-16be odd length", TextEncoding::kUTF16BE, std::string("\0a\0", 3),
       "a\uFFFD"},
      {"empty", TextEncoding::kGB18030, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> got = DecodeToUTF8(c.enc, c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.out);
  }
}

// Each thread keeps its own converters.
TEST(TextDecodeTest, ThreadsDecodeAtOnce) {
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same element and no lock is needed. The size
  // must match the number of threads started below.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the thread may still be
    // starting; bad is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([t, &bad] {
      // The first pass in each thread opens its GBK descriptor, and the other 199 reuse it, so
      // both ways of obtaining a descriptor run alongside the other threads.
      for (int i = 0; i < 200; ++i) {
        base::Result<std::string> got =
            DecodeToUTF8(TextEncoding::kGBK, "\xD6\xD0\xCE\xC4");
        // Failures are counted rather than asserted here, which leaves the one comparison to the
        // main thread. The ok() test comes first so that *got is not read from an error.
        if (!got.ok() || *got != "中文") ++bad[static_cast<size_t>(t)];
      }
    });
  }
  // Joining makes the counts written by the workers visible before they are compared, and a
  // std::thread destroyed while still joinable would end the process.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
