/*
 * Lets one process per state root be the primary and has later launches wake it instead of
 * starting again. The right to be primary is a lock file in the state root; the holder listens on
 * a Unix socket whose path both sides derive from the user id and the root. A launch takes the
 * lock or, when another process holds it, sends one framed request and acts on the status byte in
 * the reply, trying again while the primary is starting or stopping. The server thread shares the
 * guard with the thread that stops it, through atomics and three locks. Shutdown must stop the
 * server, remove the socket file and only then give up the lock. The last part turns failures into
 * stderr lines, log records and a dialog.
 */
#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/shell/store_leases.h"
#include "platform/crypto/sha256.h"
#include "platform/thread/thread_name.h"
#include "ui/host_gtk/host.h"
#include "ui/host_gtk/linux_platform.h"
#include "ui/runtime/io_interface.h"
#include "ui/runtime/log.h"

namespace app::shell {
namespace {

// Both marks must stay eight bytes long: the code that copies and compares them uses a literal 8,
// and the fields after them start at offset 8.
constexpr std::string_view kRequestMagic = "QZACTV01";
constexpr std::string_view kReplyMagic = "QZACK001";

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Numbers travel low byte first and are put together byte by byte, so neither the alignment of p
// nor the machine's byte order matters: 0C 01 gives 0x010C, or 268. The caller must have checked
// that the bytes are there.
std::uint16_t readU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t readU32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because a plain uint8_t becomes a signed int and a high
  // byte moved up by 24 would run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The reply is the eight-byte mark, the version 1 as a low-first 16-bit number, the status and a
// zero byte. exchangeActivation reads the status back at offset 10, so the two must change
// together. The caller guarantees the room; handleActivationRequest tests the capacity first.
std::size_t writeReply(std::uint8_t* reply, ActivationStatus status) {
  std::memcpy(reply, kReplyMagic.data(), 8);
  reply[8] = 1;
  reply[9] = 0;
  reply[10] = static_cast<std::uint8_t>(status);
  reply[11] = 0;
  return kActivationReplyBytes;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The kernel supplies the credentials of the other end, so the peer cannot claim another user id.
// Both sides use this: the server before it reads, the client before it sends. A failed query
// counts as a foreign peer.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == geteuid();
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since one byte must stay zero to end the name. With
  // Linux's 108 bytes, 107 characters fit and 108 do not. The structure was cleared above, so the
  // copy needs no terminator of its own.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Body of the server thread: takes one connection at a time, answers at most one message on it and
// closes it. While one client is being read the others wait in the listen queue, which is why the
// read below has a time-out.
void serve(SingleInstanceGuard& guard) {
  std::vector<std::uint8_t> buffer(kActivationMaxBytes + 1);
  while (!guard.stopFlag.load()) {
    const int client = accept4(guard.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (guard.stopFlag.load()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Other accept errors, such as having no free descriptors, may last a while; the short sleep
      // keeps the loop from spinning until they pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      // Registering the client before the next look at stopFlag closes a gap. The stopping thread
      // sets the flag first and then looks for activeClient, so either it finds this connection
      // and shuts it down, or the check below sees the flag.
      std::lock_guard hold(guard.clientLock);
      guard.activeClient = client;
    }
    const auto closeClient = [&] {
      {
        // The number is withdrawn before the close. In the other order the stopping thread could
        // shut down an unrelated descriptor that had just been given the same number.
        std::lock_guard hold(guard.clientLock);
        guard.activeClient = -1;
      }
      close(client);
    };
    // A stop that came before the connection was registered has no connection to shut down.
    if (guard.stopFlag.load()) {
      closeClient();
      break;
    }
    // Another user's connection is dropped unanswered; a silent client cannot hold the server.
    if (!peerIsUs(client)) {
      closeClient();
      continue;
    }
    const timeval timeout{guard.receiveTimeoutSeconds, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // One message of at most 65,536 bytes: a longer one does not fit the read, which fails,
    // and the connection is dropped unanswered like that of any failed read.
    // A signal that lands on this thread interrupts the read (a socket with a receive time-out
    // is never restarted): the read is made again, it did not fail.
    ssize_t n;
    do {
      // With MSG_TRUNC the result is the length of the whole message even if the buffer took only
      // part of it, so the length test below turns away an oversized one. A result of 0 is a
      // closed or shut-down connection, and a time-out gives -1; neither is answered.
      n = recv(client, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (n < 0 && errno == EINTR && !guard.stopFlag.load());
    if (n > 0 && static_cast<std::size_t>(n) <= kActivationMaxBytes) {
      std::uint8_t reply[64];
      const std::size_t replyLength =
          handleActivationRequest(guard, {buffer.data(), static_cast<std::size_t>(n)}, reply, sizeof reply);
      // MSG_NOSIGNAL turns a client that has already gone into an ordinary error; without it the
      // write could raise SIGPIPE and end the primary.
      if (replyLength > 0) (void)send(client, reply, replyLength, MSG_NOSIGNAL);
    }
    closeClient();
  }
}

}  // namespace

std::string_view activationFailureWord(ActivationFailure status) noexcept {
  switch (status) {
    case ActivationFailure::startupFailed: return "startup_failed";
    case ActivationFailure::incompatible: return "incompatible";
    case ActivationFailure::primaryUnresponsive: return "primary_unresponsive";
    case ActivationFailure::rejected: return "rejected";
  }
  // Reached only by a value outside the enumeration, which is reported as a general start-up
  // failure.
  return "startup_failed";
}

// Two 32-byte digests side by side, first the identifier's, then the root's. Hashing them apart
// gives a fixed 64 bytes and keeps the border between the texts: "ab" with "c" differs from "a"
// with "bc". The request carries these bytes and the server compares them all.
InstanceIdentity computeInstanceIdentity(std::string_view identifier, std::string_view stateRoot) {
  InstanceIdentity out{};
  const auto a = platform::crypto::sha256(bytesOf(identifier));
  const auto b = platform::crypto::sha256(bytesOf(stateRoot));
  std::memcpy(out.data(), a.data(), 32);
  std::memcpy(out.data() + 32, b.data(), 32);
  return out;
}

// Strict UTF-8 check that rebuilds each code point. E2 82 AC gives 2, then 0x82, then 0x20AC and
// passes; ED A0 80 gives 0xD800, a surrogate, and is refused. Empty text is valid.
bool validUtf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character;
    // bytes from F5 up would lead past 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms of three and four bytes show only in the finished value: E0 80 80 decodes to
    // 0, below the 0x800 where three-byte forms begin. Two-byte forms need no such test, as the
    // lead byte already excluded them.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// A lock held by another process is a success with heldElsewhere set, not an error, so callers
// must test that flag before they act as primary. The folder stays open in that case as well, and
// the caller has to close the lease.
std::expected<InstanceLease, Error> acquireInstanceLease(std::string_view stateRoot) {
  if (stateRoot.empty() || stateRoot.front() != '/') return std::unexpected(Error::InvalidDataRoot);
  InstanceLease lease;
  lease.folder = open(std::string(stateRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lease.folder < 0) return std::unexpected(Error::DataRootUnavailable);
  auto lock = acquireLockFile(lease.folder, ".orvane-instance.lock");
  if (lock) {
    lease.lockFile = *lock;
  } else if (lock.error() == Error::WouldBlock) {
    lease.heldElsewhere = true;
  } else {
    close(lease.folder);
    return std::unexpected(Error::LeaseUnavailable);
  }
  return lease;
}

void closeInstanceLease(InstanceLease& lease) noexcept {
  if (lease.lockFile >= 0) close(lease.lockFile);
  if (lease.folder >= 0) close(lease.folder);
  // The reset forgets the closed numbers, so closing the same lease again cannot hit a descriptor
  // opened since. runActivationClient depends on this, as it closes the lease at the start of
  // every try.
  lease = {};
}

// Primary and launch must reach the same path on their own, so it depends on nothing but the user
// id, the state root and the environment's folders. The file name is "orvane-", 64 hex digits and
// ".sock", 76 characters: in /run/user/1000 the whole path has 91.
std::expected<std::string, Error> activationSocketPath(const Environment& environment, std::string_view stateRoot,
                                                       std::string* attempted) {
  const std::string uid = std::to_string(geteuid());
  const auto userDigest = platform::crypto::sha256(bytesOf(uid));
  platform::crypto::Sha256 h;
  h.update(std::span<const std::uint8_t>(userDigest.data(), userDigest.size()));
  h.update(bytesOf(stateRoot));
  const auto digest = h.digest();
  std::string folder;
  const auto runtimeDir = environment.nonEmpty("XDG_RUNTIME_DIR");
  // A relative runtime folder is ignored, since it would mean a different place for each working
  // directory. The fallback is a folder per user: TMPDIR=/var/tmp and user 1000 give
  // /var/tmp/orvane-1000.
  if (runtimeDir && runtimeDir->front() == '/') {
    folder = std::string(*runtimeDir);
  } else {
    const auto tmp = environment.nonEmpty("TMPDIR");
    folder = (tmp && tmp->front() == '/' ? std::string(*tmp) : std::string("/tmp"));
    if (folder.back() != '/') folder += '/';
    folder += "orvane-" + uid;
    // An existing folder is accepted here because a previous run may have made it; the checks
    // after it decide whether it can be used. lstat is used so that a link is seen as a link and
    // not as its target.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::DirectoryUnavailable);
    struct stat st {};
    // Ours, private and not a link: nobody else can put a socket where we look for one.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0)
      return std::unexpected(Error::DirectoryUnavailable);
  }
  if (folder.back() != '/') folder += '/';
  std::string path = folder + "orvane-" + hex({digest.data(), digest.size()}) + ".sock";
  // Stored before the length check, so a caller told NameTooLong can still name the path that was
  // tried.
  if (attempted != nullptr) *attempted = path;
  if (path.size() > kActivationSocketPathLimit) return std::unexpected(Error::NameTooLong);
  return path;
}

// Checks a request from the outside in and writes the answer to reply, returning its length, or 0
// when reply is too small. A wrong mark or shape is malformed; a different version or identity is
// incompatible, and that is decided before the later fields are read, since another version may
// lay them out differently.
std::size_t handleActivationRequest(SingleInstanceGuard& guard, std::span<const std::uint8_t> m, std::uint8_t* reply,
                                    std::size_t capacity) {
  if (capacity < kActivationReplyBytes) return 0;
  const auto malformed = [&] { return writeReply(reply, ActivationStatus::malformed); };
  if (m.size() < kActivationHeaderBytes || m.size() > kActivationMaxBytes) return malformed();
  if (std::memcmp(m.data(), kRequestMagic.data(), 8) != 0) return malformed();
  if (readU16(m.data() + 8) != 1) return writeReply(reply, ActivationStatus::incompatible);
  if (std::memcmp(m.data() + 10, guard.identity.data(), 64) != 0)
    return writeReply(reply, ActivationStatus::incompatible);
  const std::size_t count = readU16(m.data() + 74);
  const std::size_t w = readU16(m.data() + 76);
  const std::size_t payload = readU32(m.data() + 78);
  // The payload must be exactly what follows the header, and the working directory must lie inside
  // it. This also guarantees that at starts no further than the end of the message.
  if (count > kActivationMaxArguments || w > kActivationMaxWorkingDirectoryBytes ||
      payload != m.size() - kActivationHeaderBytes || w > payload)
    return malformed();
  const auto text = [&](std::size_t at, std::size_t length) {
    return std::string_view(reinterpret_cast<const char*>(m.data() + at), length);
  };
  if (!validUtf8(text(kActivationHeaderBytes, w))) return malformed();
  std::size_t at = kActivationHeaderBytes + w, total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // at never passes m.size(), so the subtraction cannot wrap. With an 82-byte header, the
    // directory "/home" and one argument "abc", the message has 94 bytes: at starts at 87, moves
    // to 91 past the length and ends at 94.
    if (m.size() - at < 4) return malformed();
    const std::size_t length = readU32(m.data() + at);
    at += 4;
    if (length > kActivationMaxArgumentBytes || m.size() - at < length || !validUtf8(text(at, length)))
      return malformed();
    total += length;
    if (total > kActivationMaxTotalArgumentBytes) return malformed();
    at += length;
  }
  // Bytes left over after the last counted argument make the message malformed.
  if (at != m.size()) return malformed();
  {
    // stopping is read and activationPending set under one lock, the lock releaseSingleInstance
    // uses to do the reverse. A request is therefore either noted before the shutdown begins or
    // answered busy, which sends the launch into another try.
    std::lock_guard hold(guard.lock);
    if (guard.stopping) {
      guard.busyAnswers.fetch_add(1);
      return writeReply(reply, ActivationStatus::busy);
    }
    guard.activationPending = true;
  }
  {
    // guard.lock is already released here, so the callback may take it. The callback runs on the
    // thread that handles the request, and the reply waits until it returns.
    std::lock_guard hold(guard.callbackLock);
    if (guard.onActivation) guard.onActivation();
  }
  return writeReply(reply, ActivationStatus::accepted);
}

// Must be called with the instance lock held. The guard takes over the lease at once, even when a
// later step fails, so releaseSingleInstance is still needed after an error to give up the lock.
std::expected<void, Error> startActivationServer(SingleInstanceGuard& guard, InstanceLease lease,
                                                 std::string socketPath) {
  guard.lease = lease;
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) return std::unexpected(Error::NameTooLong);
  // Reads errno, so it has to run before the close and unlink calls of the failure paths, which
  // may change it.
  const auto because = [&](std::string_view step) {
    guard.startFailure = fmt::format("{} the activation socket {}: {}", step, socketPath, std::strerror(errno));
  };
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    because("cannot make");
    return std::unexpected(Error::IoFailed);
  }
  // Only the lock holder gets here, so a socket file left at the path is a dead primary's.
  if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    because("cannot remove a stale");
    close(fd);
    return std::unexpected(Error::IoFailed);
  }
  // The mode is set between bind and listen: until listen, connections are refused, so nobody can
  // get in while the file still has the mode that bind gave it.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(socketPath.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    because("cannot listen on");
    close(fd);
    unlink(socketPath.c_str());
    return std::unexpected(Error::IoFailed);
  }
  guard.listenSocket = fd;
  guard.socketPath = std::move(socketPath);
  // The flag, like the listening socket above, must be set before the thread starts: serve reads
  // both at once and would end immediately on a flag left from an earlier stop.
  guard.stopFlag.store(false);
  try {
    guard.server = std::thread([&guard] { serve(guard); });
    platform::nameThread(guard.server.native_handle(), "orv-instance");
  } catch (...) {
    close(fd);
    guard.listenSocket = -1;
    unlink(guard.socketPath.c_str());
    return std::unexpected(Error::ActivationFailed);
  }
  guard.running = true;
  return {};
}

void stopActivationPipeServer(SingleInstanceGuard& guard) noexcept {
  // exchange lets only the first caller go on; later calls, or a guard whose server never started,
  // return here. The flag must be up before the shutdowns below, so that the thread they wake
  // finds it set.
  if (guard.stopFlag.exchange(true) || !guard.server.joinable()) return;
  shutdown(guard.listenSocket, SHUT_RDWR);
  // The request being read ends now (its read answers end of stream), not at its time-out.
  {
    std::lock_guard hold(guard.clientLock);
    if (guard.activeClient >= 0) shutdown(guard.activeClient, SHUT_RDWR);
  }
  // A connection releases an accept that the shutdown did not.
  sockaddr_un address{};
  if (fillAddress(guard.socketPath, address)) {
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      (void)connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      close(probe);
    }
  }
  // Closing comes after the join, because serve still uses the listening socket until it ends. The
  // caller must not be the server thread itself, for instance inside onActivation, since a thread
  // cannot join itself.
  guard.server.join();
  close(guard.listenSocket);
  guard.listenSocket = -1;
}

// Also right for a guard whose server never started: running is false then, and only the lease is
// closed. Raising stopping first makes requests that arrive during the shutdown get busy instead
// of waking an application that is closing.
void releaseSingleInstance(SingleInstanceGuard& guard) noexcept {
  if (guard.running) {
    {
      std::lock_guard hold(guard.lock);
      guard.activationPending = false;
      guard.stopping = true;
    }
    stopActivationPipeServer(guard);
    // The file must go before the lock does. Once the lock is free, a new primary may bind the
    // same path, and a later unlink would remove its socket.
    unlink(guard.socketPath.c_str());  // still ours: the lock is held until the next line
    guard.running = false;
  }
  closeInstanceLease(guard.lease);
}

// Writes the layout that handleActivationRequest reads, under the same limits, so a bad launch
// fails here with a precise error instead of a bare malformed. The sizes are added up before
// anything is written: 82 header bytes, "/home" and one argument "abc" make 82 + 5 + 4 + 3 = 94.
std::expected<std::vector<std::uint8_t>, Error> buildActivationRequest(const InstanceIdentity& identity,
                                                                       std::string_view workingDirectory,
                                                                       std::span<const std::string> arguments) {
  if (arguments.size() > kActivationMaxArguments) return std::unexpected(Error::TooManyArguments);
  if (workingDirectory.size() > kActivationMaxWorkingDirectoryBytes)
    return std::unexpected(Error::WorkingDirectoryTooLarge);
  if (!validUtf8(workingDirectory)) return std::unexpected(Error::InvalidWorkingDirectory);
  std::size_t total = 0, size = kActivationHeaderBytes + workingDirectory.size();
  for (const std::string& a : arguments) {
    if (a.size() > kActivationMaxArgumentBytes) return std::unexpected(Error::ArgumentTooLarge);
    if (!validUtf8(a)) return std::unexpected(Error::InvalidArgument);
    total += a.size();
    if (total > kActivationMaxTotalArgumentBytes) return std::unexpected(Error::ArgumentsTooLarge);
    size += 4 + a.size();
    if (size > kActivationMaxBytes) return std::unexpected(Error::FrameTooLarge);
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), kRequestMagic.begin(), kRequestMagic.end());
  putU16(out, 1);
  out.insert(out.end(), identity.begin(), identity.end());
  // Both counts are narrowed to 16 bits, so the limits tested above must never grow past 65,535.
  putU16(out, static_cast<std::uint16_t>(arguments.size()));
  putU16(out, static_cast<std::uint16_t>(workingDirectory.size()));
  putU32(out, static_cast<std::uint32_t>(size - kActivationHeaderBytes));
  out.insert(out.end(), workingDirectory.begin(), workingDirectory.end());
  for (const std::string& a : arguments) {
    putU32(out, static_cast<std::uint32_t>(a.size()));
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

// One connection, one request, one reply. The result is retry when the primary may only be
// starting, ending or busy, failed when another try would not help, and answered with the status
// otherwise. In a failed result the status field is filler and only failure counts.
ExchangeResult exchangeActivation(const std::string& socketPath, std::span<const std::uint8_t> request,
                                  int deadlineMs) {
  using Kind = ExchangeResult::Kind;
  const ExchangeResult unresponsive{Kind::failed, ActivationStatus::accepted, ActivationFailure::primaryUnresponsive};
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) return unresponsive;
  // The connection is made without waiting: a primary whose queue of connections is full is
  // busy (EAGAIN), and the launch tries again rather than waiting on it for good.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unresponsive;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is kept first because close may overwrite it.
    const int error = errno;
    close(fd);
    // No socket yet, or nobody listening on it: the primary is starting or has gone.
    if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) return {Kind::retry};
    return unresponsive;
  }
  // A connection that cannot be made to wait for its reply is dropped and made again.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return {Kind::retry};
  }
  if (!peerIsUs(fd)) {
    close(fd);
    return unresponsive;
  }
  const ssize_t sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (sent < 0 || static_cast<std::size_t>(sent) != request.size()) {
    close(fd);
    return unresponsive;
  }
  // The deadline counts from the write: a signal that interrupts the wait does not restart it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    // Rounded up, so that 0.4 ms left still waits 1 ms instead of polling with 0. A deadline
    // already past becomes 0, because poll takes a negative time as waiting without end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    close(fd);
    return unresponsive;
  }
  std::uint8_t reply[64];
  const ssize_t n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  // Nothing read: the primary closed the connection without answering (it was stopping), as a
  // broken connection does; that is an unresponsive primary, not another version.
  if (n <= 0) return unresponsive;
  // The status byte is read only from a reply of the exact length; otherwise 0 stands in, which
  // the range check refuses too. The buffer is larger than a reply, so a longer message shows up
  // as a wrong length.
  const auto status = n == static_cast<ssize_t>(kActivationReplyBytes) ? reply[10] : 0;
  if (n != static_cast<ssize_t>(kActivationReplyBytes) || std::memcmp(reply, kReplyMagic.data(), 8) != 0 ||
      readU16(reply + 8) != 1 || status < 1 || status > 4)
    return {Kind::failed, ActivationStatus::accepted, ActivationFailure::incompatible};
  return {Kind::answered, static_cast<ActivationStatus>(status)};
}

// Decides what this launch becomes. On primary, lease holds the lock and passes to the caller; on
// activated, the running primary has accepted the request. Any other end calls report once and
// returns ActivationFailed.
std::expected<LaunchOutcome, Error> runActivationClient(std::string_view stateRoot, const std::string& socketPath,
                                                        std::span<const std::uint8_t> request, InstanceLease& lease,
                                                        LaunchCounters* counters, int pauseMs,
                                                        ActivationFailureReport report) {
  const auto give = [&](ActivationFailure status) -> std::expected<LaunchOutcome, Error> {
    if (status == ActivationFailure::primaryUnresponsive) {
      // A primary that was closing (its server already gone, its lock not yet) may have ended
      // during the last wait: then this launch is the primary, not a failure.
      closeInstanceLease(lease);
      auto last = acquireInstanceLease(stateRoot);
      if (!last) {
        status = ActivationFailure::startupFailed;
      } else {
        lease = *last;
        if (!lease.heldElsewhere) return LaunchOutcome::primary;
      }
    }
    std::string cause;
    // The cause is an extra: if building it runs out of memory, the failure is still reported,
    // with an empty cause. Incompatible and rejected have none, since their status says it all.
    try {
      if (status == ActivationFailure::primaryUnresponsive) {
        // The lock says a primary lives; its socket is not where this process looks (another
        // XDG_RUNTIME_DIR, say) or it does not answer.
        cause = fmt::format("another orvane holds this state root (its lock): {}/.orvane-instance.lock is held, "
                            "and nothing answers on {}",
                            stateRoot, socketPath);
      } else if (status == ActivationFailure::startupFailed) {
        cause = instanceLeaseFailureCause(stateRoot);
      }
    } catch (...) {
    }
    report(status, cause);
    return std::unexpected(Error::ActivationFailed);
  };
  for (int attempt = 0;; ++attempt) {
    // The lock is tried again before every exchange, so a launch that finds the old primary gone
    // takes its place instead of knocking on a dead socket.
    closeInstanceLease(lease);
    auto again = acquireInstanceLease(stateRoot);
    if (!again) return give(ActivationFailure::startupFailed);
    lease = *again;
    if (!lease.heldElsewhere) return LaunchOutcome::primary;
    if (counters != nullptr) ++counters->attempts;
    const ExchangeResult r = exchangeActivation(socketPath, request);
    if (r.kind == ExchangeResult::Kind::failed) return give(r.failure);
    if (r.kind == ExchangeResult::Kind::answered) {
      switch (r.status) {
        case ActivationStatus::accepted: return LaunchOutcome::activated;
        case ActivationStatus::incompatible: return give(ActivationFailure::incompatible);
        case ActivationStatus::malformed: return give(ActivationFailure::rejected);
        // Busy joins the retry case below: the primary is stopping, and its lock may be free after
        // the pause.
        case ActivationStatus::busy: break;
      }
    }
    // Tested before the pause, so the last try is not followed by a useless wait: three tries
    // would have two pauses.
    if (attempt == kActivationAttempts - 1) return give(ActivationFailure::primaryUnresponsive);
    if (counters != nullptr) ++counters->pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

namespace {
std::string startupLogFolder;  // set once, on the start-up thread, before any report
}  // namespace

void setStartupLogFolder(std::string folder) noexcept { startupLogFolder = std::move(folder); }

// Writes to stderr first, which needs no set-up, and then to the log file if a folder was set and
// the sink could be opened. Failures to format or write are swallowed, as there is nowhere left to
// report them.
void reportStartupCause(std::string_view cause) noexcept {
  try {
    const std::string line = fmt::format("orvane: start-up failed: {}\n", cause);
    (void)!write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
  if (startupLogFolder.empty()) return;
  auto config = std::make_unique<ui::FileLogSinkConfig>();
  ui::configureFileLogSink(*config, ui::posixIo(), startupLogFolder, std::nullopt);
  if (!config->fileEnabled) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const ui::LogField field = ui::logText("cause", cause);
  ui::LogRecord record{};
  // Nanoseconds since the epoch: 2 s and 5 ns become 2,000,000,005. The cast comes before the
  // multiplication so that it is done in the timestamp's type.
  record.timestamp = static_cast<ui::LogTimestamp>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  record.name = ui::Text("app.startup_failed");
  record.message = ui::Text("start-up failed");
  record.fields = &field;
  record.fieldCount = 1;
  record.level = static_cast<std::uint8_t>(ui::LogLevel::err);
  record.kind = static_cast<std::uint8_t>(ui::LogKind::event);
  (void)ui::logSink(*config, record);
}

// Repeats the steps of acquireInstanceLease to learn the system's reason, which its error code
// does not carry. It describes the state at this moment: if both opens now succeed, only the
// general last sentence is left. The probe does not try to lock anything.
std::string instanceLeaseFailureCause(std::string_view stateRoot) {
  const std::string root(stateRoot);
  if (root.empty() || root.front() != '/') return fmt::format("the state root \"{}\" is not an absolute path", root);
  const int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fmt::format("cannot open the state root {}: {}", root, std::strerror(errno));
  const int lock = openat(folder, ".orvane-instance.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int error = errno;
  close(folder);
  if (lock < 0) return fmt::format("cannot open the lock {}/.orvane-instance.lock: {}", root, std::strerror(error));
  close(lock);
  return fmt::format("cannot take the lock {}/.orvane-instance.lock", root);
}

// Without a cause the message is one of the fixed texts. With one, the joined text lives in
// *storage, which must outlast the use of the dialog. If joining fails for lack of memory, the
// fixed text set before stays in place.
ui::MessageDialog activationFailureDialog(ActivationFailure status, std::string_view cause,
                                          std::string* storage) noexcept {
  std::string_view text = "Orvane could not start. Try again. If the problem continues, check the application log.";
  switch (status) {
    case ActivationFailure::startupFailed: break;
    case ActivationFailure::incompatible:
      text = "Another Orvane version is already running. Quit it before opening this version.";
      break;
    case ActivationFailure::primaryUnresponsive:
      text = "Orvane is already running but could not be activated. Return to the running app or quit it and try again.";
      break;
    case ActivationFailure::rejected: text = "Orvane is already running and rejected this launch request."; break;
  }
  ui::MessageDialog d{};
  d.title = ui::Text("Orvane");
  d.message = ui::Text(text);
  if (!cause.empty() && storage != nullptr) {
    try {
      *storage = std::string(text) + "\n\n" + std::string(cause);
      d.message = ui::Text(*storage);
    } catch (...) {
    }
  }
  d.primaryButton = ui::Text("OK");
  d.style = ui::MessageDialogStyle::critical;
  return d;
}

void writeActivationFailureLine(ActivationFailure status) noexcept {
  const std::string line =
      fmt::format("warning: single-instance activation failed: {}\n", activationFailureWord(status));
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

void writeActivationFailureLines(ActivationFailure status, std::string_view cause) noexcept {
  writeActivationFailureLine(status);
  if (!cause.empty()) reportStartupCause(cause);
}

void reportActivationFailureWithCause(ActivationFailure status, std::string_view cause) noexcept {
  reportActivationFailure(status, cause);
}

// The lines go out before the display is tried, so a launch from a terminal or a service leaves a
// trace even when no box can be shown.
void reportActivationFailure(ActivationFailure status, std::string_view cause) noexcept {
  writeActivationFailureLines(status, cause);
  // This process has no window: the box stands alone (the dialog slots take a platform without a
  // host), on the display of the environment. Without a display the line above is the report.
  if (!ui::host_gtk::HostOpenDisplay()) return;
  ui::host_gtk::LinuxPlatformContext context;
  ui::PlatformSlots slots{};
  ui::host_gtk::installDialogSlots(slots);
  // Declared before the dialog and kept until the call returns, because the dialog's message may
  // point into it.
  std::string storage;
  const ui::MessageDialog dialog = activationFailureDialog(status, cause, &storage);
  std::uint32_t button = 0;
  (void)slots.showMessageDialog(&context, &dialog, &button);
}

}  // namespace app::shell
