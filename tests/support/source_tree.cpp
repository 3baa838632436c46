/*
 * Resolves paths against the ORVANE_SOURCE_TREE folder, which is compiled in.
 */
#include "tests/support/source_tree.h"

namespace testing_support {

const std::filesystem::path& sourceTree() {
  static const std::filesystem::path root{ORVANE_SOURCE_TREE};
  return root;
}

// An absolute argument replaces the root instead of being appended, as operator/ does.
std::filesystem::path sourcePath(std::string_view relative) { return sourceTree() / relative; }

}  // namespace testing_support
