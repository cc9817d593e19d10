#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sunup::testing {

// The bytes of a file of the source tree ("web/style.css"); empty when it
// cannot be read.
inline std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(SUNUP_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bytes the service embeds as `name`: the build's own copy of a file it
// makes from its source (web/sw.js, with its shell), else the source file.
inline std::string servedFile(const std::string& name) {
  const auto built = std::filesystem::path(SUNUP_BINARY).parent_path() / "generated" / name;
  if (!std::filesystem::exists(built)) return sourceFile(name);
  std::ifstream in(built, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace sunup::testing
