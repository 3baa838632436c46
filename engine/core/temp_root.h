// The Runtime's private temporary directory: "sorvik-duvadavaz-" + 32 lower-case hex digits
// under the first base directory that takes it, made for this Runtime alone and removed with it.
//
// Base directories, in order and without byte-equal repeats: tempDirectory() (TMPDIR when set
// and not empty, else "/tmp"), then "/tmp". In each the directory is made with mkdir mode 0700
// relative to a descriptor of the base; a name that exists already is drawn again, any other
// refusal (a base that is missing, not absolute or not writable) moves on to the next base.
// The new directory is then checked with lstat: a directory, not a link, owned by the effective
// user, mode exactly 0700. One that fails the check (a umask that took the owner's bits, a name
// raced in by someone else) is removed again and the creation fails with CoreError: a directory
// others may enter is never used. Names come from the kernel's random source.
//
// The root holds an exclusive flock on its own descriptor for as long as it lives, so a root
// left by a process that died (no release ran) is told from a live one by its free lock;
// sweepAbandonedTempRoots removes such roots. The root keeps descriptors of its base and of itself, so its removal walks the tree through
// descriptors (remove_tree.h) and never follows a link planted inside it. Components that stage
// files under it count themselves as users and reserve bytes under its lock; it cannot be
// released while a user is left.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/file_io.h"

namespace engine::core {

inline constexpr std::string_view kRuntimeTempPrefix = "sorvik-duvadavaz-";
inline constexpr std::uint64_t kRuntimeTempCapacityBytes = 268435456;  // 256 MiB

enum class TempRootState : std::uint8_t { Open = 0, Failed = 1, Released = 2 };

struct RuntimeTempRoot {
  std::string path;  // absolute: base + "/" + name
  std::string name;  // the last component
  support::UniqueFd baseFd;
  support::UniqueFd dirFd;
  std::mutex lock;
  std::uint64_t users = 0;          // guarded by lock
  std::uint64_t reservedBytes = 0;  // guarded by lock
  std::uint64_t capacityBytes = kRuntimeTempCapacityBytes;
  TempRootState state = TempRootState::Open;  // guarded by lock
};

// prefix + 32 lower-case hex digits of 16 fresh random bytes, high nibble first;
// RandomUnavailable when the kernel gives none.
[[nodiscard]] std::expected<std::string, Error> makeRandomHexName(std::string_view prefix);

// tempDirectory(), then "/tmp", without byte-equal repeats.
[[nodiscard]] std::vector<std::string> runtimeTempRootCandidates();

// Makes the directory under the first candidate that takes it. CandidateUnavailable when none
// does (the last candidate's error), CoreError when the made directory fails its check,
// RandomUnavailable, OutOfMemory. Nothing is left behind on failure.
[[nodiscard]] std::expected<std::unique_ptr<RuntimeTempRoot>, Error> createRuntimeTempRoot(
    std::span<const std::string> candidates);

// Removes the roots under the candidates that no live Runtime holds: ours, named by the prefix
// and 32 hex digits, last modified more than a minute ago, whose lock is free. Failures are
// ignored.
void sweepAbandonedTempRoots(std::span<const std::string> candidates) noexcept;

// Marks the root released, closes its descriptor and removes its whole tree. A user left at
// this point is a broken invariant and ends the process. A removal failure is logged and
// otherwise ignored (nothing could act on it). Null is allowed.
void releaseRuntimeTempRoot(std::unique_ptr<RuntimeTempRoot> root) noexcept;

}  // namespace engine::core
