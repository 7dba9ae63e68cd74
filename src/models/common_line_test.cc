// The one-pass reading of common lines against the full grammar: for any
// payload, the lines handed out (every view at the same place in the
// buffer) and the error must be the same whichever reads them.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/base/strconv.h"
#include "src/models/common_line_testing.h"
#include "src/models/points.h"
#include "src/testing/corpus.h"

namespace quorvane::models {
namespace {

// The digits below the second are all non-zero, unlike those of the timestamp in kTypical, so a
// default time that one walk rounds to seconds or milliseconds and the other does not shows up in
// the transcript.
constexpr int64_t kDefaultNanos = 1797510896789123456;

// Runs both walks over the same buffer, which matters because the transcripts hold offsets into
// it. A payload may be valid or not: the check is that the walks agree, never that a line is
// accepted.
void ExpectSameAsFullGrammar(std::string_view buf) {
  for (const char* precision : {"n", "s", "ms"}) {
    const Time t = Time::FromUnixNano(kDefaultNanos);
    // ASSERT_EQ returns from this helper only, so the first differing precision hides the later
    // ones, while the caller goes on to its next payload.
    ASSERT_EQ(WalkTranscript(&ForEachParsedLine, buf, t, precision),
              WalkTranscript(&ForEachParsedLineFullGrammar, buf, t, precision))
        << "payload " << base::Quote(buf) << " precision " << precision;
  }
}

// Has its tags in key order, no escapes, and a float, an integer, a boolean and a string among its
// fields. The mutation test starts every line from it.
const char* const kTypical =
    "system_cpu,dc=ams0,host=server-1000,rack=r0,region=eu-west-0,"
    "service=ingest usage_user=0.0,usage_system=0.1,processes=100i,"
    "online=true,state=\"running\" 1797510896000000000";

TEST(CommonLineTest, SameAsFullGrammar) {
  struct Case {
    const char* label;
    // A std::string rather than a C string, because one payload holds NUL bytes and needs its
    // length of 12 given.
    std::string payload;
  };
  // The two limit cases differ by one byte: "m,t=" and 65524 bytes of value make a key of 65528,
  // and the field key adds 3 for 65531 or 4 for 65532.
  const Case cases[] = {
      {"typical", kTypical},
      {"typical lines", std::string(kTypical) + "\n" + kTypical + "\n"},
      {"no tags, no timestamp", "m f=1"},
      {"tags out of order", "m,z=1,a=2 f=1 5"},
      {"repeated tag key", "m,a=1,a=2 f=1"},
      {"repeated field key", "m f=1,f=2i"},
      {"tag value opens with =", "m,t==x f=1"},
      {"equals sign in a tag value", "m,t=a=b f=1"},
      {"empty tag key", "m,=a f=1"},
      {"empty tag value", "m,t= f=1"},
      {"missing fields", "m,t=a"},
      {"measurement only", "m"},
      {"comma first", ",t=a f=1"},
      {"leading whitespace", " \t m f=1 5"},
      {"comment", "# m f=1\nm f=2"},
      {"blank lines", "\n\n  \nm f=1\n\n"},
      {"crlf", "m f=1 5\r\nm f=2\r\n"},
      {"two spaces before fields", "m  f=1"},
      {"tab before fields", "m \tf=1"},
      {"space after comma", "m f=1, g=2"},
      {"tab after comma", "m f=1,\tg=2"},
      {"trailing comma", "m f=1,"},
      {"empty field key", "m =1"},
      {"missing field value", "m f=,g=1"},
      {"field without equals", "m f"},
      {"quote in a field key", "m f\"=1"},
      {"brackets in a field key", "m f[]=1"},
      {"numbers", "m a=1,b=-1,c=1.5,d=-.5,e=.5,f=1.,g=007i,h=-3i"},
      {"number forms refused", "m a=1.2.3"},
      {"bare minus", "m a=-"},
      {"bare point", "m a=."},
      {"exponent", "m a=1e5,b=1E-5"},
      {"nan", "m a=NaN"},
      {"long integer", "m a=9223372036854775807i,b=9223372036854775808i"},
      {"long float", "m a=1.000000000000000000000001"},
      {"unsigned", "m a=1u"},
      {"integer with a point", "m a=1.5i"},
      {"number tail", "m a=12x"},
      {"booleans", "m a=t,b=T,c=true,d=True,e=TRUE,f=f,g=F,h=false,i=FALSE"},
      {"boolean words refused", "m a=tru,b=yes"},
      {"strings", "m a=\"\",b=\"x y,z=[1]\",c=\"#\""},
      {"escaped quote in a string", "m a=\"x\\\"y\""},
      {"newline in a string", "m a=\"x\ny\" 5\nm b=1"},
      {"unclosed string", "m a=\"x"},
      {"string tail", "m a=\"x\"y"},
      {"binary", "m a=\"AQ==\"b"},
      {"arrays", "m a=[1i,2i],b=[\"x\"]"},
      {"nested array", "m a=[[1]] 5\nm b=1"},
      {"escapes", "m\\ x,t\\,=a\\ b f\\ g=1"},
      {"timestamps", "m f=1 -5\nm f=1 0\nm f=1 5   "},
      {"timestamp refused", "m f=1 5x\nm f=1 5 6\nm f=1 -\nm f=1 5\t"},
      {"timestamp with leading zeros", "m f=1 00000000000000000005"},
      {"timestamp out of range", "m f=1 9223372036854775807"},
      {"trailing space", "m f=1 \nm f=2"},
      {"NUL in a key", std::string("m\0x,t=a f\0=1", 12)},
      {"long key", "m,t=" + std::string(70000, 'v') + " f=1"},
      {"key and field key at the limit",
       "m,t=" + std::string(65524, 'v') + " " + std::string(3, 'f') + "=1"},
      {"key and field key over the limit",
       "m,t=" + std::string(65524, 'v') + " " + std::string(4, 'f') + "=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectSameAsFullGrammar(c.payload);
  }
}

TEST(CommonLineTest, CorpusSameAsFullGrammar) {
  std::vector<std::string> inputs = testing::FuzzCorpus("lineprotocol");
  // Without this check a corpus that is not found would let the test pass with nothing compared.
  ASSERT_FALSE(inputs.empty()) << "fuzz/corpus/lineprotocol not found";
  for (std::string& input : inputs) {
    input.erase(0, 1);  // the fuzzer's mode byte
    ExpectSameAsFullGrammar(input);
  }
}

// Typical lines with bytes that matter to the grammar put in, replaced and
// cut at random places, one line at a time and several to a payload.
TEST(CommonLineTest, MutatedLinesSameAsFullGrammar) {
  // Separators, quotes, brackets, signs, number suffixes, letters of the boolean words and a few
  // digits; edits draw only from these.
  static constexpr char kBytes[] = "\\ ,=\"[]\n\t#-.iuetfTFb0159";
  // The fixed seed repeats the same edits on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1. n must not be 0, as n - 1 would wrap; the line stays long
  // enough, since three edits erase at most 12 bytes.
  const auto pick = [&rng](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  std::string batch;
  for (int round = 0; round < 20000; ++round) {
    std::string line = kTypical;
    for (size_t edits = 1 + pick(3); edits > 0; --edits) {
      const size_t at = pick(line.size());
      // The - 1 leaves out the terminating NUL of the literal.
      const char b = kBytes[pick(sizeof kBytes - 1)];
      switch (pick(3)) {
        case 0:
          line.insert(line.begin() + static_cast<ptrdiff_t>(at), b);
          break;
        case 1:
          line[at] = b;
          break;
        default:
          // erase stops at the end of the line when fewer bytes are left than asked for.
          line.erase(at, 1 + pick(4));
          break;
      }
    }
    ExpectSameAsFullGrammar(line);
    // Joined lines reach what single ones cannot, such as a quote left open in one line running on
    // into the next.
    batch += line;
    batch += '\n';
    // Fires at rounds 49, 99 and so on up to 19999. The round count must stay a multiple of 50, or
    // the last lines are never compared as a batch.
    if (round % 50 == 49) {
      ExpectSameAsFullGrammar(batch);
      batch.clear();
    }
  }
}

}  // namespace
}  // namespace quorvane::models
