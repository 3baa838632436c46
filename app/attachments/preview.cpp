/*
 * Turns a recorded file reference into a bounded, redacted text preview in JSON. The path is first
 * made relative to its root and opened beneath it, by openat2 or by a walk over its components.
 * The content is read between two stats, accepted only if the file stayed the same, and then cut
 * at byte and line limits on character boundaries. Redaction needs the truncated flag from that
 * read, because a cut can leave the front part of a secret at the end. The functions share no
 * state; buffers holding file bytes are wiped on the paths that give them up.
 */
#include "app/attachments/preview.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "app/attachments/staging.h"
#include "app/base/json_buffer_writer.h"

namespace app::attachments {

namespace {

PlatformError fromErrno(int e) noexcept {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return PlatformError::FileNotFound;
    // openat2 answers EXDEV when a path would leave the root and ELOOP for a magic link; the walk
    // gets ELOOP when O_NOFOLLOW meets a link. All of them count as refused, not as missing.
    case EXDEV:
    case ELOOP:
    case EACCES:
    case EPERM:
      return PlatformError::AccessDenied;
    case ENOMEM:
      return PlatformError::OutOfMemory;
    default:
      return PlatformError::IoFailed;
  }
}

int retryOpenat(int dir, const char* name, int flags) noexcept {
  int fd;
  do fd = ::openat(dir, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// One component at a time, never following a link and never climbing out with "..".
PlatformError walkBeneath(int root, std::string_view relative, int* out) noexcept {
  // dir starts as the caller's root and later holds a descriptor opened here. Only the latter is
  // closed, so root stays open whatever the result.
  int dir = root;
  std::string component;
  std::size_t at = 0;
  PlatformError result = PlatformError::Success;
  while (true) {
    const auto slash = relative.find('/', at);
    const bool last = slash == std::string_view::npos;
    component.assign(relative.substr(at, last ? std::string_view::npos : slash - at));
    at = last ? relative.size() : slash + 1;
    if (component.empty() || component == ".") {
      // Empty and "." components inside the path are skipped, so "a//b" and "a/./b" both mean
      // "a/b". As the last component they open the folder reached so far.
      if (!last) continue;
      component = ".";
    }
    if (component == "..") {
      result = PlatformError::AccessDenied;
      break;
    }
    // Trailing slashes do not count as a further component: in "a/b/" the component "b" is already
    // final.
    const bool final = last || relative.find_first_not_of('/', at) == std::string_view::npos;
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the caller looks at the
    // kind of the file afterwards. The folders on the way need O_DIRECTORY instead.
    const int flags = final ? (O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                            : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int next = retryOpenat(dir, component.c_str(), flags);
    if (next < 0) {
      // errno is saved before fstatat, which may overwrite it.
      const int e = errno;
      // O_NOFOLLOW with O_DIRECTORY reports a link as "not a folder": a link is refused, not missing.
      struct stat st {};
      const bool link = (e == ENOTDIR || e == ELOOP) &&
                        ::fstatat(dir, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      result = link ? PlatformError::AccessDenied : fromErrno(e);
      break;
    }
    if (dir != root) ::close(dir);
    dir = next;
    if (final) {
      *out = dir;
      return PlatformError::Success;
    }
  }
  if (dir != root) ::close(dir);
  return result;
}

// The same file (device and inode), of the same kind and size, with neither its modification
// nor its status-change time moved.
bool sameVersion(const EntryMetadata& a, const EntryMetadata& b) noexcept {
  // The change time is compared too because a program can set the modification time back, and
  // doing so moves the change time.
  return a.kind == b.kind && a.size == b.size && a.device == b.device && a.inode == b.inode &&
         a.modifySeconds == b.modifySeconds && a.modifyNanoseconds == b.modifyNanoseconds &&
         a.changeSeconds == b.changeSeconds && a.changeNanoseconds == b.changeNanoseconds;
}

}  // namespace

// The switch has no default, so a compiler can warn about a state without a word; error and a
// value outside the enumeration both end at the last return.
std::string_view filePreviewStateWord(FilePreviewState state) noexcept {
  switch (state) {
    case FilePreviewState::ready: return "ready";
    case FilePreviewState::missing: return "missing";
    case FilePreviewState::restricted: return "restricted";
    case FilePreviewState::unsupported: return "unsupported";
    case FilePreviewState::changing: return "changing";
    case FilePreviewState::error: break;
  }
  return "error";
}

// Works on the text alone and returns a view into recorded, which must outlive it. With root
// "/w/p", "/w/p/a" gives "a", while "/w/p2/a" is restricted because the character after the root
// is not a slash. A ".." in the rest passes here and is left to openBeneath.
std::expected<std::string_view, FilePreviewState> previewRelativePath(FileReferenceKind kind, std::string_view root,
                                                                     std::string_view recorded) noexcept {
  std::string_view relative = recorded;
  if (kind == FileReferenceKind::absolute) {
    if (recorded.empty() || recorded.front() != '/' || root.empty() || recorded.size() <= root.size() ||
        recorded.substr(0, root.size()) != root || recorded[root.size()] != '/')
      return std::unexpected(FilePreviewState::restricted);
    relative = recorded.substr(root.size() + 1);
  } else if (kind != FileReferenceKind::relative) {
    return std::unexpected(FilePreviewState::unsupported);
  }
  if (relative.empty() || relative.size() > kMaxPreviewRelativePath) return std::unexpected(FilePreviewState::restricted);
  return relative;
}

// Counts EAGAIN answers only: the sixteenth ends the loop and becomes IoFailed, while EINTR is
// retried without a count.
constexpr int kBeneathRaceTries = 16;

// On success the caller owns *fd; otherwise it is -1. The two ways differ: openat2 follows links
// and ".." as long as they stay beneath root, the walk refuses both.
PlatformError openBeneath(int root, std::string_view relative, BeneathOpen how, int* fd) noexcept {
  *fd = -1;
  // A leading slash would be an empty component that the walk skips, so "/etc" would quietly mean
  // "etc" beneath root. A NUL would end the C string early and open another name than the one
  // given.
  if (relative.empty() || relative.front() == '/' || relative.size() > kMaxPreviewRelativePath ||
      relative.find('\0') != std::string_view::npos)
    return PlatformError::AccessDenied;
  if (how == BeneathOpen::automatic) {
    const std::string path(relative);
    open_how request{};
    request.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    request.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN means a rename or mount raced the walk, and trying again is the cure; but a file
    // another program holds a lease on answers EAGAIN to a non-blocking open until that lease is
    // broken, so the tries are counted and such a file is refused, as the walk refuses it.
    long got;
    int races = 0;
    do got = ::syscall(SYS_openat2, root, path.c_str(), &request, sizeof request);
    while (got < 0 && (errno == EINTR || (errno == EAGAIN && ++races < kBeneathRaceTries)));
    if (got >= 0) {
      *fd = static_cast<int>(got);
      return PlatformError::Success;
    }
    // Kernels before 5.6, or a sandbox that forbids the call: fall back to the walk.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return fromErrno(errno);
  }
  return walkBeneath(root, relative, fd);
}

// Returns the length without a last character whose bytes are cut off. For a text ending in E2 82,
// the second byte from the end is a lead byte that asks for 3 bytes with only 2 there, so n - 2 is
// returned. Other malformed endings keep their full length and are left to isValidUtf8.
std::size_t dropIncompleteTail(std::string_view text) noexcept {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0u) == 0x80u) continue;  // a continuation byte: look further back
    if (c >= 0xF5 || c == 0xC0 || c == 0xC1) return n;  // never a lead byte: the text is not UTF-8
    std::size_t length = 1;
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    return length > back ? n - back : n;
  }
  return n;
}

namespace {

// Whether a byte below 32 other than tab, line feed and carriage return occurs; eight bytes at a
// time while none of them is below 32.
bool hasControlByte(std::string_view text) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // Subtracting 32 from each byte sets the high bit of those below 32, and ~w drops bytes that
    // had it set already. A borrow can mark a neighbour wrongly, but only when some byte really is
    // below 32, so zero is a reliable "none". Tabs and line ends are marked as well, hence the
    // check byte by byte below.
    if (((w - kOnes * 32) & ~w & kHigh) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      if (c < 32 && c != 9 && c != 10 && c != 13) return true;
    }
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 && c != 9 && c != 10 && c != 13) return true;
  }
  return false;
}

}  // namespace

// Returns how many bytes to keep. With maxLines 2, "a\nb\nc" is cut to 3 bytes, "a\nb": the second
// line feed would open a third line. A line of exactly maxLineBytes passes, and its line feed is
// not counted.
std::size_t cutAtLineLimits(std::string_view text, const FilePreviewLimits& limits) noexcept {
  std::uint64_t line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto* feed = static_cast<const char*>(std::memchr(text.data() + i, '\n', text.size() - i));
    const std::size_t end = feed == nullptr ? text.size() : static_cast<std::size_t>(feed - text.data());
    // The byte after maxLineBytes bytes of a line ends the content before it.
    if (end - i > limits.maxLineBytes) return dropIncompleteTail(text.substr(0, i + limits.maxLineBytes));
    if (feed == nullptr) return text.size();
    // A line feed that would start line maxLines + 1 ends the content before it.
    if (line >= limits.maxLines) return dropIncompleteTail(text.substr(0, end));
    ++line;
    i = end + 1;
  }
  return text.size();
}

// Makes at most two attempts, each opening the root and the file anew. Content is returned only
// with the state ready; every other state leaves it empty.
FilePreviewRead readFilePreview(IoInterface io, std::string_view root, std::string_view relative,
                                const FilePreviewLimits& limits, BeneathOpen how) {
  FilePreviewRead result;
  const auto* ops = io.operations;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int rootFd = -1;
    if (ops->openDirectoryAt(io.context, kIoCurrentDirectory, Text(root.data(), root.size()), &rootFd) !=
        PlatformError::Success) {
      result.state = FilePreviewState::restricted;
      return result;
    }
    int fd = -1;
    const auto opened = openBeneath(rootFd, relative, how, &fd);
    // The one way out once the root is open: it closes both descriptors, fd only if it was opened,
    // and hands result over. Wiping bytes remains the business of each call site.
    const auto finish = [&](FilePreviewState state) {
      if (fd >= 0) (void)ops->close(io.context, fd);
      (void)ops->close(io.context, rootFd);
      result.state = state;
      return std::move(result);  // moved: a copy would leave the read buffer behind unwiped
    };
    if (opened == PlatformError::FileNotFound) return finish(FilePreviewState::missing);
    if (opened != PlatformError::Success) return finish(FilePreviewState::restricted);

    EntryMetadata first;
    if (ops->statHandle(io.context, fd, &first) != PlatformError::Success) return finish(FilePreviewState::error);
    if (first.kind != EntryKind::file) return finish(FilePreviewState::unsupported);

    const std::uint64_t want = first.size < limits.maxBytes ? first.size : limits.maxBytes;
    std::string bytes;
    try {
      bytes.assign(static_cast<std::size_t>(want), '\0');
    } catch (const std::bad_alloc&) {
      return finish(FilePreviewState::error);  // no room for the content
    }
    std::size_t have = 0;
    // pread may return less than asked, so have serves both as count and as offset. A zero means
    // the file ended before its stated size; have then stays below want and the attempt counts as
    // changed.
    while (have < bytes.size()) {
      std::size_t got = 0;
      if (ops->pread(io.context, fd, bytes.data() + have, bytes.size() - have, have, &got) != PlatformError::Success) {
        explicit_bzero(bytes.data(), bytes.size());
        return finish(FilePreviewState::error);
      }
      if (got == 0) break;
      have += got;
    }
    EntryMetadata second;
    if (ops->statHandle(io.context, fd, &second) != PlatformError::Success) {
      explicit_bzero(bytes.data(), bytes.size());
      return finish(FilePreviewState::error);
    }
    if (!sameVersion(first, second) || have != want) {
      explicit_bzero(bytes.data(), bytes.size());
      // The first mismatch starts over from the root, so a file replaced by a rename is opened
      // under its new inode. result can be used again because its content is still empty and the
      // next finish sets the state.
      if (attempt == 0) {
        (void)finish(FilePreviewState::error);
        continue;
      }
      return finish(FilePreviewState::changing);
    }

    // The incomplete tail has to go before the UTF-8 check, since maxBytes may split a character:
    // with a limit of 10 and a three-byte character at offset 8, two of its bytes are read and 8
    // are kept. Otherwise a valid file would be called unsupported.
    std::string_view text(bytes.data(), dropIncompleteTail(std::string_view(bytes.data(), have)));
    if (hasControlByte(text) || !isValidUtf8(text)) {
      explicit_bzero(bytes.data(), bytes.size());
      return finish(FilePreviewState::unsupported);
    }
    const std::size_t kept = cutAtLineLimits(text, limits);
    // The second condition covers line cuts and a dropped tail, even in a file that is smaller
    // than maxBytes.
    result.truncated = first.size > limits.maxBytes || kept < have;
    explicit_bzero(bytes.data() + kept, bytes.size() - kept);  // the cut bytes stay in the buffer
    // Comes after the wipe, because the bytes past the new length can no longer be reached through
    // the string.
    bytes.resize(kept);
    result.content = std::move(bytes);
    return finish(FilePreviewState::ready);
  }
  result.state = FilePreviewState::changing;
  return result;
}

namespace {

// Relies on the lead byte alone. A stray continuation byte counts as 1, so the scans below move
// forward on every byte value.
std::size_t characterLength(unsigned char c) noexcept {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

// Works in two passes: first it drops a secret's front part left at the end by truncation, then it
// replaces whole matches by stars. Callbacks that are null switch their step off.
RedactedPreview redactPreviewContent(std::string_view content, bool truncated, const PreviewSecrets& secrets) {
  RedactedPreview out;
  constexpr std::size_t kTail = 4'095;
  // With the secret "abcdef" and content cut to "key=abc", the rest "abc" is a proper prefix, so
  // "key=" remains and redacted is set without any stars. Starts are tried in the last 4'095
  // bytes, earliest first, so the longest such piece is dropped.
  if (truncated && !content.empty() && secrets.isProperPrefix != nullptr) {
    std::size_t start = content.size() > kTail ? content.size() - kTail : 0;
    while (start < content.size() && (static_cast<unsigned char>(content[start]) & 0xC0u) == 0x80u) ++start;
    bool cut = false;
    for (std::size_t c = start; c < content.size() && !cut;) {
      const std::size_t length = characterLength(static_cast<unsigned char>(content[c]));
      // Each byte inside the character is tried as a start, but the cut is made at c, so no
      // partial character remains.
      for (std::size_t q = c; q < c + length && q < content.size(); ++q)
        if (secrets.isProperPrefix(secrets.context, content.substr(q))) {
          content = content.substr(0, c);
          out.redacted = true;
          cut = true;
          break;
        }
      c += length;
    }
  }
  out.content.reserve(content.size());
  std::optional<std::uint64_t> candidate;
  bool candidateKnown = false;
  for (std::size_t at = 0; at < content.size();) {
    // Without nextStart, matchAt is tried at each character in turn.
    if (secrets.nextStart != nullptr && secrets.matchAt != nullptr) {
      // A candidate behind at has been masked or copied already, so the search starts again from
      // at.
      if (!candidateKnown || (candidate && *candidate < at)) {
        candidate = secrets.nextStart(secrets.context, content, at);
        candidateKnown = true;
      }
      if (!candidate) {
        out.content.append(content.substr(at));
        break;
      }
      // No secret begins before the candidate: the characters before the one holding it pass whole.
      std::size_t c = static_cast<std::size_t>(*candidate);
      while (c > at && (static_cast<unsigned char>(content[c]) & 0xC0u) == 0x80u) --c;
      out.content.append(content.substr(at, c - at));
      at = c;
    }
    const auto end = secrets.matchAt != nullptr ? secrets.matchAt(secrets.context, content, at) : std::nullopt;
    // An end not beyond at is treated as no match; accepting it would leave at where it is and
    // loop forever.
    if (end && *end > at) {
      // A 20-byte match becomes three stars and a 2-byte match two, so the output never outgrows
      // the space reserved.
      const std::uint64_t stars = *end - at < 3 ? *end - at : 3;
      out.content.append(static_cast<std::size_t>(stars), '*');
      out.redacted = true;
      at = static_cast<std::size_t>(*end);
      continue;
    }
    std::size_t length = characterLength(static_cast<unsigned char>(content[at]));
    if (length > content.size() - at) length = content.size() - at;
    out.content.append(content.substr(at, length));
    at += length;
  }
  return out;
}

// The returned view points into buffer and lasts no longer than it. Content and both flags are
// written only for ready; other states get an empty text and false.
std::expected<std::string_view, Error> writeFilePreviewResult(FilePreviewState state, std::string_view content,
                                                             bool truncated, bool redacted,
                                                             std::span<char> buffer) noexcept {
  const bool ready = state == FilePreviewState::ready;
  JsonBufferWriter w(buffer.data(), buffer.size());
  w.raw("{\"state\":");
  w.string(filePreviewStateWord(state));
  w.raw(",\"content\":");
  // An empty view may have a null data pointer; the literal gives the writer a non-null one.
  w.string(ready && !content.empty() ? content : std::string_view(""));
  w.raw(ready && truncated ? ",\"truncated\":true" : ",\"truncated\":false");
  w.raw(ready && redacted ? ",\"redacted\":true}" : ",\"redacted\":false}");
  if (w.overflowed()) {
    // What was written before the text ran out holds the file's bytes: wiped before the caller
    // frees or reuses the buffer.
    explicit_bzero(buffer.data(), w.size());
    return std::unexpected(Error::BufferTooSmall);
  }
  return std::string_view(buffer.data(), w.size());
}

}  // namespace app::attachments
