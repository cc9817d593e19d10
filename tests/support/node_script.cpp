/*
 * Runs a Node script through the shell, passing JSON in by file and reading JSON back from a pipe,
 * and reports failures to the running test.
 */
#include "support/node_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sunup::testing {

namespace fs = std::filesystem;

nlohmann::json runNodeScript(const std::string& script, const nlohmann::json& input, const std::string& needs) {
  const fs::path source = SUNUP_SOURCE_DIR;
  if (!needs.empty() && !fs::exists(source / "node_modules" / needs)) {
    ADD_FAILURE() << needs << " is missing: run npm install in " << source;
    return {};
  }
  // mkdtemp overwrites the X characters in place, so the path needs a writable string.
  std::string dirTemplate = (fs::path(::testing::TempDir()) / "node-script-XXXXXX").string();
  if (!mkdtemp(dirTemplate.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const fs::path dir = dirTemplate;
  // The temporary stream closes at the end of this statement, so the file is complete before Node
  // starts.
  std::ofstream(dir / "input.json") << input.dump();

  const std::string command = "node '" + (source / script).string() + "' '" + (dir / "input.json").string() +
                              "' 2>'" + (dir / "stderr").string() + "'";
  std::string output;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    // Reads to end of file before pclose, so a large output cannot block Node on a full pipe.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    int status = pclose(p);
    std::stringstream err;
    err << std::ifstream(dir / "stderr").rdbuf();
    EXPECT_EQ(status, 0) << err.str();
  } else {
    ADD_FAILURE() << "cannot run node";
  }
  fs::remove_all(dir);
  // With exceptions off, empty or malformed output yields a discarded value, which the next check
  // reports.
  auto parsed = nlohmann::json::parse(output, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << output;
  return parsed;
}

}  // namespace sunup::testing
