/*
 * Checks the .env parser on text and the loader on real files. The parser tests compare the full
 * list of name and value pairs or the exact error, including the size caps that stop a small file
 * from expanding without limit. The file tests use a temporary directory and the real process
 * environment, and show that existing variables win and that a bad file changes nothing.
 */
#include "core/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace sunup {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvTest, ParsesStatements) {
  // Unquoted values are trimmed and cut at the last "#" that follows a blank, so "a # b # c" keeps
  // "a # b", while a "#" that starts the value stays. Single quotes keep everything literally.
  // Double quotes turn \n and \r into control characters and merely drop the backslash elsewhere,
  // so \t becomes "t". A bare name at the end of the text is ignored, but one followed by another
  // line is an error.
  struct Case {
    std::string text;
    // In order of first assignment, with a repeated name listed once under its last value.
    // References see only what stands above them: "KEY2=${KEY}" before KEY gives an empty value.
    // Names in references are upper case and read greedily, so $AB is not $A followed by "B", and
    // $a stays as it is.
    Vars want;
    // Empty means the text must parse. Otherwise the whole text is refused, including good lines
    // before the bad one.
    std::string error = {};
  } cases[] = {
      {"", {}},
      {"  # only a comment\n\n", {}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"  # c\n\n   A=1\n#B=2\n", {{"A", "1"}}},
      {"export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"exportA=1", {{"exportA", "1"}}},
      {"A : 1\nB:2", {{"A", "1"}, {"B", "2"}}},
      {"A B = x\nA.B_1=v", {{"A B", "x"}, {"A.B_1", "v"}}},
      {"KEY=abc # note", {{"KEY", "abc"}}},
      {"KEY=a#b", {{"KEY", "a#b"}}},
      {"KEY=a # b # c", {{"KEY", "a # b"}}},
      {"KEY=#x\nK2= #y", {{"KEY", "#x"}, {"K2", "#y"}}},
      {"KEY=  spaced out \t", {{"KEY", "spaced out"}}},
      {"KEY=a\xc2\xa0#c", {{"KEY", "a"}}},
      {"A=\nB=2\nC=", {{"A", ""}, {"B", "2"}, {"C", ""}}},
      {"KEY=a\\nb", {{"KEY", "a\\nb"}}},
      {"B=x\nKEY='a $B'", {{"B", "x"}, {"KEY", "a $B"}}},
      {"KEY='a\\'b\\n'", {{"KEY", "a\\'b\\n"}}},
      {"KEY=\"a\\nb\"", {{"KEY", "a\nb"}}},
      {"KEY=\"a\\rb\\tc\\\\d\\\"e\"", {{"KEY", "a\rbtc\\d\"e"}}},
      {"KEY=\"  keep  \"", {{"KEY", "  keep  "}}},
      {"A=\"l1\nl2\"\nB='m1\r\nm2'", {{"A", "l1\nl2"}, {"B", "m1\nm2"}}},
      {"A=\"x\" B='y' # c\nC=3", {{"A", "x"}, {"B", "y"}, {"C", "3"}}},
      {"KEY=x\nKEY2=${KEY}", {{"KEY", "x"}, {"KEY2", "x"}}},
      {"KEY2=${KEY}\nKEY=x", {{"KEY2", ""}, {"KEY", "x"}}},
      {"A=1\nB=$A$A-${A}\nC=\"<$B>\"", {{"A", "1"}, {"B", "11-1"}, {"C", "<11-1>"}}},
      {"A=1\nB=$AB", {{"A", "1"}, {"B", ""}}},
      {"a=1\nB=$a", {{"a", "1"}, {"B", "$a"}}},
      {"A=1\nB=\\$A\nC=\"\\${A}\"", {{"A", "1"}, {"B", "$A"}, {"C", "${A}"}}},
      {"A=x\nB=${A\nC=$\nD=${}", {{"A", "x"}, {"B", "${A"}, {"C", "$"}, {"D", "${}"}}},
      {"A=$B\nB=$A", {{"A", ""}, {"B", ""}}},
      {"A=x\nA=y\nB=$A", {{"A", "y"}, {"B", "y"}}},
      {"A=1\n=2\nFOO", {{"A", "1"}}},
      {"A-B=1\nC=2", {}, "unexpected character \"-\" in variable name near \"A-B=1\\nC=2\""},
      {"GOOD=1\nFOO\nA=1", {}, "unexpected character \"\\n\" in variable name near \"FOO\\nA=1\""},
      {"A='open\nB=2", {}, "unterminated quoted value 'open"},
      {"A=\"open", {}, "unterminated quoted value \"open"},
      {"A=\"x\\\"", {}, "unterminated quoted value \"x\\\""},
  };
  for (const auto& c : cases) {
    auto got = parseDotenv(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << "\n" << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

// "A=<16 bytes>" then `doublings` lines "A=$A$A": A ends at 16 << doublings bytes.
std::string doubling(int doublings) {
  std::string text = "A=0123456789abcdef\n";
  // Each line reads the current A and replaces it with twice its length. Forty such lines of 7
  // bytes after the 19-byte first line make the 299-byte file used below.
  for (int i = 0; i < doublings; ++i) text += "A=$A$A\n";
  return text;
}

TEST(DotenvTest, ExpansionIsCapped) {
  const std::string valueCap = R"(value of "A" is longer than 65536 bytes)";
  const std::string totalCap = "values are longer than 1048576 bytes in all";
  std::string fifteenCopies, sixteenCopies;
  // B1 to B15 go to the first string and B16 alone to the second, which is then joined to the
  // first. With A itself at 64 KiB, fifteen copies make 16 * 65536 = 1048576 bytes, exactly the
  // total cap, and the sixteenth exceeds it.
  for (int i = 1; i <= 16; ++i) (i <= 15 ? fifteenCopies : sixteenCopies) += "B" + std::to_string(i) + "=${A}\n";
  sixteenCopies = fifteenCopies + sixteenCopies;
  std::string reassigned;
  // Forty rewrites of a 64 KiB value would add up to 2.5 MiB, so this passes only if the total
  // counts the values held and not every assignment.
  for (int i = 0; i < 40; ++i) reassigned += "A=$A\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t wantABytes;  // when accepted
    std::string error;
  } cases[] = {
      {"a 299-byte file that doubles 40 times", doubling(40), 0, valueCap},
      {"exactly 64 KiB", doubling(12), 64 << 10, ""},
      {"one doubling more", doubling(13), 0, valueCap},
      {"in double quotes", doubling(12) + "A=\"$A.\"\n", 0, valueCap},
      {"a literal value", "A='" + std::string((64 << 10) + 1, 'x') + "'\n", 0, valueCap},
      {"reassigning does not add up", doubling(12) + reassigned, 64 << 10, ""},
      {"1 MiB in all", doubling(12) + fifteenCopies, 64 << 10, ""},
      {"past 1 MiB in all", doubling(12) + sixteenCopies, 0, totalCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDotenv(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // A keeps its first place however often it is reassigned, so index 0 is right for every
      // accepted row.
      EXPECT_EQ(got->at(0).first, "A");
      EXPECT_EQ(got->at(0).second.size(), c.wantABytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Gives each test its own directory, named after the process and the test so that parallel runs do
// not collide, and clears the variables before and after because the environment is shared by the
// whole process.
class DotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sunup-dotenv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    for (const char* n : names) ::unsetenv(n);
  }
  void TearDown() override {
    for (const char* n : names) ::unsetenv(n);
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    std::string path = (dir_ / ".env").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file. Binary mode keeps the line endings as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static constexpr const char* names[] = {"SUNUP_DOTENV_EMPTY", "SUNUP_DOTENV_SET", "SUNUP_DOTENV_NEW",
                                          "SUNUP_DOTENV_COPY"};
  std::filesystem::path dir_;
};

TEST_F(DotenvFileTest, FillsOnlyVariablesTheEnvironmentLacks) {
  ::setenv("SUNUP_DOTENV_EMPTY", "", 1);
  ::setenv("SUNUP_DOTENV_SET", "from env", 1);
  loadDotenvFile(write(
      "SUNUP_DOTENV_EMPTY=file\nSUNUP_DOTENV_SET=file\nSUNUP_DOTENV_NEW=file\n"
      "SUNUP_DOTENV_COPY=${SUNUP_DOTENV_SET}\n"));
  // A variable that is set but empty counts as present and is not filled in.
  EXPECT_STREQ(std::getenv("SUNUP_DOTENV_EMPTY"), "");
  EXPECT_STREQ(std::getenv("SUNUP_DOTENV_SET"), "from env");
  EXPECT_STREQ(std::getenv("SUNUP_DOTENV_NEW"), "file");
  // References see the file's own statements, not the environment.
  EXPECT_STREQ(std::getenv("SUNUP_DOTENV_COPY"), "file");
}

TEST_F(DotenvFileTest, AppliesNothingFromAFileWithABadLine) {
  // The good line comes first, so a loader that applied lines as it read them would fail here.
  loadDotenvFile(write("SUNUP_DOTENV_NEW=file\nBAD-NAME=1\n"));
  EXPECT_EQ(std::getenv("SUNUP_DOTENV_NEW"), nullptr);
  loadDotenvFile(write("SUNUP_DOTENV_NEW=file\nSUNUP_DOTENV_COPY='open\n"));
  EXPECT_EQ(std::getenv("SUNUP_DOTENV_NEW"), nullptr);
  // Past the caps the file is a bad one too.
  loadDotenvFile(write("SUNUP_DOTENV_NEW=file\n" + doubling(40)));
  EXPECT_EQ(std::getenv("SUNUP_DOTENV_NEW"), nullptr);
  // The only value is 4 bytes long, but the comment takes the file past 1 MiB, so the size of the
  // file counts as well as that of its values.
  loadDotenvFile(write("SUNUP_DOTENV_NEW=file\n#" + std::string(1 << 20, 'x') + "\n"));
  EXPECT_EQ(std::getenv("SUNUP_DOTENV_NEW"), nullptr);
  loadDotenvFile((dir_ / "missing").string());
  loadDotenvFile(dir_.string());  // a directory reads as an error
  EXPECT_EQ(std::getenv("SUNUP_DOTENV_NEW"), nullptr);
}

}  // namespace
}  // namespace sunup
