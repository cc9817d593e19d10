/*
 * Checks the two steps from a file name to its content type: cutting out the extension, dot
 * included, and looking it up without regard to case.
 */
#include "http/entity/mime_types.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

TEST(MIMETypesTest, LooksUpExtensions) {
  struct Case {
    std::string_view ext;
    // nullopt means that no type is known. The lookup needs the leading dot, so "css" finds
    // nothing while ".css" does.
    std::optional<std::string_view> want;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".webmanifest", "application/manifest+json"},
      {".CSS", "text/css; charset=utf-8"},
      {".Png", "image/png"},
      {".unknown", std::nullopt},
      {"css", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {".averyveryverylongextension", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mimeTypeByExtension(c.ext), c.want) << c.ext;
  }
}

TEST(MIMETypesTest, ExtensionIsTakenFromTheLastElement) {
  EXPECT_EQ(extensionOf("style.css"), ".css");
  EXPECT_EQ(extensionOf("/web/app.min.js"), ".js");
  EXPECT_EQ(extensionOf("london"), "");
  // The dot belongs to a directory here, so the last element has no extension. A trailing dot, by
  // contrast, gives ".", which the lookup does not know.
  EXPECT_EQ(extensionOf("a.d/file"), "");
  EXPECT_EQ(extensionOf("file."), ".");
  EXPECT_EQ(extensionOf(""), "");
}

}  // namespace
}  // namespace sunup::http
