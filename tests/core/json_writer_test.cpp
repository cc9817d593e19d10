/*
 * Checks the text the JSON writer produces: numbers spelled as ECMAScript spells them, strings
 * escaped for use inside HTML, object keys in the order the container holds them, and errors for
 * values it refuses. Number formatting is checked twice, against a fixed table and against the
 * output of a node process, which must be installed for that test.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include "support/piped_process.h"

namespace sunup::json {
namespace {

// Formats one number into an empty string. It uses EXPECT because gtest's ASSERT macros return
// without a value and so do not compile in a function returning a string.
std::string number(double x) {
  std::string out;
  auto r = appendNumber(out, x);
  EXPECT_TRUE(r) << x;
  return out;
}

TEST(JSONWriterTest, NumbersInECMAScriptForm) {
  // The table brackets the points where the notation changes: 1e21 takes an exponent while
  // 999999999999999900000 is written out, and 0.000001 stays decimal while 1e-7 does not. Negative
  // zero loses its sign.
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1020.0, "1020"},
      {1019.9, "1019.9"},
      {-0.127758, "-0.127758"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e300, "1.5e+300"},
      {-2.5e-8, "-2.5e-8"},
      {123456789012345680000.0, "123456789012345680000"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {100.0, "100"},
      {0.5, "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.want) << c.value;

  std::string out;
  // JSON has no spelling for NaN or infinity, so these must be reported as errors.
  EXPECT_FALSE(appendNumber(out, std::nan("")));
  EXPECT_FALSE(appendNumber(out, std::numeric_limits<double>::infinity()));
}

// Node's own Number-to-String is the reference.
TEST(JSONWriterTest, NumbersMatchNode) {
  std::mt19937_64 rng(20250513);
  std::vector<double> values;
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-330, 310);
  for (int i = 0; i < 3000; ++i) {
    // The exponent range overshoots double at both ends: 10^310 overflows to infinity and is
    // dropped by the next line, while 10^-330 underflows to zero and is kept.
    double v = unit(rng) * std::pow(10.0, exponent(rng));
    if (std::isfinite(v)) values.push_back(v);
  }
  for (int i = -30; i <= 30; ++i) values.push_back(std::pow(10.0, i));
  for (double v : {1020.0, 0.1, 9007199254740993.0, 1e21 - 65536, 1.0 / 3}) values.push_back(v);

  std::ostringstream input;
  char buf[64];
  for (double v : values) {
    // Seventeen significant digits identify a double uniquely, so node parses back exactly the
    // value that is formatted here.
    std::snprintf(buf, sizeof buf, "%.17g\n", v);
    input << buf;
  }
  // The script prints one line per input number, in order. Its trim() matters: the final newline
  // would otherwise leave an empty entry, which Number() turns into 0.
  std::string out = testing::runWithInput(
      {"node", "-e",
       "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
       "process.stdout.write(s.trim().split('\\n').map(x=>JSON.stringify(Number(x))).join('\\n')+'\\n')})"},
      input.str());
  std::istringstream lines(out);
  std::string want;
  for (double v : values) {
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(number(v), want) << buf;
  }
}

TEST(JSONWriterTest, StringsInHTMLSafeForm) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe2\x9b\x85 \xf0\x9f\x8c\xa7", "\"caf\xc3\xa9 \xe2\x9b\x85 \xf0\x9f\x8c\xa7\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x9b", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"slash/", R"("slash/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteString(c.in), c.want) << c.in;
}

TEST(JSONWriterTest, KeyOrderAndLayout) {
  // The big integer is 2^64 - 1, which is written as the nearest double and so ends in 2000.
  // "next_12_hours" sorts before "next_1_hours" because '2' (0x32) is below '_' (0x5f).
  auto sorted = nlohmann::json::parse(
      R"({"time":"t","data":{"next_1_hours":{"summary":1,"details":2},"next_12_hours":{}},
          "B":[1.0,true,null,"x",[]],"a":-5,"big":18446744073709551615})");
  EXPECT_EQ(write(sorted).value(),
            R"({"B":[1,true,null,"x",[]],"a":-5,"big":18446744073709552000,)"
            R"("data":{"next_12_hours":{},"next_1_hours":{"details":2,"summary":1}},"time":"t"})");

  // ordered_json keeps insertion order, so "summary" must stay ahead of "location".
  nlohmann::ordered_json declared;
  declared["summary"] = "Sunny <b>";
  declared["location"] = "london";
  EXPECT_EQ(write(declared).value(), R"({"summary":"Sunny \u003cb\u003e","location":"london"})");

  // Byte order, not locale order: upper case before lower case, UTF-8 last.
  auto keys = nlohmann::json::parse(R"({"\u00e9":1,"z":2,"Z":3,"_":4})");
  EXPECT_EQ(write(keys).value(), "{\"Z\":3,\"_\":4,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(JSONWriterTest, RefusesDeepNestingAndNonFiniteNumbers) {
  nlohmann::json deep = nlohmann::json::array();
  // The innermost array is already one level, so kMaxDepth - 1 wraps reach exactly the limit; the
  // single wrap further down exceeds it.
  for (int i = 0; i < kMaxDepth - 1; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_TRUE(write(deep));
  deep = nlohmann::json::array({std::move(deep)});
  auto r = write(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("depth"), std::string::npos);

  EXPECT_FALSE(write(nlohmann::json::array({1, std::numeric_limits<double>::quiet_NaN()})));
  EXPECT_FALSE(write(nlohmann::json{{"x", std::numeric_limits<double>::infinity()}}));
}

}  // namespace
}  // namespace sunup::json
