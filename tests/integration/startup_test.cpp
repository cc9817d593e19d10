/*
 * Runs the real binary as a child process, each time in a fresh temporary directory with a chosen
 * environment, and checks how start-up ends. runProgram serves the cases where the program must
 * stop by itself with status 1 and a fatal line on standard error; ChildProcess serves the one
 * start that succeeds and has to be killed. In several tests, whether the data directory exists
 * afterwards shows how far the start came.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "push/crypto/vapid_keys.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace sunup {
namespace {

using testing::ChildProcess;
using testing::runProgram;
using testing::TempDir;

// The required variables in the order the program names them; the tests compare the text as a
// whole, so a change of order fails too.
const std::string kAllMissing =
    "missing env: GEMINI_API_KEY, MET_API_USER_AGENT, VAPID_SUBJECT, VAPID_PRIVATE_KEY_BASE64, "
    "VAPID_PUBLIC_KEY_BASE64\n";

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(StartupTest, MissingVariablesEndStartWithTheFatalLine) {
  TempDir dir;
  auto r = runProgram({SUNUP_BINARY}, dir.path(), {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Two lines: the start line, then the fatal line without a level word.
  auto firstEnd = r.err.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << r.err;
  // Leaves out the first 19 characters of each line. The rest of the start line is 24 characters
  // with its newline, so firstEnd is 42 and the second line's text is read from 43 + 19 = 62 to
  // the end of the output; nothing may follow it.
  EXPECT_EQ(r.err.substr(19, firstEnd + 1 - 19), " INFO starting Sunup...\n");
  EXPECT_EQ(r.err.substr(firstEnd + 1 + 19), " " + kAllMissing);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

TEST(StartupTest, EmptyVariableCountsAsMissingAndDotenvCannotFillIt) {
  TempDir dir;
  auto env = testing::serviceEnv();
  // Set but empty: the entry in .env must not replace it, as a variable already in the environment
  // wins over the file.
  env["VAPID_SUBJECT"] = "";
  writeFile(dir.file(".env"), "VAPID_SUBJECT=dotenv@example.org\n");
  auto r = runProgram({SUNUP_BINARY}, dir.path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" missing env: VAPID_SUBJECT\n"), std::string::npos) << r.err;
}

TEST(StartupTest, DotenvFillsTheVariablesAndDataDirectoryIsMade) {
  TempDir dir;
  auto full = testing::serviceEnv("http://127.0.0.1:9", "http://127.0.0.1:9");
  std::string dotenv;
  for (const char* k : {"GEMINI_API_KEY", "MET_API_USER_AGENT", "VAPID_SUBJECT", "VAPID_PRIVATE_KEY_BASE64",
                        "VAPID_PUBLIC_KEY_BASE64"})
    dotenv += std::string("export ") + k + "=\"" + full[k] + "\"\n";
  writeFile(dir.file(".env"), dotenv);
  // The five variables are left out here, so they can only come from .env, whose lines also try
  // the export prefix and double quotes.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                             {"MET_API_BASE_URL", full["MET_API_BASE_URL"]},
                                             {"GOOGLE_GEMINI_BASE_URL", full["GOOGLE_GEMINI_BASE_URL"]},
                                             {"PUSH_ALLOW_PRIVATE_ENDPOINTS", "1"},
                                             {"HTTP_LISTEN_ADDRESS", "127.0.0.1"}};
  ChildProcess p({SUNUP_BINARY, "-port", "0"}, dir.path(), env);
  // Wait until the start is through, so the database file exists.
  ASSERT_TRUE(p.waitForErr("INFO server starting")) << p.err();
  std::string want = "INFO data directory created path=" + (dir.path() / "data").string() + "\n";
  EXPECT_NE(p.err().find(want), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("missing env"), std::string::npos);
  p.kill();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "data.sqlite"));
}

TEST(StartupTest, BadVAPIDKeyPairEndsStartWithTheFatalLine) {
  auto other = push::generateVAPIDKeyPair().value();
  // want has to reach the end of the line, since the check adds a newline. In "not base64!" the
  // space at index 3 is the first illegal character, hence "input byte 3".
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string want;
  } cases[] = {
      {"public key of another pair", "VAPID_PUBLIC_KEY_BASE64", other.publicKey,
       "invalid VAPID key pair: VAPID_PUBLIC_KEY_BASE64 is not the public key of VAPID_PRIVATE_KEY_BASE64"},
      {"private key out of range", "VAPID_PRIVATE_KEY_BASE64", std::string(43, 'A'),
       "invalid VAPID key pair: VAPID_PRIVATE_KEY_BASE64 is not a P-256 private key: P-256 private key is out of "
       "range"},
      {"public key not base64", "VAPID_PUBLIC_KEY_BASE64", "not base64!",
       "invalid VAPID key pair: VAPID_PUBLIC_KEY_BASE64 is not URL-safe base64: illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto env = testing::serviceEnv("http://127.0.0.1:9", "http://127.0.0.1:9");
    env[c.variable] = c.value;
    auto r = runProgram({SUNUP_BINARY, "-port", "0"}, dir.path(), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" " + c.want + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
  }
}

TEST(StartupTest, DotenvThatExpandsPastItsCapIsIgnored) {
  TempDir dir;
  std::string dotenv = "GEMINI_API_KEY=k\nA=0123456789abcdef\n";
  // Each line doubles A: 16 characters would become 16 * 2^40, about 17.6 trillion, from a file of
  // some 300 bytes.
  for (int i = 0; i < 40; ++i) dotenv += "A=$A$A\n";
  writeFile(dir.file(".env"), dotenv);
  auto r = runProgram({SUNUP_BINARY}, dir.path(), {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1);
  // GEMINI_API_KEY is reported missing although the file sets it before the growth starts, so the
  // file is dropped as a whole.
  EXPECT_NE(r.err.find(" " + kAllMissing), std::string::npos) << r.err;
}

TEST(StartupTest, PlainFileNamedDataStopsStart) {
  TempDir dir;
  writeFile(dir.file("data"), "not a directory");
  auto r = runProgram({SUNUP_BINARY}, dir.path(), testing::serviceEnv());
  EXPECT_EQ(r.status, 1);
  std::string data = (dir.path() / "data").string();
  EXPECT_NE(r.err.find(" failed to create data directory at " + data + ": mkdir " + data +
                       ": not a directory\n"),
            std::string::npos)
      << r.err;
}

TEST(StartupTest, AdminAddressThatCannotServeStopsStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", " invalid ADMIN_LISTEN_ADDRESS \"127.0.0.1\": missing port\n"},
      {"localhost:9464", " failed to start admin server: listen tcp localhost:9464: invalid argument\n"},
      // A documentation address no host has: the bind fails.
      {"192.0.2.1:0", " failed to start admin server: listen tcp 192.0.2.1:0: bind: cannot assign requested address\n"},
  };
  for (const auto& [address, fatal] : cases) {
    TempDir dir;
    auto env = testing::serviceEnv("http://127.0.0.1:9", "http://127.0.0.1:9");
    // Takes a host alone, while ADMIN_LISTEN_ADDRESS needs a port: the first case gives it the
    // same text and must fail.
    env["HTTP_LISTEN_ADDRESS"] = "127.0.0.1";
    env["ADMIN_LISTEN_ADDRESS"] = address;
    auto r = runProgram({SUNUP_BINARY, "-port", "0"}, dir.path(), env);
    EXPECT_EQ(r.status, 1) << address;
    EXPECT_TRUE(r.err.ends_with(fatal)) << address << "\n" << r.err;
    EXPECT_EQ(r.err.find("server starting"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace sunup
