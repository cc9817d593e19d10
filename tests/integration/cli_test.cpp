// Runs the built executable the way an operator would and checks what it
// writes and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// How a run ended. The status is the exit code, 128 plus the signal number for a killed process,
// or -1 if it could not be started, which matches none of the expected codes.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own temporary folder. The captured output goes to base_, beside work_ rather
// than in it, so whatever appears in work_ was put there by the program itself and workDirEmpty()
// can prove that it left nothing behind.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sunup-cli-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl itself, so base_ can be set only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    work_ = base_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs the binary in an empty working directory with an empty environment
  // (sanitizer settings excepted), standard input closed.
  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> argStore = {SUNUP_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    // argv holds pointers into the strings of argStore, so argStore must be complete before this
    // loop and must outlive the spawn. The same goes for envStore and envp below. Both pointer
    // arrays need a closing null.
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) envStore.push_back(std::string(name) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string outPath = (base_ / "stdout").string();
    std::string errPath = (base_ / "stderr").string();
    std::string workPath = work_.string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, workPath.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawn(&pid, SUNUP_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    Outcome o;
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << rc;
      return o;
    }
    int ws = 0;
    // A signal can interrupt the wait before the child has ended; only then is it repeated. The
    // output files are read after this, when the child can write no more.
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // A child that exits with 2 gives 2; one killed by SIGKILL, signal 9, gives 137, so a crash
    // cannot pass for one of the small exit codes the tests expect.
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.out = readFile(outPath);
    o.err = readFile(errPath);
    return o;
  }

  bool workDirEmpty() const { return fs::is_empty(work_); }

  fs::path base_;
  fs::path work_;
};

// The complete text expected on standard error. It starts with the same path that run() passes as
// argv[0], and the cases below compare it byte for byte, tabs and line ends included.
const std::string usage = std::string("Usage of ") + SUNUP_BINARY +
                          ":\n"
                          "  -copy-sqlite-to-database\n"
                          "    \tcopy data/data.sqlite into the empty database DATABASE_URL names, then exit.\n"
                          "  -generate-vapid-keys\n"
                          "    \tgenerate a new vapid key pair, which will be outputted to stdout.\n"
                          "  -port int\n"
                          "    \tthe port that the server should listen on (default 8080)\n";

// Asking for help ends with 0 and a malformed line with 2. Either way the text goes to standard
// error and standard output stays empty; an error puts one line of its own ahead of the usage.
TEST_F(CliTest, HelpAndMalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\n" + usage},
      {{"-port"}, 2, "flag needs an argument: -port\n" + usage},
      {{"---port"}, 2, "bad flag syntax: ---port\n" + usage},
      {{"-generate-vapid-keys=maybe"}, 2,
       "invalid boolean value \"maybe\" for -generate-vapid-keys: parse error\n" + usage},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, "") << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
  EXPECT_TRUE(workDirEmpty());
}

// RFC 4648 URL-safe text without padding, decoded through OpenSSL's
// standard-alphabet decoder.
std::vector<unsigned char> decodeRawURL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Restores the padding that the raw form leaves out. The outer remainder turns 4 into 0 when the
  // length is already a multiple of four. A key of 87 characters gets one '=', making 88, and so
  // room for 66 bytes.
  std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::vector<unsigned char> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are taken off here: 66 - 1 =
  // 65 for the public key, 33 - 1 = 32 for the private one.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The uncompressed P-256 point of a private scalar.
std::vector<unsigned char> publicPointOf(const std::vector<unsigned char>& scalar) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> d(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr), BN_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
  // With no second point given, EC_POINT_mul multiplies the curve's generator by d, which is how a
  // public key follows from its private scalar. Failure yields an empty vector, which cannot equal
  // the 65-byte point in the test.
  if (!group || !d || !p || EC_POINT_mul(group.get(), p.get(), d.get(), nullptr, nullptr, nullptr) != 1)
    return {};
  // One leading format byte and two coordinates of 32 bytes each: 1 + 32 + 32 = 65.
  std::vector<unsigned char> out(65);
  std::size_t n = EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                                     out.size(), nullptr);
  out.resize(n);
  return out;
}

bool isBase64URL(const std::string& s) {
  return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                           std::string::npos;
}

TEST_F(CliTest, GeneratesAFreshKeyPair) {
  const std::string head = "all keys are base64 url encoded.\npublic key: ";
  std::string publics[2];
  // Two separate runs, each checked in full, so that the public keys can be compared after the
  // loop: a fixed pair would pass every check inside it.
  for (std::string& pub : publics) {
    Outcome o = run({"-generate-vapid-keys", "-port", "1"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    ASSERT_TRUE(o.out.starts_with(head)) << o.out;
    std::size_t pubEnd = o.out.find('\n', head.size());
    ASSERT_NE(pubEnd, std::string::npos) << o.out;
    pub = o.out.substr(head.size(), pubEnd - head.size());
    std::string rest = o.out.substr(pubEnd + 1);
    const std::string privHead = "private key: ";
    // The private key must be the last line and end in a newline. The extra 1 in the length below
    // removes that newline.
    ASSERT_TRUE(rest.starts_with(privHead) && rest.ends_with("\n")) << o.out;
    std::string priv = rest.substr(privHead.size(), rest.size() - privHead.size() - 1);

    // Unpadded base64 turns 65 bytes into 21 groups of four characters plus three for the last two
    // bytes, 87 in all. The 32 bytes of the scalar give 40 + 3 = 43.
    EXPECT_EQ(pub.size(), 87u) << pub;
    // The first byte is 0x04, whose upper six bits are 000001, and value 1 is written as 'B'.
    EXPECT_EQ(pub[0], 'B') << pub;
    EXPECT_EQ(priv.size(), 43u) << priv;
    EXPECT_TRUE(isBase64URL(pub)) << pub;
    EXPECT_TRUE(isBase64URL(priv)) << priv;
    auto point = decodeRawURL(pub);
    auto scalar = decodeRawURL(priv);
    ASSERT_EQ(point.size(), 65u);
    ASSERT_EQ(scalar.size(), 32u);
    EXPECT_EQ(point[0], 0x04);
    // Ties the halves together: the public point is computed again from the printed private key,
    // so two well-formed but unrelated keys would fail.
    EXPECT_EQ(publicPointOf(scalar), point);
  }
  EXPECT_NE(publics[0], publics[1]);
  // Nothing of the service mode runs: no data directory, no .env read.
  EXPECT_TRUE(workDirEmpty());
}

// The first case switches the flag off by value. In the second the flag follows a plain argument,
// and must then no longer count as a flag.
TEST_F(CliTest, OtherArgumentsRunTheServiceMode) {
  // With an empty environment start-up cannot succeed, so the process must
  // end with the fatal status after announcing itself.
  for (std::vector<std::string> args : {std::vector<std::string>{"-generate-vapid-keys=false"},
                                        std::vector<std::string>{"serve", "-generate-vapid-keys"}}) {
    Outcome o = run(args);
    std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(o.status, 1) << label;
    EXPECT_EQ(o.out, "") << label;
    EXPECT_NE(o.err.find(" INFO starting Sunup...\n"), std::string::npos) << label << o.err;
  }
}

}  // namespace
