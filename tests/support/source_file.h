#pragma once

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

}  // namespace sunup::testing
