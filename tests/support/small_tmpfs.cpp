/*
 * Mounts a size-limited tmpfs on a new folder and undoes that on destruction. The constructor
 * records how far it got in path_ and mounted_, so the destructor undoes only the steps that
 * succeeded.
 */
#include "tests/support/small_tmpfs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace testing_support {

SmallTmpfs::SmallTmpfs(std::size_t bytes) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-tmpfs-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable copy that ends in a null
  // byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = name.data();
  const std::string options = fmt::format("size={},mode=0700", bytes);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    ADD_FAILURE() << "mount -t tmpfs -o " << options << " " << path_ << ": " << std::strerror(errno)
                  << " (the test needs root)";
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  // The unmount comes first, because rmdir cannot remove a folder that is still a mount point.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (!path_.empty()) ::rmdir(path_.c_str());
}

std::string SmallTmpfs::file(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace testing_support
