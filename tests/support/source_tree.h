// Where the checkout's files are, for tests and benchmarks that read fixtures or peers from it.
//
// The path is the source folder the build was configured from, fixed when tests_support is
// compiled, so it does not depend on how a compiler wrapper spells a file's own path (__FILE__
// is relative when a compiler cache rewrites paths) or on the folder a test runs in.
#pragma once

#include <filesystem>
#include <string_view>

namespace testing_support {

// The top of the source tree.
const std::filesystem::path& sourceTree();

// sourceTree() / relative, e.g. sourcePath("tests/fixtures/bodies").
std::filesystem::path sourcePath(std::string_view relative);

}  // namespace testing_support
