#include "window_linux/assets.h"

#include <gtest/gtest.h>

namespace ruvo::window {
namespace {

TEST(AssetPath, NamesOnlyCleanPathsOfTheApp) {
  const std::string root = "/r";
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"ruvo://app/index.html", "/r/index.html"},
      {"ruvo://app/", "/r/index.html"},
      {"ruvo://app/js/core.js?v=2#top", "/r/js/core.js"},
      {"ruvo://app/img/a%20b.svg", "/r/img/a b.svg"},
      // Outside the app's address space.
      {"ruvo://other/index.html", std::nullopt},
      {"ruvo://app.evil/index.html", std::nullopt},
      {"https://app/index.html", std::nullopt},
      {"ruvo:app/index.html", std::nullopt},
      // Steps out of the folder, spelled plainly or escaped.
      {"ruvo://app/../secret", std::nullopt},
      {"ruvo://app/js/../../secret", std::nullopt},
      {"ruvo://app/%2e%2e/secret", std::nullopt},
      {"ruvo://app/js/%2E%2E/x", std::nullopt},
      {"ruvo://app/js%2f..%2fx", std::nullopt},
      {"ruvo://app/./index.html", std::nullopt},
      {"ruvo://app/js//core.js", std::nullopt},
      {"ruvo://app/js/", std::nullopt},
      {"ruvo://app/js\\..\\x", std::nullopt},
      {"ruvo://app/a%00b", std::nullopt},
      // Malformed escapes.
      {"ruvo://app/a%", std::nullopt},
      {"ruvo://app/a%4", std::nullopt},
      {"ruvo://app/a%zz", std::nullopt},
  };
  // With root "/r", an empty path maps to index.html. Nullopt means the URL is refused, not
  // resolved.
  for (const Case& c : cases) EXPECT_EQ(AssetPath(c.url, root), c.want) << c.url;
}

TEST(ContentType, ScriptsAndFontsGetTheTypesTheEngineNeeds) {
  // Module scripts load only with a JavaScript type.
  EXPECT_EQ(ContentType("/r/js/core.js"), "text/javascript");
  EXPECT_EQ(ContentType("/r/index.html"), "text/html");
  EXPECT_EQ(ContentType("/r/fonts/Inter-Regular.otf"), "font/otf");
  EXPECT_EQ(ContentType("/r/img/logo.svg"), "image/svg+xml");
  EXPECT_EQ(ContentType("/r/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace ruvo::window
