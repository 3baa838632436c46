#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

std::string tempBase() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp");
}

constexpr std::string_view kChildPrefix = "orvane-test-child-";

// A death test of the "threadsafe" style runs the test again in a child program, which makes its
// own folders and then dies without its destructors. Such a child puts everything it makes in
// temp (its TempDirs, and what the code under test makes under TMPDIR) into one folder named
// after its parent, set as its TMPDIR before main runs; the parent removes those folders when
// its own TempDirs go and when it exits.
bool isDeathTestChild() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return args.find("--gtest_internal_run_death_test") != std::string::npos;
}

void removeDeadChildrenFolders() {
  const std::string prefix = std::string(kChildPrefix) + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tempBase(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove_all(entry.path(), ec);
  }
}

struct DeathTestTemp {
  DeathTestTemp() {
    if (!isDeathTestChild()) return;
    std::string pattern = tempBase() + "/" + std::string(kChildPrefix) + std::to_string(::getppid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) ::setenv("TMPDIR", pattern.c_str(), 1);
  }
  ~DeathTestTemp() {
    if (!isDeathTestChild()) removeDeadChildrenFolders();
  }
};
const DeathTestTemp deathTestTemp;

}  // namespace

TempDir::TempDir() {
  std::string pattern = tempBase() + "/orvane-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  removeDeadChildrenFolders();
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  std::string full = file(name);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << full;
  return full;
}

std::string TempDir::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
