/*
 * Runs localPathsOfUriList over a table of lists and compares the paths it returns, order
 * included.
 */
#include "app/attachments/clipboard_source.h"

#include <gtest/gtest.h>

namespace app::attachments {
namespace {

TEST(UriListPathsTest, LocalFileUrisBecomePathsAndEverythingElseIsLeftOut) {
  using Paths = std::vector<std::string>;
  struct Case {
    std::string_view list;
    Paths paths;
  };
  // An empty second member means the URI is dropped whole: "%2", "%zz" and "%00" give no partly
  // decoded path. "localhostx" shows that the host is compared in full, not by prefix.
  const Case cases[] = {
      {"file:///tmp/a%20b.png\r\n", {"/tmp/a b.png"}},
      {"# copied by a file manager\r\nfile:///x\r\nfile:///y/z.txt", {"/x", "/y/z.txt"}},
      {"file://localhost/x\n", {"/x"}},
      {"FILE://LocalHost/x", {"/x"}},
      {"file:/x", {"/x"}},
      {"  file:///x  \r\n\r\n", {"/x"}},
      {"file:///a?query#part", {"/a"}},
      {"file:///a%0Ab", {"/a\nb"}},
      {"file:///%C3%BC", {"/\xC3\xBC"}},
      {"https://host.invalid/a.png\r\nfile:///b.png\r\n", {"/b.png"}},
      {"file://server/x", {}},
      {"file://localhostx/x", {}},
      {"file://", {}},
      {"file:x", {}},
      {"file:///a%2", {}},
      {"file:///a%zz", {}},
      {"file:///a%00b", {}},
      {"/plain/path", {}},
      {"", {}},
  };
  // EXPECT_EQ carries on after a mismatch, so the streamed list tells which rows failed.
  for (const Case& c : cases) EXPECT_EQ(localPathsOfUriList(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace app::attachments
