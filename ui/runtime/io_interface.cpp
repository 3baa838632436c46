#include "ui/runtime/io_interface.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace ui {
namespace {

PlatformError posixOpen(void*, Text path, std::uint32_t flags, int* fd) {
  PosixPath p(path);
  if (!p.ok) return p.refusal;
  int mode = O_CLOEXEC;
  if ((flags & kIoRead) && (flags & kIoWrite)) mode |= O_RDWR;
  else if (flags & kIoWrite) mode |= O_WRONLY;
  else mode |= O_RDONLY;
  if (flags & kIoCreate) mode |= O_CREAT;
  if (flags & kIoAppend) mode |= O_APPEND;
  if (flags & kIoTruncate) mode |= O_TRUNC;
  if (flags & kIoExclusive) mode |= O_EXCL;
  const int got = ::open(p.bytes, mode, 0600);
  if (got < 0) return platformErrorFromErrno(errno);
  *fd = got;
  return PlatformError::Success;
}

PlatformError posixPread(void*, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                         std::size_t* got) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platformErrorFromErrno(errno);
    *got = static_cast<std::size_t>(n);
    return PlatformError::Success;
  }
}

PlatformError posixPwrite(void*, int fd, const void* bytes, std::size_t length, std::uint64_t offset,
                          std::size_t* wrote) {
  for (;;) {
    const ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platformErrorFromErrno(errno);
    *wrote = static_cast<std::size_t>(n);
    return PlatformError::Success;
  }
}

PlatformError posixSize(void*, int fd, std::uint64_t* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return platformErrorFromErrno(errno);
  *out = static_cast<std::uint64_t>(st.st_size);
  return PlatformError::Success;
}

PlatformError posixClose(void*, int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixFsync(void*, int fd) {
  if (::fsync(fd) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixCreateDirectoryPath(void*, Text path) {
  PosixPath p(path);
  if (!p.ok) return p.refusal;
  if (path.size == 0) return PlatformError::Success;
  // Make each prefix that ends before a "/", then the whole path.
  for (std::size_t i = 1; i <= path.size; ++i) {
    if (i != path.size && p.bytes[i] != '/') continue;
    const char saved = p.bytes[i];
    p.bytes[i] = '\0';
    if (::mkdir(p.bytes, 0700) != 0 && errno != EEXIST) return platformErrorFromErrno(errno);
    p.bytes[i] = saved;
  }
  struct stat st;
  if (::stat(p.bytes, &st) != 0) return platformErrorFromErrno(errno);
  return S_ISDIR(st.st_mode) ? PlatformError::Success : PlatformError::AlreadyExists;
}

PlatformError posixWriteFileWhole(void* ctx, Text path, Text bytes) {
  int fd = -1;
  PlatformError e = posixOpen(ctx, path, kIoWrite | kIoCreate | kIoTruncate, &fd);
  if (failed(e)) return e;
  e = writeAllAt(posixIo(), fd, bytes, 0);
  const PlatformError closed = posixClose(ctx, fd);
  return failed(e) ? e : closed;
}

PlatformError posixDeleteFile(void*, Text path) {
  PosixPath p(path);
  if (!p.ok) return p.refusal;
  if (::unlink(p.bytes) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixRename(void*, Text from, Text to) {
  PosixPath a(from), b(to);
  if (!a.ok) return a.refusal;
  if (!b.ok) return b.refusal;
  if (::rename(a.bytes, b.bytes) != 0) return platformErrorFromErrno(errno);
  return PlatformError::Success;
}

PlatformError posixListDirectory(void*, Text path, void (*onEntry)(void*, Text), void* user) {
  PosixPath p(path);
  if (!p.ok) return p.refusal;
  const int fd = ::open(p.bytes, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platformErrorFromErrno(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return platformErrorFromErrno(e);
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") onEntry(user, Text(name));
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  return e != 0 ? platformErrorFromErrno(e) : PlatformError::Success;
}

PlatformError posixRandomBytes(void*, void* out, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::getrandom(bytes + done, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platformErrorFromErrno(errno);
    done += static_cast<std::size_t>(n);
  }
  return PlatformError::Success;
}

PlatformError posixSleepNs(void*, std::uint64_t nanoseconds) {
  timespec want{static_cast<time_t>(nanoseconds / 1'000'000'000u),
                static_cast<long>(nanoseconds % 1'000'000'000u)};
  while (::nanosleep(&want, &want) != 0 && errno == EINTR) {
  }
  return PlatformError::Success;
}

PlatformError posixStatPath(void*, Text path, IoPathStatus* out) {
  PosixPath p(path);
  if (!p.ok) return p.refusal;
  struct stat st;
  if (::lstat(p.bytes, &st) != 0) return platformErrorFromErrno(errno);
  out->kind = S_ISREG(st.st_mode)   ? IoPathKind::regular
              : S_ISDIR(st.st_mode) ? IoPathKind::directory
              : S_ISLNK(st.st_mode) ? IoPathKind::symbolicLink
                                    : IoPathKind::other;
  out->modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return PlatformError::Success;
}

PlatformError posixRealTimeNs(void*, std::int64_t* out) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return platformErrorFromErrno(errno);
  *out = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return PlatformError::Success;
}

constexpr IoOperations kPosixOperations = {
    posixOpen,       posixPread,         posixPwrite,  posixSize,
    posixClose,      posixFsync,         posixCreateDirectoryPath,
    posixWriteFileWhole, posixDeleteFile, posixRename, posixListDirectory,
    posixRandomBytes, posixSleepNs, posixStatPath, posixRealTimeNs,
};

// ---- FailingIo forwarding ----

FailingIo& self(void* ctx) { return *static_cast<FailingIo*>(ctx); }

#define UI_FAILING_FORWARD(call, ...)                           \
  do {                                                          \
    PlatformError injected;                                     \
    if (self(ctx).shouldFail(IoCall::call, &injected)) return injected; \
    const IoInterface in = self(ctx).inner();                   \
    return in.operations->call(in.context, __VA_ARGS__);        \
  } while (0)

PlatformError failOpen(void* ctx, Text path, std::uint32_t flags, int* fd) { UI_FAILING_FORWARD(open, path, flags, fd); }
PlatformError failPread(void* ctx, int fd, void* b, std::size_t n, std::uint64_t o, std::size_t* got) {
  UI_FAILING_FORWARD(pread, fd, b, n, o, got);
}
PlatformError failPwrite(void* ctx, int fd, const void* b, std::size_t n, std::uint64_t o, std::size_t* w) {
  UI_FAILING_FORWARD(pwrite, fd, b, n, o, w);
}
PlatformError failSize(void* ctx, int fd, std::uint64_t* out) { UI_FAILING_FORWARD(size, fd, out); }
PlatformError failClose(void* ctx, int fd) {
  PlatformError injected;
  const IoInterface in = self(ctx).inner();
  // The descriptor is closed even when the call is reported failed, so a test leaks nothing.
  const PlatformError real = in.operations->close(in.context, fd);
  if (self(ctx).shouldFail(IoCall::close, &injected)) return injected;
  return real;
}
PlatformError failFsync(void* ctx, int fd) { UI_FAILING_FORWARD(fsync, fd); }
PlatformError failMkdirs(void* ctx, Text path) { UI_FAILING_FORWARD(createDirectoryPath, path); }
PlatformError failWriteWhole(void* ctx, Text path, Text bytes) { UI_FAILING_FORWARD(writeFileWhole, path, bytes); }
PlatformError failDelete(void* ctx, Text path) { UI_FAILING_FORWARD(deleteFile, path); }
PlatformError failRename(void* ctx, Text a, Text b) { UI_FAILING_FORWARD(rename, a, b); }
PlatformError failList(void* ctx, Text path, void (*f)(void*, Text), void* user) {
  UI_FAILING_FORWARD(listDirectory, path, f, user);
}
PlatformError failRandom(void* ctx, void* out, std::size_t n) { UI_FAILING_FORWARD(randomBytes, out, n); }
PlatformError failSleep(void* ctx, std::uint64_t ns) { UI_FAILING_FORWARD(sleepNs, ns); }

PlatformError failStat(void* ctx, Text path, IoPathStatus* out) { UI_FAILING_FORWARD(statPath, path, out); }
PlatformError failClock(void* ctx, std::int64_t* out) { UI_FAILING_FORWARD(realTimeNs, out); }

#undef UI_FAILING_FORWARD

}  // namespace

const IoOperations FailingIo::kOperations = {
    failOpen, failPread, failPwrite, failSize, failClose, failFsync, failMkdirs,
    failWriteWhole, failDelete, failRename, failList, failRandom, failSleep, failStat, failClock,
};

IoInterface posixIo() noexcept { return {nullptr, &kPosixOperations}; }

PlatformError writeAllAt(IoInterface io, int fd, Text bytes, std::uint64_t offset) noexcept {
  std::size_t done = 0;
  while (done < bytes.size) {
    std::size_t wrote = 0;
    const PlatformError e =
        io.operations->pwrite(io.context, fd, bytes.data + done, bytes.size - done, offset + done, &wrote);
    if (failed(e)) return e;
    if (wrote == 0) return PlatformError::IoFailed;
    done += wrote;
  }
  return PlatformError::Success;
}

void FailingIo::failCall(IoCall call, PlatformError error, std::uint32_t nth, bool sticky) noexcept {
  error_ = error;
  sticky_ = sticky;
  remaining_.store(nth == 0 ? 1 : nth);
  call_.store(static_cast<int>(call));
}

bool FailingIo::shouldFail(IoCall call, PlatformError* error) noexcept {
  if (call_.load() != static_cast<int>(call)) return false;
  const std::uint32_t left = remaining_.load();
  if (left > 1) {
    remaining_.store(left - 1);
    return false;
  }
  if (!sticky_) call_.store(-1);
  *error = error_;
  return true;
}

}  // namespace ui

namespace ui {

PlatformError joinPath(char* buffer, std::size_t capacity, Text folder, Text name, Text* out) noexcept {
  const std::size_t total = folder.size + 1 + name.size;
  if (total < folder.size || total > capacity) return PlatformError::NoSpaceLeft;
  if (folder.size != 0) std::memcpy(buffer, folder.data, folder.size);
  buffer[folder.size] = '/';
  if (name.size != 0) std::memcpy(buffer + folder.size + 1, name.data, name.size);
  *out = Text(buffer, total);
  return PlatformError::Success;
}

PlatformError platformErrorFromErrno(int error) noexcept {
  switch (error) {
    case ENOENT: return PlatformError::FileNotFound;
    case EACCES:
    case EPERM: return PlatformError::AccessDenied;
    case ENOSPC: return PlatformError::NoSpaceLeft;
    case ENOMEM: return PlatformError::OutOfMemory;
    case EEXIST:
    case ENOTEMPTY: return PlatformError::AlreadyExists;
    case EINVAL: return PlatformError::InvalidArgument;
    default: return PlatformError::IoFailed;
  }
}

PosixPath::PosixPath(Text path) noexcept : ok(path.size < kCapacity) {
  if (!ok) {
    refusal = PlatformError::NoSpaceLeft;
    return;
  }
  if (path.size != 0 && std::memchr(path.data, '\0', path.size) != nullptr) {
    ok = false;
    refusal = PlatformError::InvalidName;
    return;
  }
  if (path.size != 0) std::memcpy(bytes, path.data, path.size);
  bytes[path.size] = '\0';
}

}  // namespace ui
