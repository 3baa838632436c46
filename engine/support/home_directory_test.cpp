/*
 * Runs one table of HOME and USERPROFILE pairs through homeDirectory, with guards that set both
 * variables for a row and put the earlier values back when the row ends. The environment belongs
 * to the whole process, so the rows must run one after another.
 */
#include "engine/support/home_directory.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace engine::support {
namespace {

// Sets (or, with none, unsets) one environment variable for the test and restores it after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change below, which may invalidate the pointer getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the test passes literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HomeDirectory, HomeThenUserProfileThenNone) {
  // Exactly 98302 bytes, the last length accepted; the row with one byte more must fall back to
  // /profile.
  const std::string longest(kHomeDirectoryMaxBytes, 'h');
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"home", "/home/u", "/profile", "/home/u"},
      {"home at the limit", longest, "/profile", longest},
      {"home past the limit", longest + "h", "/profile", "/profile"},
      {"empty home", "", "/profile", "/profile"},
      {"home not UTF-8", "/home/\xFF", "/profile", "/profile"},
      {"home unset", std::nullopt, "/profile", "/profile"},
      {"both unset", std::nullopt, std::nullopt, std::nullopt},
      {"both empty", "", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ScopedVariable home("HOME", c.home);
    const ScopedVariable profile("USERPROFILE", c.profile);
    EXPECT_EQ(homeDirectory(), c.want);
  }
}

}  // namespace
}  // namespace engine::support
