// Divisions: result pieces (sizes, previews, partial output, budget split); stream groups of
// the v2 document; the foreground loop and moving to the background; the in-memory mode; spawn
// failure texts; the handler; the description.
#include "engine/tools/shell/bash_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/abort_wake.h"
#include "engine/support/captured_child.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/spawn.h"
#include "engine/support/text.h"
#include "engine/tools/artifacts/projection.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/tool_input.h"
#include "engine/tools/shell/command_screen.h"
#include "engine/tools/shell/group_reaper.h"
#include "engine/tools/shell/sandbox.h"
#include "platform/crypto/sha256.h"

namespace engine::tools {
namespace {

// The marker is 24 raw bytes. In JSON its two line feeds take two bytes each, hence 26 escaped,
// and 24 bytes make exactly 32 base64 characters. If the text changes, both sizes below must
// change with it, or previews will miss their limit.
constexpr std::string_view kMarker = "\n...[middle omitted]...\n";
constexpr std::uint64_t kMarkerEscaped = 26;
constexpr std::uint64_t kMarkerBase64 = 32;
// Held back from the result budget for the field names, digests and numbers around the two
// previews; usableBudget subtracts it before the split.
constexpr std::uint64_t kResultReserve = 2048;
// 128 MiB. A larger capture file is neither hashed nor copied to a spool; captureFileStream still
// gives it a size and a preview.
constexpr std::uint64_t kMaxCaptureFileBytes = 134217728;
constexpr std::size_t kCopyChunk = 65536;
// The storage error of a stream whose capture file system was full when the command ended.
constexpr std::string_view kCaptureFileSystemFull = "capture_file_system_full";
constexpr std::size_t kPartialLimit = 30000;
// partialOutput moves its cut back to a line end only when at least this many bytes stay shown, so
// one very long last line cannot shrink the text to almost nothing.
constexpr std::size_t kPartialLineFloor = 15000;

// The 15s is written out as text and does not follow kAutoBackgroundMs, so the two must be changed
// together.
constexpr std::string_view kMovedNote =
    "Command exceeded 15s; moved to background. You will be notified automatically when it "
    "exits; do not poll or sleep-wait. Use BashOutput with this job_id to read its output (it "
    "waits for the job to exit, up to wait_ms).";

// UTF-8 continuation bytes have the bit form 10xxxxxx. The cuts below step over them so that a
// character is not split.
bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts with the same short-escape rule that writeStreamFields writes with. The budget arithmetic
// depends on the two agreeing byte for byte.
std::uint64_t escapedSize(std::string_view bytes) noexcept {
  std::uint64_t n = 0;
  for (const char c : bytes) n += support::shortEscapedByteSize(static_cast<unsigned char>(c));
  return n;
}

// Padded length, rounded up to whole groups of three bytes: 3 bytes give 4 characters, 4 bytes
// give 8, and 0 gives 0.
std::uint64_t base64Size(std::uint64_t n) noexcept { return 4 * ((n + 2) / 3); }

// Decides between utf-8 and base64 output. One control byte other than tab, line feed or carriage
// return is enough for base64, so output with ESC colour codes counts as binary.
bool isPlainTextPart(std::string_view bytes) noexcept {
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return support::isValidUtf8(bytes);
}

// The casts through unsigned char matter: a plain char may be signed, and a byte such as 0xFF
// would then spread ones over the upper bits of the group.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(static_cast<std::size_t>(base64Size(bytes.size())));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three characters and "=". The
  // missing bytes count as zero bits.
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A stream seen through two windows: bytes [0, head.size()) and [n - tail.size(), n). For an
// in-memory stream both windows are the whole stream.
struct Windows {
  std::string_view head;
  std::string_view tail;
  std::uint64_t n = 0;
  // Set when the head window may be tested for fitting the limit uncut. buildFilePreview leaves it
  // false for a file larger than the limit, even if it read all of it, since such a file cannot
  // fit.
  bool whole = false;

  // The index must lie in one of the two windows. A position in the gap between them would make
  // the subtraction wrap around, so callers bound their loops by the window sizes.
  [[nodiscard]] char at(std::uint64_t i) const noexcept {
    if (i < head.size()) return head[static_cast<std::size_t>(i)];
    return tail[static_cast<std::size_t>(i - (n - tail.size()))];
  }
  // The range must lie inside a single window; it is not joined across the two. The result is a
  // view into the caller's buffers and is valid only as long as they are.
  [[nodiscard]] std::string_view range(std::uint64_t from, std::uint64_t to) const noexcept {
    if (to <= head.size()) return head.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    const std::uint64_t base = n - tail.size();
    return tail.substr(static_cast<std::size_t>(from - base), static_cast<std::size_t>(to - from));
  }
};

// The longest prefix whose escaped size is at most limit, moved back to a character start.
std::uint64_t textHead(const Windows& w, std::uint64_t limit) noexcept {
  std::uint64_t used = 0;
  std::uint64_t i = 0;
  // Stops at the end of the head window as well as the stream, because the bytes behind the window
  // may not have been read.
  while (i < w.n && i < w.head.size()) {
    const std::uint64_t s = support::shortEscapedByteSize(static_cast<unsigned char>(w.at(i)));
    if (used + s > limit) break;
    used += s;
    ++i;
  }
  while (i > 0 && i < w.n && isContinuation(w.at(i))) --i;
  return i;
}

// Sizes the preview as text first and looks at the chosen parts. If either part is not plain text,
// it starts over with base64 arithmetic, because the two encodings spend the limit at different
// rates.
StreamPreview previewFromWindows(const Windows& w, std::uint64_t limit) {
  const std::uint64_t n = w.n;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  bool marker = false;
  // A stream that fits is shown uncut and without a marker. The test is on the escaped size, so
  // 100 line feeds need a limit of 200.
  if (w.whole && escapedSize(w.head) <= limit) {
    head = n;
  } else if (limit <= kMarkerEscaped) {
    // No room for the marker and some text besides, so the preview is a plain head; truncated
    // still tells that it was cut.
    head = textHead(w, limit);
  } else {
    const std::uint64_t r = limit - kMarkerEscaped;
    // Three quarters of the room goes to the head. With a limit of 1026 and plain ASCII, r is
    // 1000, the head takes 750 bytes, the tail 250 and the marker 26, which adds up to the limit.
    head = textHead(w, (r / 4) * 3);
    const std::uint64_t headSize = escapedSize(w.range(0, head));
    // The tail gets what the head really left over, not a fixed quarter, so room lost to a wide
    // escape or a character start at the head's end is used here.
    const std::uint64_t room = r > headSize ? r - headSize : 0;
    std::uint64_t start = n;
    std::uint64_t used = 0;
    // The tail may neither overlap the head nor reach back before its own window; the larger of
    // the two bounds stops the walk.
    const std::uint64_t floor = std::max(head, n - w.tail.size());
    while (start > floor) {
      const std::uint64_t s = support::shortEscapedByteSize(static_cast<unsigned char>(w.at(start - 1)));
      if (used + s > room) break;
      used += s;
      --start;
    }
    while (start < n && isContinuation(w.at(start))) ++start;
    // The start was moved forward over continuation bytes, so the tail begins on a character.
    // Moving it backward could have exceeded the room.
    tail = n - start;
    marker = true;
  }

  StreamPreview p;
  const std::string_view headPart = w.range(0, head);
  const std::string_view tailPart = tail > 0 ? w.range(n - tail, n) : std::string_view{};
  // Only the shown parts decide. Binary bytes that lie in the omitted middle leave the preview as
  // utf-8.
  if (isPlainTextPart(headPart) && isPlainTextPart(tailPart)) {
    p.bytes.append(headPart);
    if (marker) p.bytes.append(kMarker);
    p.bytes.append(tailPart);
    // The marker is not counted: represented is the number of stream bytes shown, and it is
    // compared with n to tell whether something was cut.
    p.represented = head + tail;
    p.truncated = p.represented < n;
    return p;
  }

  // Binary: sized again on raw bytes for base64.
  p.binary = true;
  // The text sizes are of no use now, since base64 spends four characters on three bytes whatever
  // their value.
  head = 0;
  tail = 0;
  marker = false;
  if (w.whole && base64Size(n) <= limit) {
    head = n;
  } else if (limit < kMarkerBase64 + 1) {
    // Whole groups of three only: a limit of 32 gives 24 bytes, which encode to exactly 32
    // characters.
    head = std::min(n, (limit / 4) * 3);
  } else {
    const std::uint64_t r = limit - kMarkerBase64;
    // Counted in base64 groups. With a limit of 1032, r is 1000, or 250 groups; the head takes 187
    // of them, 561 bytes or 748 characters. The tail gets the other 63 groups, 189 bytes or 252
    // characters. With the marker's 32 that makes 1032.
    head = std::min(n, (((r / 4) * 3) / 4) * 3);
    const std::uint64_t used = base64Size(head);
    tail = std::min(n - head, r > used ? ((r - used) / 4) * 3 : 0);
    marker = true;
  }
  // A file preview has only its windows in memory, so neither part may be longer than what was
  // read.
  head = std::min<std::uint64_t>(head, w.head.size());
  tail = std::min<std::uint64_t>(tail, w.tail.size());
  // Head, marker and tail are joined raw and encoded later as one string, so the marker shows up
  // in the decoded bytes. Head and marker are multiples of three, which is why the three encoded
  // sizes simply add up.
  std::string raw(w.range(0, head));
  if (marker) raw.append(kMarker);
  if (tail > 0) raw.append(w.range(n - tail, n));
  p.bytes = std::move(raw);
  p.represented = head + tail;
  p.truncated = p.represented < n;
  return p;
}

// Reads exactly size bytes or fails. End of file before that is an error too, so a file that has
// become shorter does not yield a result padded with zero bytes.
std::expected<std::string, Error> preadAll(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::uint64_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's own offset alone, so the same descriptor can be hashed,
    // previewed and copied in turn without seeking.
    const ssize_t r = ::pread(fd, out.data() + got, static_cast<std::size_t>(size - got),
                              static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(Error::ArtifactReadFailed);
    got += static_cast<std::uint64_t>(r);
  }
  return out;
}

// ---- Stream groups ----

struct StreamFacts {
  StreamPreview preview;
  // Bytes held in the capture, which may be less than the command wrote; complete tells whether
  // the two are the same.
  std::uint64_t captured = 0;
  std::string sha256;  // empty: null
  bool complete = false;
  std::string artifactId;     // empty: null
  std::string storageError;   // empty: none
};

// Writes one stream's fields without surrounding braces or commas; finishDocument supplies those.
// The name goes in unescaped, so it must be a plain word such as stdout. A null counters skips the
// tallies.
void writeStreamFields(std::string& out, std::string_view name, const StreamFacts& f,
                       BashOutputCounters* counters) {
  out += fmt::format("\"{}\":", name);
  if (f.preview.binary) {
    out += '"';
    out += base64(f.preview.bytes);
    out += '"';
  } else {
    // Must stay the short-escape writer: escapedSize sized the preview by that form, and longer
    // escapes would overrun the stream's share.
    support::writeJsonStringShortEscapes(out, f.preview.bytes);
  }
  out += fmt::format(",\"{}_encoding\":\"{}\"", name, f.preview.binary ? "base64" : "utf-8");
  out += fmt::format(",\"{}_captured_bytes\":{}", name, f.captured);
  // The original size is known only for a complete capture. Otherwise the field is null and not
  // the captured count, which could pass for the real total.
  if (f.complete) {
    out += fmt::format(",\"{}_original_bytes\":{}", name, f.captured);
  } else {
    out += fmt::format(",\"{}_original_bytes\":null", name);
  }
  if (f.sha256.empty()) {
    out += fmt::format(",\"{}_sha256\":null", name);
  } else {
    out += fmt::format(",\"{}_sha256\":\"{}\"", name, f.sha256);
  }
  out += fmt::format(",\"{}_capture_complete\":{}", name, f.complete);
  out += fmt::format(",\"{}_truncated\":{}", name, f.preview.truncated);
  // With an artifact the reader also gets a ready call for ReadArtifact, starting at offset 0.
  if (!f.artifactId.empty()) {
    out += fmt::format(",\"{0}_artifact_id\":\"{1}\",\"{0}_recoverable\":true,\"{0}_read\":"
                       "{{\"tool\":\"ReadArtifact\",\"artifact_id\":\"{1}\",\"offset\":0,"
                       "\"limit_max\":32768}}",
                       name, f.artifactId);
  } else {
    // Without an artifact the stream counts as recoverable only when the preview already shows all
    // of a complete capture.
    out += fmt::format(",\"{}_artifact_id\":null,\"{}_recoverable\":{}", name, name,
                       !f.preview.truncated && f.complete);
  }
  if (!f.storageError.empty()) {
    out += fmt::format(",\"{}_storage_error\":\"{}\"", name, f.storageError);
  }
  // The counters are independent sums, so relaxed atomic adds are enough: no other data is
  // published through them.
  if (counters != nullptr) {
    counters->totalBytes.fetch_add(f.captured, std::memory_order_relaxed);
    if (f.preview.truncated) {
      if (!f.artifactId.empty()) {
        counters->preservedStreams.fetch_add(1, std::memory_order_relaxed);
        counters->preservedBytes.fetch_add(f.captured, std::memory_order_relaxed);
      } else {
        // A lost stream was cut in the preview and has no artifact from which to read the rest.
        counters->lostStreams.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

// Attaches a sealed spool as the stream's pending capture; the storage error word otherwise.
void attachStreamCapture(ToolOutcome& outcome, std::string_view name, SealedSpool sealed,
                         bool binary, StreamFacts& f) {
  CaptureSlot slot;
  slot.spool = std::move(sealed);
  slot.name = std::string(name);
  slot.mediaKind = binary ? CaptureMediaKind::OctetStream : CaptureMediaKind::Text;
  slot.captureComplete = f.complete;
  // Copied out before the slot is moved into attachCapture; the spool inside the slot must not be
  // read after that.
  const std::string digest = slot.spool.digest;
  // On failure artifactId stays empty, so the document reports an error word and does not name an
  // artifact that was not attached.
  if (!attachCapture(outcome.captures, std::move(slot))) {
    f.storageError = "artifact_persist_failed";
    return;
  }
  f.artifactId = "sha256:" + digest;
}

// In-memory stream: preview, digest, and a spool of the whole stream when it was cut.
StreamFacts capturedStream(std::string_view name, std::string_view bytes, bool complete,
                           std::uint64_t limit, std::string_view root, ToolOutcome& outcome) {
  StreamFacts f;
  f.captured = bytes.size();
  f.complete = complete;
  // Taken over the whole captured stream, not the preview, so it also names the bytes that the
  // preview leaves out.
  f.sha256 = platform::crypto::toHex(platform::crypto::sha256(bytes));
  f.preview = buildStreamPreview(bytes, limit);
  // A stream shown in full needs no artifact; spools are made only for streams that were cut.
  if (!f.preview.truncated) return f;
  auto spool = spoolCreate(root);
  if (!spool) {
    f.storageError = std::string(storageErrorWord(spool.error()));
    return f;
  }
  if (auto w = spoolWrite(*spool, bytes); !w) {
    // An unfinished spool is discarded on a failed write or seal. The stream keeps its preview and
    // digest, and the storage error tells why there is no artifact.
    spoolDiscard(*spool);
    f.storageError = std::string(storageErrorWord(w.error()));
    return f;
  }
  auto sealed = spoolSeal(*spool);
  if (!sealed) {
    spoolDiscard(*spool);
    f.storageError = std::string(storageErrorWord(sealed.error()));
    return f;
  }
  attachStreamCapture(outcome, name, std::move(*sealed), f.preview.binary, f);
  return f;
}

// Opens a capture file read-only, refusing a symbolic link; checks it is one regular file.
std::expected<support::UniqueFd, Error> openCapture(const std::string& path, struct stat& st) {
  if (path.size() > support::kMaxCountedPathBytes) return std::unexpected(Error::PathTooLong);
  support::UniqueFd fd(support::openPosix(path.c_str(), support::OpenFlags{.noFollow = true}));
  if (!fd.valid()) return std::unexpected(Error::ArtifactSourceOpenFailed);
  // The checks run on the open descriptor, not on the path, so they hold for the very file that is
  // read afterwards.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::ArtifactStatFailed);
  // A link count other than one is refused: the file has a second name elsewhere, or it has
  // already been unlinked.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(Error::ArtifactUnsafeFile);
  return fd;
}

// The facts of a capture that cannot be trusted whole: its size and preview, no digest.
StreamFacts capturedFileFacts(const support::UniqueFd& fd, const struct stat& st, std::uint64_t limit) {
  StreamFacts f;
  f.captured = static_cast<std::uint64_t>(st.st_size);
  // A preview that cannot be read stays empty. The line below then marks the stream truncated if
  // the file holds at least one byte.
  if (auto p = buildFilePreview(fd.get(), f.captured, limit)) f.preview = std::move(*p);
  f.preview.truncated = f.preview.represented < f.captured;
  return f;
}

std::expected<std::uint64_t, Error> captureFileSize(const std::string& path) {
  struct stat st {};
  auto fd = openCapture(path, st);
  if (!fd) return std::unexpected(fd.error());
  return static_cast<std::uint64_t>(st.st_size);
}

// Returns at most max bytes from the start. A file that cannot be opened gives an empty string,
// and a read error gives what was read up to then, so callers cannot tell these from short output.
std::string readCaptureFile(const std::string& path, std::uint64_t max) {
  struct stat st {};
  auto fd = openCapture(path, st);
  if (!fd) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (out.size() < max) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), max - out.size()));
    const ssize_t r = ::read(fd->get(), buf.data(), want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(r));
  }
  return out;
}

// Reads in chunks of 64 KiB up to the end of file, so the memory used does not grow with the
// capture.
std::expected<std::string, Error> hashFile(int fd) {
  platform::crypto::Sha256 hasher;
  std::string buf(kCopyChunk, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(Error::ArtifactReadFailed);
    if (r == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(r)));
    offset += static_cast<std::uint64_t>(r);
  }
  return platform::crypto::toHex(hasher.digest());
}

// Copies the open capture file into a new spool and checks the copy has the digest taken
// before, so a file that changed meanwhile is never published under the wrong id.
std::expected<SealedSpool, Error> spoolCaptureFile(int fd, std::string_view root,
                                                   const std::string& digest) {
  auto spool = spoolCreate(root);
  if (!spool) return std::unexpected(spool.error());
  std::string buf(kCopyChunk, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      spoolDiscard(*spool);
      return std::unexpected(Error::ArtifactReadFailed);
    }
    // End of file ends the copy, not a size taken earlier; the digest comparison below settles
    // whether this was the same content.
    if (r == 0) break;
    if (auto w = spoolWrite(*spool, std::string_view(buf.data(), static_cast<std::size_t>(r))); !w) {
      spoolDiscard(*spool);
      return std::unexpected(w.error());
    }
    offset += static_cast<std::uint64_t>(r);
  }
  auto sealed = spoolSeal(*spool);
  if (!sealed) {
    spoolDiscard(*spool);
    return std::unexpected(sealed.error());
  }
  // The spool's digest is the artifact id, and the document prints the earlier digest as the
  // stream's sha256. Without this test the two could differ for one stream.
  if (sealed->digest != digest) return std::unexpected(Error::ArtifactSourceChanged);
  return sealed;
}

// Whether the capture file's file system has no block (or no inode) left that this process
// could take. The child's writes into a full file system fail without the engine seeing it,
// so a capture read back then may be cut anywhere, down to nothing.
bool captureFileSystemFull(int fd) noexcept {
  struct statvfs fs {};
  // If the file system cannot be asked, it counts as not full and the normal path goes on.
  if (::fstatvfs(fd, &fs) != 0) return false;
  // Root may use the blocks kept back from other users.
  const std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const std::uint64_t inodes = ::geteuid() == 0 ? fs.f_ffree : fs.f_favail;
  // Some file systems report zero inodes in total because they have no fixed number. A free count
  // of zero means nothing there, so inodes are tested only when a total is given.
  return blocks == 0 || (fs.f_files != 0 && inodes == 0);
}

// Builds the facts of one capture file and does not fail as a whole: each problem ends in facts
// with a storage error, so the document still has both field groups and the exit code.
StreamFacts captureFileStream(std::string_view name, const std::string& path,
                              std::uint64_t limit, std::string_view root, ToolOutcome& outcome) {
  StreamFacts f;
  struct stat st {};
  auto fd = openCapture(path, st);
  // Tested before hashing, because a digest would present a possibly cut file as the command's
  // full output.
  if (fd && captureFileSystemFull(fd->get())) {
    // What the child wrote may be cut: the capture is not complete, and the answer says why.
    f = capturedFileFacts(*fd, st, limit);
    f.complete = false;
    f.storageError = std::string(kCaptureFileSystemFull);
    return f;
  }
  std::expected<std::string, Error> digest = std::unexpected(Error::ArtifactSourceOpenFailed);
  // The size is tested first so that a huge capture is not read from end to end only to be
  // refused.
  if (fd && static_cast<std::uint64_t>(st.st_size) > kMaxCaptureFileBytes) {
    digest = std::unexpected(Error::ArtifactTooLarge);
  } else if (fd) {
    digest = hashFile(fd->get());
  } else {
    digest = std::unexpected(fd.error());
  }
  if (!fd || !digest) {
    // Still a group: from whatever can be seen of the file, without a digest.
    f.storageError = std::string(storageErrorWord(digest.error()));
    f.complete = false;
    if (fd) {
      // The file was opened but is too large or could not be hashed. Size and preview are still
      // useful, and without a digest the sha256 field is null.
      f.captured = static_cast<std::uint64_t>(st.st_size);
      auto p = buildFilePreview(fd->get(), f.captured, limit);
      if (p) f.preview = std::move(*p);
    }
    f.preview.truncated = f.preview.represented < f.captured;
    return f;
  }
  f.captured = static_cast<std::uint64_t>(st.st_size);
  f.sha256 = *digest;
  // Reached only after the file was opened, its file system had room and the hash ran to the end.
  f.complete = true;
  auto preview = buildFilePreview(fd->get(), f.captured, limit);
  if (!preview) {
    f.storageError = std::string(storageErrorWord(preview.error()));
    // The capture stays complete with its digest though nothing can be shown; an empty file still
    // counts as not truncated.
    f.preview.truncated = f.captured > 0;
    return f;
  }
  f.preview = std::move(*preview);
  if (!f.preview.truncated) return f;
  auto sealed = spoolCaptureFile(fd->get(), root, f.sha256);
  if (!sealed) {
    f.storageError = std::string(storageErrorWord(sealed.error()));
    return f;
  }
  attachStreamCapture(outcome, name, std::move(*sealed), f.preview.binary, f);
  return f;
}

// Takes the streams in the order stdout, stderr and closes the object with the exit code. Each
// call adds both streams to the counters, so it should run once per command.
std::string finishDocument(const StreamFacts& out, const StreamFacts& err, std::int32_t exitCode,
                           BashOutputCounters* counters) {
  std::string doc = fmt::format("{{\"schema_version\":\"{}\",", kBashResultSchema);
  writeStreamFields(doc, "stdout", out, counters);
  doc += ',';
  writeStreamFields(doc, "stderr", err, counters);
  doc += fmt::format(",\"exit_code\":{}}}", exitCode);
  return doc;
}

// A budget of 2048 or less gives 0 instead of wrapping around to a huge number. A budget of 30000
// leaves 27952 for the two previews.
std::uint64_t usableBudget(std::size_t resultBudget) noexcept {
  return resultBudget > kResultReserve ? resultBudget - kResultReserve : 0;
}

// The size estimate the budget split works from: exact for a file that fits, else twice it.
std::uint64_t estimateFileEncoding(const std::string& path, std::uint64_t budget) {
  auto size = captureFileSize(path);
  // A file that cannot be opened asks for no share, which leaves the budget to the other stream.
  if (!size) return 0;
  // The file is over the budget whatever its encoding, so it is not read. Doubling keeps the
  // estimate above the budget, and splitBudget treats the stream as one that has to be cut.
  if (*size > budget) return 2 * *size;
  return jsonEncodedSize(readCaptureFile(path, *size));
}

// Works on a copy of the job record, without the table lock. It must run before
// releaseJobCaptures, since both capture files are read here, first for the split and then for the
// previews.
std::string finalJobResult(const JobRecord& job, const ForegroundOptions& options,
                           ToolOutcome& outcome) {
  const std::uint64_t budget = usableBudget(options.resultBudget);
  const BudgetSplit split = splitBudget(estimateFileEncoding(job.stdoutPath, budget),
                                        estimateFileEncoding(job.stderrPath, budget), budget);
  const StreamFacts out =
      captureFileStream("stdout", job.stdoutPath, split.stdoutShare, options.stateRoot, outcome);
  const StreamFacts err =
      captureFileStream("stderr", job.stderrPath, split.stderrShare, options.stateRoot, outcome);
  return finishDocument(out, err, job.exitCodePresent ? job.exitCode : 0, options.counters);
}

// Keeps a running job and returns what it has written so far. The lock is held only for the two
// record updates and not during the file reads, so other users of the table do not wait for the
// disk.
std::string moveToBackground(JobTable& table, const JobRecord& job) {
  {
    std::lock_guard lock(table.mutex());
    if (JobRecord* r = table.findJob(job.id)) {
      // Set before the files are read: from now on the job's exit is to be announced, and its
      // capture files must outlive it for later reads.
      r->notifyOnExit = true;
      r->deleteCapturesWhenDone = false;
    }
  }
  const PartialOutput out = partialOutput(readCaptureFile(job.stdoutPath, kCaptureReadCap));
  const PartialOutput err = partialOutput(readCaptureFile(job.stderrPath, kCaptureReadCap));
  {
    std::lock_guard lock(table.mutex());
    // The record is looked up again because the lock was released in between; a pointer from the
    // first block may no longer be good.
    if (JobRecord* r = table.findJob(job.id)) {
      // The cursors move past the bytes shown and no further, so output cut from the partial text
      // does not count as read.
      r->stdoutCursor = out.shown;
      r->stderrCursor = err.shown;
    }
  }
  std::string doc = fmt::format("{{\"auto_backgrounded\":true,\"job_id\":\"{}\",\"partial_stdout\":", job.id);
  support::appendJsonString(doc, out.text);
  doc += ",\"partial_stderr\":";
  support::appendJsonString(doc, err.text);
  doc += ",\"note\":";
  support::appendJsonString(doc, kMovedNote);
  doc += '}';
  return doc;
}

bool aborted(const support::AbortFlag* flag) noexcept { return support::abortRequested(flag); }

// ---- In-memory mode ----

struct MemoryRun {
  std::string out;
  std::string err;
  std::int32_t exitCode = 0;
  bool complete = false;
};

// Reads from offset 0 by position: the child wrote through the same open file, so the shared file
// offset stands at the end of its output and a plain read would find nothing.
std::string readMemoryFile(int fd, std::uint64_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const std::uint64_t size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), max);
  auto bytes = preadAll(fd, 0, size);
  return bytes ? std::move(*bytes) : std::string();
}

// A failed fstat counts as size 0, so it does not set off the size cap.
std::uint64_t fdSize(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Runs the shell with both streams in anonymous memory files (nothing on disk, no pipes to
// drain), waiting on its pidfd and the abort wake, and looking every 100 ms at the time-out and
// the 16 MiB cap. The group reaper watches the shell's group while the command runs.
std::expected<MemoryRun, Error> runInMemory(std::string_view command, std::uint64_t timeoutMs,
                                            const support::AbortFlag* abortFlag,
                                            std::string_view cwd) {
  support::AbortWakeWatch abortWatch;
  // Close-on-exec keeps these descriptors out of unrelated programs the engine starts; the shell
  // gets them as its stdout and stderr through the spawn call.
  support::UniqueFd out(::memfd_create("bash-stdout", MFD_CLOEXEC));
  support::UniqueFd err(::memfd_create("bash-stderr", MFD_CLOEXEC));
  if (!out.valid() || !err.valid()) return std::unexpected(Error::PipeFailed);
  const ShellChoice& shell = chooseShell();
  const std::vector<std::string> argv = shellArgv(shell, shellCommandLine(shell, command));
  // The shell inherits the engine's environment minus the one variable that holds a credential, so
  // a command cannot print it.
  const support::ChildEnvironment env =
      support::ChildEnvironment::inheritedWithout({kHiddenCredentialVariable});
  // The shell tells the reaper of its group before it runs the command (see group_reaper.h),
  // so an engine killed while the command runs takes the command with it.
  support::GroupAnnouncement announce{.fd = groupReaperAnnounceFd()};
  auto child =
      support::spawnCapturedChild(argv, out.get(), err.get(), cwd, env.pointers(), &announce);
  if (!child) return std::unexpected(child.error());
  shellStarted(child->pid());
  // A shell that could not write to the reaper's pipe: the group is handed over from here,
  // which logs why when that fails too.
  if (!announce.sent) (void)watchProcessGroup(child->pid());
  // A run cut short (abort, time-out) kills the group before the reaper lets go of it, and the
  // reaper lets go before the shell is reaped (by ~ChildProcess), after which its id may be
  // reused: at no moment does the command run in a group the reaper does not know.
  struct GroupRelease {
    // The guard is declared after child and so is destroyed before it, which gives the order the
    // comment above requires.
    support::ChildProcess& shell;
    ~GroupRelease() {
      // After the normal path has waited for the shell, nothing is left to do. The early returns
      // for an abort, a time-out or a failed wait can arrive here with the shell still running.
      if (!shell.running()) return;
      shell.killGroup();
      forgetProcessGroup(shell.pid());
    }
  } release{*child};
  const std::uint64_t start = support::nowMonotonicMs();
  MemoryRun run;
  bool capped = false;
  for (;;) {
    // The flag decides, not the wake descriptor: a wake merely ends the poll early, and the next
    // round finds the flag here.
    if (aborted(abortFlag)) return std::unexpected(Error::Aborted);  // the release kills the group
    // The 100 ms round stays for the size cap; an abort wakes the wait at once.
    pollfd p[2] = {{child->pidfd(), POLLIN, 0}, {abortWatch.fd(), POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(kForegroundPollMs));
    // The exit is looked at before the time-out, so a command that ends just as its time runs out
    // still returns its result.
    if (r > 0 && (p[0].revents & POLLIN) != 0) break;
    if (r > 0 && (p[1].revents & POLLIN) != 0) abortWatch.drain();
    if (support::nowMonotonicMs() - start >= timeoutMs) return std::unexpected(Error::Timeout);
    // Memory files hold the output in RAM, so a command that prints without end has to be stopped
    // from here.
    if (fdSize(out.get()) > kCaptureReadCap || fdSize(err.get()) > kCaptureReadCap) {
      capped = true;
      child->killGroup();
      break;
    }
  }
  // The shell has ended (or its group was killed): the reaper lets go of the group before the
  // shell is reaped.
  forgetProcessGroup(child->pid());
  // Reaps the shell. A capped run reports -9 below whatever code comes back, because it was ended
  // by the group kill.
  auto code = child->wait();
  if (!code) return std::unexpected(Error::SpawnFailed);
  // ChildProcess reports a signal as 128 + signo; the tool reports -signo.
  run.exitCode = capped ? -9 : (*code > 128 ? -static_cast<std::int32_t>(*code - 128)
                                            : static_cast<std::int32_t>(*code));
  run.out = readMemoryFile(out.get(), kCaptureReadCap);
  run.err = readMemoryFile(err.get(), kCaptureReadCap);
  // Incomplete streams get a null original size, since a capped command might have written more.
  run.complete = !capped;
  return run;
}

// The split uses exact encoded sizes here, as both streams are already in memory. No store root is
// handed on for the spools in this mode.
std::string inMemoryResult(const MemoryRun& run, std::size_t resultBudget, ToolOutcome& outcome,
                           BashOutputCounters* counters) {
  const std::uint64_t budget = usableBudget(resultBudget);
  const BudgetSplit split = splitBudget(jsonEncodedSize(run.out), jsonEncodedSize(run.err), budget);
  const StreamFacts out = capturedStream("stdout", run.out, run.complete, split.stdoutShare, {}, outcome);
  const StreamFacts err = capturedStream("stderr", run.err, run.complete, split.stderrShare, {}, outcome);
  return finishDocument(out, err, run.exitCode, counters);
}

}  // namespace

// ---- Result pieces ----

std::uint64_t jsonEncodedSize(std::string_view bytes) noexcept {
  // The whole stream is judged, while a preview judges only the parts it shows. This is therefore
  // a size for the budget split and not a promise about the final encoding.
  if (isPlainTextPart(bytes)) return escapedSize(bytes);
  return base64Size(bytes.size());
}

StreamPreview buildStreamPreview(std::string_view bytes, std::uint64_t limit) {
  // Both windows are the same bytes, so head and tail can meet at any point without a gap.
  return previewFromWindows(Windows{bytes, bytes, bytes.size(), true}, limit);
}

std::expected<StreamPreview, Error> buildFilePreview(int fd, std::uint64_t size,
                                                     std::uint64_t limit) {
  // Nothing may be shown, so the file is not read; an empty file is still not truncated.
  if (limit == 0) {
    StreamPreview p;
    p.truncated = size > 0;
    return p;
  }
  // A few bytes beyond the nominal 3/4 and 1/4 windows cover the moves to character starts.
  const std::uint64_t headWindow = (3 * limit) / 4 + 8;
  // With a limit of 1000 the windows are 758 and 266 bytes. A file of up to 1024 bytes is read
  // whole, and a much larger one costs just those two reads.
  const std::uint64_t tailWindow = limit - (3 * limit) / 4 + 16;
  if (size <= limit || headWindow + tailWindow >= size) {
    auto all = preadAll(fd, 0, size);
    if (!all) return std::unexpected(all.error());
    // A file no larger than the limit may fit, but escapes or base64 can still push it over, so
    // the full preview logic decides.
    if (size <= limit) return buildStreamPreview(*all, limit);
    // Larger than the limit, and each byte needs at least one encoded byte. It cannot fit uncut,
    // so the whole-stream test is switched off.
    return previewFromWindows(Windows{*all, *all, size, false}, limit);
  }
  auto head = preadAll(fd, 0, headWindow);
  if (!head) return std::unexpected(head.error());
  // The subtraction cannot wrap: the branch above has taken the files that are no larger than the
  // two windows together.
  auto tail = preadAll(fd, size - tailWindow, tailWindow);
  if (!tail) return std::unexpected(tail.error());
  return previewFromWindows(Windows{*head, *tail, size, false}, limit);
}

PartialOutput partialOutput(std::string_view bytes) {
  // Short output is returned as it is, and shown covers all of it.
  if (bytes.size() <= kPartialLimit) return {std::string(bytes), bytes.size()};
  std::size_t cut = kPartialLimit;
  while (cut > 0 && isContinuation(bytes[cut])) --cut;
  const std::size_t lf = bytes.substr(0, cut).rfind('\n');
  // If the last line feed before the cut is at offset 29990, the cut moves to 29991 and the text
  // ends with a full line. If it is at offset 200, the cut stays near 30000 and splits the line.
  if (lf != std::string_view::npos && lf + 1 >= kPartialLineFloor) cut = lf + 1;
  const std::string_view rest = bytes.substr(cut);
  std::size_t lines = 0;
  for (const char c : rest) lines += c == '\n' ? 1 : 0;
  // A last line without a line feed counts as well: a rest of "a\nb" is two lines.
  if (!rest.empty() && rest.back() != '\n') ++lines;
  PartialOutput p;
  p.text = fmt::format("{}\n... [{} lines truncated] ...\n", bytes.substr(0, cut), lines);
  // The offset in the stream where the shown part ends. The notice is not part of it, so the value
  // can serve as a read cursor.
  p.shown = cut;
  return p;
}

// With a budget of 1000, needs of 300 and 400 are both met. Needs of 300 and 5000 give 300 and
// 700, the small stream leaving its unused part to the large one. Needs of 800 and 900 give 500
// each.
BudgetSplit splitBudget(std::uint64_t s, std::uint64_t e, std::uint64_t b) noexcept {
  if (s + e <= b) return {s, e};
  const std::uint64_t h = b / 2;
  if (s <= h) return {s, b - s};
  if (e <= h) return {b - e, e};
  // The second share is the rest and not another half, so an odd budget is used up: 1001 gives 500
  // and 501.
  return {h, b - h};
}

// A missing value or one that is not an unsigned decimal falls back to the default, and a larger
// one is lowered to the maximum. A bad time-out thus does not fail the call.
std::uint64_t bashTimeoutMs(std::optional<std::string_view> raw) noexcept {
  if (!raw) return kDefaultBashTimeoutMs;
  auto value = support::parseUnsignedDecimal(*raw);
  if (!value) return kDefaultBashTimeoutMs;
  return std::min(*value, kMaxBashTimeoutMs);
}

// ---- Foreground ----

std::expected<std::string, Error> runShellForeground(JobTable& table,
                                                     const ForegroundOptions& options,
                                                     ToolOutcome& outcome) {
  // Made before the job starts and before the first look at the flag, so that an abort raised
  // at any point after that leaves the watch readable.
  support::AbortWakeWatch abortWatch;
  // The captures belong to this call for now. moveToBackground reverses both flags if the job
  // outlives it.
  auto job = spawnShellJob(table, {.command = options.command,
                                   .cwd = options.cwd,
                                   .deleteCapturesWhenDone = true,
                                   .ownerKey = options.ownerKey,
                                   .notifyOnExit = false});
  if (!job) return std::unexpected(job.error());
  // The loop finds the record by id in each round and keeps no pointer to it, as the lock is
  // released between rounds.
  const std::string id = job->id;
  const std::uint64_t start = support::nowMonotonicMs();
  // A copy of the job's pidfd, readable once the shell has ended (the table closes its own
  // when it reaps the shell).
  support::UniqueFd exitWatch;
  {
    std::lock_guard lock(table.mutex());
    if (const JobRecord* r = table.findJob(id)) {
      // The index comes from the record's place in the job array, so it means something only while
      // the lock is held.
      const int pidfd = table.pidfdLocked(static_cast<std::size_t>(r - table.jobsLocked().data()));
      // The copy stays open when the table closes its own descriptor. If there is none, exitWatch
      // stays invalid, poll skips the negative number, and the loop notices the exit on its
      // regular rounds.
      if (pidfd >= 0) exitWatch.reset(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    }
  }
  for (;;) {
    // Tested first in each round, so an abort wins over a result that became ready during the same
    // wait.
    if (aborted(options.abortFlag)) {
      (void)killJob(table, id);
      releaseJobCaptures(table, id);
      return std::unexpected(Error::Aborted);
    }
    JobRecord copy;
    {
      std::lock_guard lock(table.mutex());
      // Called with the lock held, so that the record copied just below already shows an exit that
      // happened during the wait.
      reapBackgroundJobs(table);
      const JobRecord* r = table.findJob(id);
      if (r == nullptr) return std::unexpected(Error::JobNotFound);
      copy = *r;
    }
    if (copy.status != JobStatus::Running) {
      // The result is built before the captures are released, because it is read from those files.
      std::string result = finalJobResult(copy, options, outcome);
      releaseJobCaptures(table, id);
      return result;
    }
    const std::uint64_t elapsed = support::nowMonotonicMs() - start;
    // Comes after the test for a finished job and before the move to the background: a command
    // whose time-out is not longer than the background threshold is ended, not moved.
    if (elapsed >= options.timeoutMs) {
      (void)killJob(table, id);
      releaseJobCaptures(table, id);
      return std::unexpected(Error::Timeout);
    }
    if (options.autoBackgroundAllowed && elapsed >= kAutoBackgroundMs) {
      // The one way out of the loop that leaves the job running; its captures are not released,
      // since later reads need them.
      return moveToBackground(table, copy);
    }
    // Sleep until the shell ends, an abort is woken, or the time-out or the move to the
    // background is due; at most one round, so that an abort flag raised without a wake is
    // still seen within it.
    std::uint64_t wait = std::min(options.timeoutMs - elapsed, kForegroundPollMs);
    // Neither subtraction can wrap, because the rounds in which elapsed had reached a threshold
    // have returned above.
    if (options.autoBackgroundAllowed) wait = std::min(wait, kAutoBackgroundMs - elapsed);
    pollfd fds[2] = {{exitWatch.get(), POLLIN, 0}, {abortWatch.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(wait));
    // Draining resets the watch, or the next poll would return at once. The abort itself is
    // handled at the top of the loop.
    if (r > 0 && (fds[1].revents & POLLIN) != 0) abortWatch.drain();
  }
}

// ---- Spawn failure texts ----

Error describeSpawnFailure(std::string* detail, Error error, std::string_view cwd) {
  // Other errors, such as a time-out or an abort, pass through unchanged, so the handler can send
  // each failure through here.
  if (error != Error::ChildChdirFailed && error != Error::ChildExecFailed) return error;
  const std::optional<support::SpawnCause> cause = support::takeLastSpawnCause();
  const std::string causeText =
      cause ? fmt::format("errno {} ({})", support::errnoName(cause->errnoValue), cause->errnoValue)
            : std::string("cause not reported");
  // An empty working directory is shown as "." so that the message does not name an empty path.
  const std::string_view shownCwd = cwd.empty() ? std::string_view(".") : cwd;
  if (error == Error::ChildExecFailed) {
    if (detail != nullptr) {
      *detail = fmt::format(
          "the {} shell could not be started ({}); the command never ran. This is a host "
          "problem, not a problem with the command: a different command will fail the same way "
          "until the shell is available again.",
          shellKindWord(chooseShell().kind), causeText);
    }
    return Error::ChildExecFailed;
  }
  if (detail != nullptr) {
    std::string text = fmt::format(
        "working directory '{}' is unavailable: the shell could not enter it ({}", shownCwd,
        causeText);
    // ENOENT and ENOTDIR mean that the path no longer leads to a directory. Other causes, such as
    // EACCES, get the text that points to access instead.
    const bool gone = cause && (cause->errnoValue == ENOENT || cause->errnoValue == ENOTDIR);
    if (!gone) {
      text += "). Every Bash call runs in the session working directory, so another command will "
              "fail the same way until it can be entered again — check that the path is a "
              "directory this user may search.";
    } else {
      std::string current(4096, '\0');
      // On Linux getcwd follows a renamed directory and reports its new name, but fails once the
      // directory has been removed. It can therefore supply the new path after a rename.
      const bool known = ::getcwd(current.data(), current.size()) != nullptr;
      if (known) current.resize(std::char_traits<char>::length(current.c_str()));
      // With no current directory, or one equal to the missing path, there is no other place to
      // suggest, so the advice is to restart elsewhere or restore the path.
      if (!known || current.empty() || current == cwd) {
        text += "). It was renamed or removed after this session started. Every Bash call runs "
                "in the session working directory, so another command will fail the same way "
                "until the path exists again. Restart quarniks from an existing directory, or "
                "restore the original path.";
      } else {
        text += fmt::format(
            "). It was renamed or removed after this session started. This process's current "
            "directory is '{}'; if that is the same directory under a new name, restart quarniks "
            "from there. Every Bash call runs in the session working directory, so another "
            "command will fail the same way until the path exists again.",
            current);
      }
    }
    *detail = std::move(text);
  }
  // The error changes from the failed chdir to the directory being unavailable, whether or not the
  // caller asked for a detail text.
  return Error::WorkingDirectoryUnavailable;
}

// ---- Handler ----

std::expected<ToolOutcome, Error> bashTool(ToolContext& context, std::string_view input) {
  return runBashTool(context, input, nullptr);
}

std::expected<ToolOutcome, Error> runBashTool(ToolContext& context, std::string_view input,
                                              BashOutputCounters* counters) {
  try {
    // The command is read from the same decode the permission rules judged (the executor's,
    // or one made here for a direct call), never by a second, more lenient scan of the text.
    std::optional<ToolInput> ownDecode;
    const ToolInput* decodedInput = context.toolInput;
    // A decode handed in by the caller is used only if it was made from exactly this input.
    // Otherwise a new one is made, and ownDecode keeps it alive for the pointer.
    if (decodedInput == nullptr || decodedInput->text() != input) {
      decodedInput = &ownDecode.emplace(input);
    }
    // Three cases are told apart: the member cannot be read as a string, it is absent, or it is
    // present but empty. Each gives its own error.
    const auto member = decodedInput->stringMember("command");
    if (!member) return std::unexpected(member.error());
    if (!*member) return std::unexpected(Error::MissingCommand);
    if ((*member)->empty()) return std::unexpected(Error::EmptyCommand);
    std::string command(**member);

    // Screens the command as it was given, before the sandbox wrapping may replace it.
    if (auto screened = screenShellCommand(command); !screened) {
      return std::unexpected(screened.error());
    }
    const auto flag = [&](std::string_view key) {
      const auto v = providers::findJsonField(input, key);
      return v && *v == "true";
    };
    const bool background = flag("run_in_background");
    const bool synchronous = context.projectRulesInForce();
    // A background job would return before its result is known, which the project rules do not
    // allow. The request is refused openly and not quietly run in the foreground.
    if (synchronous && background) {
      return std::unexpected(Error::ProjectRulesRequireSynchronousExecution);
    }

    SandboxWrap wrap;
    if (context.sandboxSettings != nullptr && context.sandboxSettings->enabled) {
      // Leaving the sandbox takes both the setting that permits it and the flag in the call; the
      // flag alone has no effect.
      const bool optOut = context.sandboxSettings->allowOptOut && flag("dangerouslyDisableSandbox");
      auto wrapped = sandboxWrapCommand(command, *context.sandboxSettings, context.workspaceRoot,
                                        optOut);
      if (!wrapped) {
        const Error e = wrapped.error();
        // Other causes are folded into SandboxUnavailable, so the real error name is kept in the
        // detail text. The command does not run unwrapped when wrapping fails.
        if (e != Error::OutOfMemory && e != Error::SandboxUnavailable && context.errorDetail) {
          *context.errorDetail = fmt::format(
              "the sandbox profile for this command could not be prepared ({}); the command did "
              "not run. Retrying will fail the same way until the sandbox can write its profile "
              "to TMPDIR.",
              errorName(e));
          return std::unexpected(Error::SandboxUnavailable);
        }
        return std::unexpected(e == Error::OutOfMemory ? e : Error::SandboxUnavailable);
      }
      wrap = std::move(*wrapped);
      // The wrap may come back without a new command, in which case the original one runs.
      if (wrap.command) command = *wrap.command;
    }
    // Covers every return from here on, spawn failures included. It refers to wrap.profile, so
    // wrap must be declared before it.
    struct ProfileGuard {
      SandboxProfileFile& file;
      ~ProfileGuard() { deleteFileQuiet(file); }
    } profileGuard{wrap.profile};

    const std::string_view cwd = context.workingDirectory;
    ToolOutcome outcome;
    // Without a job table there is nowhere to keep a background job, so the request falls through
    // to the foreground paths.
    if (background && context.jobTable != nullptr) {
      auto job = spawnShellJob(*context.jobTable, {.command = command,
                                                   .cwd = cwd,
                                                   .deleteCapturesWhenDone = false,
                                                   .ownerKey = context.ownerKey,
                                                   .notifyOnExit = true,
                                                   .callId = context.callId});
      if (!job) return std::unexpected(describeSpawnFailure(context.errorDetail, job.error(), cwd));
      wrap.profile.kept = true;  // the job still uses it
      outcome.outputText = fmt::format("{{\"job_id\":\"{}\",\"status\":\"started\"}}", job->id);
      return outcome;
    }

    ForegroundOptions options;
    options.command = command;
    options.timeoutMs = bashTimeoutMs(providers::findJsonField(input, "timeout"));
    options.abortFlag = context.abortFlag;
    options.cwd = cwd;
    options.stateRoot = context.artifactStoreRoot;
    options.resultBudget = context.resultBudgetBytes;
    options.counters = counters;
    options.ownerKey = context.ownerKey;

    // A starting value only; each of the three branches below assigns the real result or returns.
    std::expected<std::string, Error> text = std::unexpected(Error::Unexpected);
    if (context.jobTable != nullptr) {
      // Under project rules the command must finish within this call, so the automatic move is
      // switched off as well.
      options.autoBackgroundAllowed = !synchronous;
      text = runShellForeground(*context.jobTable, options, outcome);
    } else if (!context.artifactStoreRoot.empty()) {
      // A table for this one call gives the same file captures and artifacts as a lasting one.
      auto table = JobTable::create();
      if (!table) return std::unexpected(table.error());
      // The table is torn down before the call returns, so a job moved to the background would
      // have nothing to live in.
      options.autoBackgroundAllowed = false;
      text = runShellForeground(**table, options, outcome);
      teardownJobTable(**table);
    } else {
      // Neither a job table nor an artifact store is at hand, so the output is kept in memory.
      auto run = runInMemory(command, options.timeoutMs, options.abortFlag, cwd);
      if (run) {
        text = inMemoryResult(*run, options.resultBudget, outcome, counters);
      } else {
        text = std::unexpected(run.error());
      }
    }
    if (!text) {
      // A failed call returns no outcome, so spools already attached for one of the streams are
      // given back here.
      releaseCaptureSpools(outcome.captures);
      return std::unexpected(describeSpawnFailure(context.errorDetail, text.error(), cwd));
    }
    outcome.outputText = std::move(*text);
    return outcome;
  } catch (const std::bad_alloc&) {
    // Strings and buffers are allocated throughout, so running out of memory is caught once here
    // and returned as an ordinary error.
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---- Description ----

std::string describeBashTool(const BashDescriptionContext& context) {
  // The text repeats the default time-out in digits and the words of kMarker. Neither follows the
  // constants, so a change there has to be made here too.
  std::string text =
      "Runs a bash command (Linux, /bin/bash -c) with an optional timeout, in the session's "
      "working directory, ensuring proper handling and security measures.\n\n"
      "Usage:\n"
      "- The command argument is required and is written in bash syntax.\n"
      "- The timeout is optional, in milliseconds; without it a command is ended after 120000 ms "
      "(2 minutes).\n"
      "- Write a clear, concise description of what the command does in 5-10 words.\n"
      "- Set run_in_background to run the command in the background. Its exit is announced with "
      "a <task-notification> message at the next turn; read its output with BashOutput. Do not "
      "append \"&\" to the command yourself.\n"
      "- Search and read files with the Grep, Glob, Read and LS tools rather than with the shell; "
      "if you must search from the shell, use ripgrep (rg) rather than grep.\n"
      "- Chain commands with \";\" or \"&&\", never with newlines.\n"
      "- Examples: list hidden files with `ls -la`; search by name recursively with "
      "`find . -name '*.cpp'`; set an environment variable for one command with "
      "`FOO=bar make`.\n"
      "- Safety: quote paths that contain blanks; before a recursive delete or move, check that "
      "absolute targets stay inside the workspace; start long-lived helpers in the background.\n"
      "- The output is a JSON envelope with one field group per channel (stdout, stderr). A "
      "channel over the budget becomes a head/tail preview marked \"...[middle omitted]...\" "
      "with <channel>_truncated set to true. Read truncated output instead of running the "
      "command again: <channel>_artifact_id feeds ReadArtifact for any byte range and Grep for "
      "searching the whole capture.";
  // These two agent types get the read-only note at the end in place of the git section, even when
  // the context asks for that section.
  const bool readOnlyAgent = context.agentType == "Explore" || context.agentType == "Plan";
  if (context.includeGitSection && !readOnlyAgent) {
    text +=
        "\n\n# Committing changes with git\n"
        "- Run git status, git diff and git log in parallel to see what changed and how commits "
        "are written here.\n"
        "- Stage the relevant files and commit with a message that says why; add no co-author or "
        "tool attribution unless asked.\n"
        "- Never use destructive flags: never force-push, never run \"git reset --hard\", never "
        "amend published commits, never skip hooks with \"--no-verify\".\n\n"
        "# Creating pull requests\n"
        "- Use gh. Inspect the base branch and the commits since it in parallel.\n"
        "- Push with -u, then create the PR with a summary and a test plan.\n"
        "- Never force-push shared branches or close others' PRs without confirmation.";
  }
  if (readOnlyAgent) {
    text +=
        "\n\nNOTE: You are a read-only agent. Use Bash ONLY for read-only operations (ls, git "
        "status, git log, git diff, find, cat, head, tail). NEVER run state-changing commands "
        "(mkdir, touch, rm, cp, mv, git add, git commit, npm/pip install) or use redirection (>, "
        ">>) / heredocs to write files.";
  }
  return text;
}

}  // namespace engine::tools
