// The I/O interface that start-up hands down to the framework: {context, operations}. The log's
// file sink, the automation watcher and the journal writer do all their file work through it, so
// a test can hand them a layer that fails a chosen call.
//
// posixIo() is the real one: plain system calls, every descriptor O_CLOEXEC, paths joined with
// "/" by the callers. FailingIo wraps another interface and fails the chosen call.
//
// Failures are PlatformError values: ENOENT FileNotFound, EACCES/EPERM AccessDenied, ENOSPC
// NoSpaceLeft, ENOMEM OutOfMemory, EEXIST and ENOTEMPTY AlreadyExists, EINVAL InvalidArgument,
// others IoFailed.
// A path longer than 4,095 bytes answers NoSpaceLeft. The operations keep no state and may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"

namespace ui {

// Flags of IoOperations::open.
enum IoOpenFlags : std::uint32_t {
  kIoRead = 1u << 0,
  kIoWrite = 1u << 1,
  kIoCreate = 1u << 2,  // created with mode 0600 when missing
  kIoAppend = 1u << 3,  // O_APPEND: every pwrite lands at the end, whatever its offset
  kIoTruncate = 1u << 4,
  kIoExclusive = 1u << 5,
};

// What statPath answers.
enum class IoPathKind : std::uint8_t { other, regular, directory, symbolicLink };
struct IoPathStatus {
  IoPathKind kind;
  std::int64_t modifiedNs;  // since the epoch
};

struct IoOperations {
  PlatformError (*open)(void* ctx, Text path, std::uint32_t flags, int* fd);
  PlatformError (*pread)(void* ctx, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                         std::size_t* got);
  // One write at the offset (at the end for a descriptor opened with kIoAppend); may be partial.
  PlatformError (*pwrite)(void* ctx, int fd, const void* bytes, std::size_t length, std::uint64_t offset,
                          std::size_t* wrote);
  PlatformError (*size)(void* ctx, int fd, std::uint64_t* out);
  PlatformError (*close)(void* ctx, int fd);
  PlatformError (*fsync)(void* ctx, int fd);
  // Creates the folder and its missing parents (mode 0700); an existing folder is success.
  PlatformError (*createDirectoryPath)(void* ctx, Text path);
  // Replaces the file's whole content (created 0600 when missing).
  PlatformError (*writeFileWhole)(void* ctx, Text path, Text bytes);
  PlatformError (*deleteFile)(void* ctx, Text path);
  PlatformError (*rename)(void* ctx, Text from, Text to);
  // Calls onEntry for each entry but "." and "..", in the order the kernel gives.
  PlatformError (*listDirectory)(void* ctx, Text path, void (*onEntry)(void* user, Text name), void* user);
  PlatformError (*randomBytes)(void* ctx, void* out, std::size_t length);  // getrandom(2)
  PlatformError (*sleepNs)(void* ctx, std::uint64_t nanoseconds);
  // The path's own kind and modification time (lstat: a symbolic link is not followed).
  PlatformError (*statPath)(void* ctx, Text path, IoPathStatus* out);
  // The real-time clock, nanoseconds since the epoch.
  PlatformError (*realTimeNs)(void* ctx, std::int64_t* out);
};

struct IoInterface {
  void* context;
  const IoOperations* operations;
};

// The POSIX implementation; its context is unused.
IoInterface posixIo() noexcept;

// Writes all bytes at the offset through io, repeating partial writes.
PlatformError writeAllAt(IoInterface io, int fd, Text bytes, std::uint64_t offset) noexcept;

// The calls FailingIo can fail.
enum class IoCall : std::uint8_t {
  open, pread, pwrite, size, close, fsync, createDirectoryPath, writeFileWhole, deleteFile, rename,
  listDirectory, randomBytes, sleepNs, statPath, realTimeNs,
};

// A fault-injecting layer for tests: forwards every call to the inner interface, except that
// the chosen call fails with the chosen error, on its nth use from now (1 = the next), once or
// for every use after that.
class FailingIo {
 public:
  explicit FailingIo(IoInterface inner) noexcept : inner_(inner) {}
  FailingIo(const FailingIo&) = delete;
  FailingIo& operator=(const FailingIo&) = delete;

  void failCall(IoCall call, PlatformError error, std::uint32_t nth = 1, bool sticky = false) noexcept;
  IoInterface io() noexcept { return {this, &kOperations}; }
  IoInterface inner() const noexcept { return inner_; }

  // Counts one use of call; true when this use fails. Internal to the forwarding operations.
  bool shouldFail(IoCall call, PlatformError* error) noexcept;

 private:
  static const IoOperations kOperations;
  IoInterface inner_;
  std::atomic<int> call_{-1};
  std::atomic<std::uint32_t> remaining_{0};
  PlatformError error_ = PlatformError::IoFailed;
  bool sticky_ = false;
};

}  // namespace ui

namespace ui {

// Writes folder, "/" and name into buffer and answers the joined path in *out; NoSpaceLeft (and
// *out untouched) when it does not fit capacity.
PlatformError joinPath(char* buffer, std::size_t capacity, Text folder, Text name, Text* out) noexcept;

// For tables of operations over system calls (this one and the application's store I/O): the
// errno mapping above, and the NUL-terminated copy of a path a system call needs. A path of 4,096
// bytes or more is refused with NoSpaceLeft, and a path holding a zero byte with InvalidName: the
// kernel would read it only up to that byte, and so reach another file than the one named. A
// refused path copies nothing and leaves ok false.
PlatformError platformErrorFromErrno(int error) noexcept;

struct PosixPath {
  static constexpr std::size_t kCapacity = 4096;
  char bytes[kCapacity];
  bool ok;
  PlatformError refusal = PlatformError::Success;
  explicit PosixPath(Text path) noexcept;
};

}  // namespace ui
