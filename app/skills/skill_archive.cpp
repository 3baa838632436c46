/*
 * Reads, unpacks and writes ZIP skill packages through the caller's IoInterface and file handles.
 * Inspection and extraction take the same way in: packageSize bounds the file, readDirectory loads
 * the central directory into memory, and nextEntry walks it once from front to back. Run
 * inspectSkillPackage before extractSkillPackage, because the size and count limits, the entry
 * type rules and the SKILL.md rules are checked only there. Extraction checks each local header
 * against its central entry, then streams the data while counting bytes and CRC-32. The writer
 * emits stored entries only, keeping each one's CRC, size and offset until the directory is
 * written at the end.
 */
#include "app/skills/skill_archive.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>

#include "app/skills/skill_paths.h"
#include "platform/codec/crc32.h"
#include "platform/codec/inflate.h"

namespace app::skills {

namespace {

// Signatures as le32 reads them: the bytes 50 4b 03 04 at the start of a local header give
// 0x04034b50.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kEndRecordBytes = 22;
// The 22-byte end record plus the longest comment its 16-bit length can declare: 22 + 65,535 =
// 65,557. A record that closes the file cannot start further back than this.
constexpr std::size_t kEndSearchBytes = 65'557;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kReadBufferBytes = 4096;

// ZIP integers are little-endian, so they are put together byte by byte; this works at odd offsets
// and on any host byte order. Bytes 50 4b give 0x4b50.
std::uint16_t le16(const unsigned char* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) noexcept {
  // Each byte is widened to unsigned before its shift, since a promoted int shifted left by 24
  // could run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) noexcept {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
void put16(unsigned char* p, std::uint16_t v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reduces the read to success or failure; each caller picks the error it reports.
bool readAt(IoInterface io, int fd, void* buffer, std::size_t size, std::uint64_t offset) noexcept {
  return !ui::failed(readAllAt(io, fd, buffer, size, offset));
}

// One central directory record, with sizes and offset already widened from the zip64 extra field
// where the header called for it. These values are the reference that extraction holds the local
// header and the data to.
struct ZipEntry {
  std::string name;
  // The high byte names the host system, which decides how `external` is read; the low byte is a
  // version.
  std::uint16_t madeBy = 0;
  std::uint16_t needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  // Time and date are kept only to be compared with the local header; extraction does not apply
  // them to the files.
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint32_t external = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t localOffset = 0;
};

// The directory's bytes together with a cursor. nextEntry moves `position` only past a record that
// fits whole, so position <= size holds and `size - position` cannot wrap.
struct ZipDirectory {
  std::unique_ptr<unsigned char[]> bytes;
  std::uint64_t size = 0;         // of the central directory
  std::uint64_t start = 0;        // its offset: the entries' data lies before it
  std::uint64_t entryCount = 0;
  std::uint64_t position = 0;     // of the next entry
  std::uint64_t fileSize = 0;
};

// The end records and the central directory, read whole (it lies inside a file of at most
// 32 MiB). ArchiveCorrupt for anything that is not a single-disk archive.
std::expected<ZipDirectory, Error> readDirectory(IoInterface io, int fd, std::uint64_t fileSize) noexcept {
  if (fileSize < kEndRecordBytes) return std::unexpected(Error::ArchiveCorrupt);
  // Only the tail is read: for a 100,000-byte file that is the last 65,557 bytes, from offset
  // 34,443. A smaller file is read whole.
  const std::size_t tailBytes = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSearchBytes));
  const std::uint64_t tailStart = fileSize - tailBytes;
  std::unique_ptr<unsigned char[]> tail(new (std::nothrow) unsigned char[tailBytes]);
  if (!tail) return std::unexpected(Error::OutOfMemory);
  if (!readAt(io, fd, tail.get(), tailBytes, tailStart)) return std::unexpected(Error::ArchiveCorrupt);
  // Searches backwards from the last place a record fits, so the candidate nearest the end of the
  // file wins. The signature alone is not enough, as a comment may hold the same four bytes; the
  // declared comment length must also fit in the tail. With no comment in a 1,000-byte file the
  // first try, at 978, matches.
  std::size_t at = tailBytes - kEndRecordBytes;
  for (;;) {
    const unsigned char* p = tail.get() + at;
    if (le32(p) == kEndSignature && at + kEndRecordBytes + le16(p + 20) <= tailBytes) break;
    if (at == 0) return std::unexpected(Error::ArchiveCorrupt);
    --at;
  }
  const unsigned char* end = tail.get() + at;
  const std::uint64_t endOffset = tailStart + at;
  std::uint64_t disk = le16(end + 4), directoryDisk = le16(end + 6);
  std::uint64_t onDisk = le16(end + 8), total = le16(end + 10);
  std::uint64_t size = le32(end + 12), start = le32(end + 16);
  // The directory has to end before whatever end record describes it. This is the classic record
  // here and moves back to the zip64 record when one is used.
  std::uint64_t directoryLimit = endOffset;
  // An all-ones field means the real value is in the zip64 record. One such field is enough to
  // take all six values from there, with no fallback to the classic ones if the zip64 records do
  // not parse.
  if (onDisk == 0xFFFF || total == 0xFFFF || size == 0xFFFFFFFF || start == 0xFFFFFFFF || disk == 0xFFFF ||
      directoryDisk == 0xFFFF) {
    if (endOffset < 20) return std::unexpected(Error::ArchiveCorrupt);
    unsigned char locator[20];
    // The zip64 locator is the 20 bytes directly before the end record. It must point to disk 0
    // and count at most one disk.
    if (!readAt(io, fd, locator, sizeof locator, endOffset - 20) || le32(locator) != kZip64LocatorSignature ||
        le32(locator + 4) != 0 || le32(locator + 16) > 1) {
      return std::unexpected(Error::ArchiveCorrupt);
    }
    const std::uint64_t zip64End = le64(locator + 8);
    unsigned char record[56];
    // The 56 fixed bytes of the zip64 record must lie wholly before the locator. The first
    // comparison runs first so that the subtraction in the second cannot wrap.
    if (zip64End > endOffset - 20 || endOffset - 20 - zip64End < sizeof record ||
        !readAt(io, fd, record, sizeof record, zip64End) || le32(record) != kZip64EndSignature) {
      return std::unexpected(Error::ArchiveCorrupt);
    }
    disk = le32(record + 16);
    directoryDisk = le32(record + 20);
    onDisk = le64(record + 24);
    total = le64(record + 32);
    size = le64(record + 40);
    start = le64(record + 48);
    directoryLimit = zip64End;
  }
  if (disk != 0 || directoryDisk != 0 || onDisk != total) return std::unexpected(Error::ArchiveCorrupt);
  // Compared in two steps because start + size could overflow with 64-bit zip64 values; once start
  // <= directoryLimit is known, the subtraction is exact.
  if (start > directoryLimit || size > directoryLimit - start) return std::unexpected(Error::ArchiveCorrupt);
  // Each entry takes at least 46 bytes, so a 100-byte directory can hold no more than 2. This
  // bounds the callers' loops by the bytes really present, whatever count was declared.
  if (total > size / kCentralHeaderBytes) return std::unexpected(Error::ArchiveCorrupt);
  ZipDirectory d;
  // An empty directory still gets one byte and is accepted here: inspection then answers
  // SkillDefinitionMissing, while extraction succeeds without making anything.
  d.bytes.reset(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
  if (!d.bytes) return std::unexpected(Error::OutOfMemory);
  if (size != 0 && !readAt(io, fd, d.bytes.get(), static_cast<std::size_t>(size), start)) {
    return std::unexpected(Error::ArchiveCorrupt);
  }
  d.size = size;
  d.start = start;
  d.entryCount = total;
  d.fileSize = fileSize;
  return d;
}

// The zip64 extra field's values for the fields the header marked with all ones.
bool applyZip64Extra(const unsigned char* extra, std::size_t length, bool wantUncompressed, bool wantCompressed,
                     bool wantOffset, std::uint64_t* uncompressed, std::uint64_t* compressed,
                     std::uint64_t* offset) noexcept {
  // The extra area is a run of blocks, each a 2-byte id, a 2-byte size and then the data. Blocks
  // with other ids are skipped, and fewer than 4 trailing bytes are ignored.
  std::size_t at = 0;
  while (at + 4 <= length) {
    const std::uint16_t id = le16(extra + at);
    const std::uint16_t size = le16(extra + at + 2);
    if (at + 4 + size > length) return false;
    if (id == 1) {
      const unsigned char* p = extra + at + 4;
      std::size_t left = size;
      // Values are packed in a fixed order with the unmarked ones left out, so each take must run
      // in the order below. If only the offset was marked, it is the first 8 bytes of the block;
      // if both sizes were marked as well, it is bytes 16 to 23.
      auto take = [&](std::uint64_t* out) {
        if (left < 8) return false;
        *out = le64(p);
        p += 8;
        left -= 8;
        return true;
      };
      if (wantUncompressed && !take(uncompressed)) return false;
      if (wantCompressed && !take(compressed)) return false;
      if (wantOffset && !take(offset)) return false;
      return true;
    }
    at += 4u + size;
  }
  // No zip64 block was found, which is fine only if the header marked no field as all ones.
  return !wantUncompressed && !wantCompressed && !wantOffset;
}

// The next central entry. The name length is checked before the name is read (InvalidPath);
// everything else that does not parse is ArchiveCorrupt.
std::expected<ZipEntry, Error> nextEntry(ZipDirectory& d) noexcept {
  // The fixed part must fit before any of it is read. The variable lengths it declares are added
  // and checked again below, before the name and the extra field are touched.
  if (d.size - d.position < kCentralHeaderBytes) return std::unexpected(Error::ArchiveCorrupt);
  const unsigned char* h = d.bytes.get() + d.position;
  if (le32(h) != kCentralSignature) return std::unexpected(Error::ArchiveCorrupt);
  const std::size_t nameLength = le16(h + 28), extraLength = le16(h + 30), commentLength = le16(h + 32);
  if (nameLength < 1 || nameLength > kMaxArchiveNameBytes) return std::unexpected(Error::InvalidPath);
  const std::uint64_t whole = kCentralHeaderBytes + nameLength + extraLength + commentLength;
  if (d.size - d.position < whole) return std::unexpected(Error::ArchiveCorrupt);
  ZipEntry e;
  // The function is noexcept, so a failed string allocation has to become an error value here;
  // otherwise it would end the program.
  try {
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderBytes), nameLength);
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
  e.madeBy = le16(h + 4);
  e.needed = le16(h + 6);
  e.flags = le16(h + 8);
  e.method = le16(h + 10);
  e.time = le16(h + 12);
  e.date = le16(h + 14);
  e.crc = le32(h + 16);
  e.compressed = le32(h + 20);
  e.uncompressed = le32(h + 24);
  const std::uint16_t diskStart = le16(h + 34);
  e.external = le32(h + 38);
  e.localOffset = le32(h + 42);
  // The three conditions are evaluated before the call, so they test the 32-bit header values even
  // though the same fields are then overwritten through the pointers.
  if (!applyZip64Extra(h + kCentralHeaderBytes + nameLength, extraLength, e.uncompressed == 0xFFFFFFFF,
                       e.compressed == 0xFFFFFFFF, e.localOffset == 0xFFFFFFFF, &e.uncompressed, &e.compressed,
                       &e.localOffset)) {
    return std::unexpected(Error::ArchiveCorrupt);
  }
  if (diskStart != 0 && diskStart != 0xFFFF) return std::unexpected(Error::ArchiveCorrupt);
  // The cursor moves only after the whole record was accepted, past the extra field and the
  // comment as well as the name.
  d.position += whole;
  return e;
}

// Bounds the file before anything is allocated from it. As the directory must lie inside the file,
// this also caps the buffer that readDirectory allocates.
std::expected<std::uint64_t, Error> packageSize(IoInterface io, int fd) noexcept {
  std::uint64_t size = 0;
  if (ui::failed(io.operations->size(io.context, fd, &size))) return std::unexpected(Error::ReadFailed);
  if (size == 0) return std::unexpected(Error::ArchiveCorrupt);
  if (size > kMaxSkillPackageBytes) return std::unexpected(Error::ArchiveTooLarge);
  return size;
}

// Compares whole components, so "a/../b" and "a/.." match while "a..b" and "..." do not. A name
// ending in '/' gives an empty last component, which does not match.
bool hasDotDotComponent(std::string_view name) noexcept {
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t slash = name.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    if (name.substr(at, end - at) == "..") return true;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

// For handles whose close result does not matter, such as folders and files opened for reading.
// Extracted files are closed directly instead, because there a failed close counts as a failed
// write.
void closeFd(IoInterface io, int fd) noexcept {
  if (fd >= 0) (void)io.operations->close(io.context, fd);
}

// Makes and opens each folder of the relative path below `root`; answers the last one's handle
// (root itself for an empty path). Every component is opened without following a link.
std::expected<int, Error> openFolders(IoInterface io, int root, std::string_view path) noexcept {
  int current = root;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(at, end - at);
    at = end + 1;
    // Empty components are skipped, so "a/b/" opens the same folder as "a/b"; folder entries are
    // passed in with their trailing slash.
    if (component.empty()) continue;
    const PlatformError made = io.operations->createDirectoryAt(io.context, current, Text(component));
    // An existing name is expected, since many entries share parents. Whether it really is a
    // folder is settled by the open that follows, which fails on a plain file.
    if (ui::failed(made) && made != PlatformError::AlreadyExists) {
      if (current != root) closeFd(io, current);
      return std::unexpected(Error::ArchiveCorrupt);
    }
    int next = -1;
    const PlatformError opened = io.operations->openDirectoryNoFollowAt(io.context, current, Text(component), &next);
    // The parent is released as soon as the child's open was tried, on success and failure alike,
    // so at most two handles below root are open at once whatever the depth.
    if (current != root) closeFd(io, current);
    if (ui::failed(opened)) return std::unexpected(Error::ArchiveCorrupt);
    current = next;
  }
  return current;
}

// Allocated once on the heap for a whole extraction and reused by each entry, which keeps the
// inflate window off the stack.
struct ExtractBuffers {
  unsigned char input[kReadBufferBytes];
  unsigned char window[platform::codec::kInflateWindowBytes];
};

// Writes the entry's data into the open file: exactly the declared size, with the declared
// CRC-32.
bool extractData(IoInterface io, int archive, int out, const ZipEntry& e, std::uint64_t dataStart,
                 ExtractBuffers& b) noexcept {
  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  std::uint64_t readOffset = dataStart;
  std::uint64_t inputLeft = e.compressed;
  if (e.method == 0) {
    // Stored data is copied as it is, so both sizes must agree; the loop then writes exactly that
    // many bytes and only the CRC is left to check.
    if (e.compressed != e.uncompressed) return false;
    while (inputLeft > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(inputLeft, kReadBufferBytes));
      if (!readAt(io, archive, b.input, n, readOffset)) return false;
      crc = platform::codec::crc32(b.input, n, crc);
      if (ui::failed(writeAllAt(io, out, Text(reinterpret_cast<const char*>(b.input), n), written))) return false;
      written += n;
      readOffset += n;
      inputLeft -= n;
    }
    return crc == e.crc;
  }
  platform::codec::RawInflater inflater;
  if (inflater.begin() != platform::codec::InflateStatus::ok) return false;
  std::size_t have = 0;
  std::size_t used = 0;
  for (;;) {
    // Refills only when the inflater has used up the previous block, as a step may fill the window
    // before taking all its input. Once the input is spent, steps go on with zero bytes so that
    // held output can still come out.
    if (used == have && inputLeft > 0) {
      have = static_cast<std::size_t>(std::min<std::uint64_t>(inputLeft, kReadBufferBytes));
      if (!readAt(io, archive, b.input, have, readOffset)) return false;
      readOffset += have;
      inputLeft -= have;
      used = 0;
    }
    const platform::codec::InflateStep s = inflater.step(b.input + used, have - used, b.window, sizeof b.window);
    if (s.status != platform::codec::InflateStatus::ok) return false;
    used += s.consumed;
    // Checked before writing, so the file never grows past its declared size. `written` never
    // exceeds e.uncompressed, so the subtraction cannot wrap: with 10 declared and 8 written, a
    // step that yields 3 fails.
    if (s.produced > e.uncompressed - written) return false;  // longer than declared
    if (s.produced > 0) {
      crc = platform::codec::crc32(b.window, s.produced, crc);
      if (ui::failed(writeAllAt(io, out, Text(reinterpret_cast<const char*>(b.window), s.produced), written))) {
        return false;
      }
      written += s.produced;
    }
    if (s.finished) break;
    // Without this check a stream cut short would loop forever: no input left, nothing produced
    // and no end marker seen.
    if (s.consumed == 0 && s.produced == 0 && used == have && inputLeft == 0) return false;  // input ran out
  }
  return written == e.uncompressed && crc == e.crc;
}

}  // namespace

// Judges by the name alone and opens nothing. "/x/Foo.ZIP/" passes: the trailing slash is dropped,
// the last component is "Foo.ZIP" and its extension matches without regard to ASCII case.
bool isSkillPackageFileName(std::string_view path) noexcept {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t separator = path.find_last_of("/\\");
  const std::string_view last = separator == std::string_view::npos ? path : path.substr(separator + 1);
  const std::size_t dot = last.rfind('.');
  // A leading dot marks a hidden name and not an extension, so ".zip" is refused while "a.zip"
  // passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = last.substr(dot + 1);
  // Only `a` is folded to lower case, so `b` has to be given in lower case.
  auto equalsNoCase = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return equalsNoCase(ext, "zip") || equalsNoCase(ext, "skill");
}

// Decides from the central directory alone, without reading local headers or entry data. Entries
// are checked in order and the first problem found is the error returned; the root folder rule
// needs all names and so comes last.
std::expected<SkillPackageInspection, Error> inspectSkillPackage(IoInterface io, int file) noexcept {
  const auto size = packageSize(io, file);
  if (!size) return std::unexpected(size.error());
  auto directory = readDirectory(io, file, *size);
  if (!directory) return std::unexpected(directory.error());
  ZipDirectory& d = *directory;
  SkillPackageInspection out;
  try {
    std::unordered_set<std::string> names;
    std::vector<std::string> entryNames;
    std::string definition;
    bool haveDefinition = false;
    for (std::uint64_t i = 0; i < d.entryCount; ++i) {
      auto entry = nextEntry(d);
      if (!entry) return std::unexpected(entry.error());
      const ZipEntry& e = *entry;
      if (e.name.find('\\') != std::string::npos) return std::unexpected(Error::InvalidPath);
      // back() is valid because nextEntry refuses empty names. A trailing slash is what makes an
      // entry a folder, and the attributes below must agree with it.
      const bool folder = e.name.back() == '/';
      const std::string_view bare = folder ? std::string_view(e.name).substr(0, e.name.size() - 1)
                                           : std::string_view(e.name);
      if (auto v = validateRelativeSkillPath(bare); !v) return std::unexpected(v.error());
      const std::uint8_t host = static_cast<std::uint8_t>(e.madeBy >> 8);
      // Hosts 3 (Unix) and 19 (macOS) keep the file mode in the upper 16 bits of `external`. Type
      // 0x8000 is a regular file, 0x4000 a folder, and 0 means none was recorded; a symbolic link,
      // 0xA000, is refused.
      if (host == 3 || host == 19) {
        const std::uint32_t type = (e.external >> 16) & 0xF000;
        const bool ok = type == 0 || (type == 0x8000 && !folder) || (type == 0x4000 && folder);
        if (!ok) return std::unexpected(Error::UnsupportedEntry);
      } else if (((e.external & 0x10) != 0) != folder) {
        return std::unexpected(Error::UnsupportedEntry);
      }
      if (e.method != 0 && e.method != 8) return std::unexpected(Error::UnsupportedCompression);
      // The name is entered without its slash, so a file "a" and a folder "a/" count as
      // duplicates. The comparison is exact, including case.
      if (!names.emplace(bare).second) return std::unexpected(Error::DuplicatePath);
      entryNames.emplace_back(bare);
      if (folder) {
        if (e.uncompressed != 0) return std::unexpected(Error::ArchiveCorrupt);
        continue;
      }
      if (out.fileCount >= kMaxSkillFiles) return std::unexpected(Error::FileLimitExceeded);
      if (e.uncompressed > kMaxSkillFileBytes) return std::unexpected(Error::FileTooLarge);
      // totalBytes never exceeds the limit, so the subtraction cannot wrap, whereas adding first
      // could overflow with a large zip64 size.
      if (e.uncompressed > kMaxSkillTotalBytes - out.totalBytes) return std::unexpected(Error::TotalSizeExceeded);
      out.totalBytes += e.uncompressed;
      ++out.fileCount;
      const std::size_t slash = bare.rfind('/');
      const std::string_view last = slash == std::string_view::npos ? bare : bare.substr(slash + 1);
      // Matches at any depth, so a second SKILL.md in a subfolder is refused even when the first
      // is at the top.
      if (last == "SKILL.md") {
        if (haveDefinition) return std::unexpected(Error::MultipleSkillDefinitions);
        haveDefinition = true;
        definition.assign(bare);
      }
    }
    if (!haveDefinition) return std::unexpected(Error::SkillDefinitionMissing);
    // With SKILL.md at the top there is no root folder, and other entries may have any valid path.
    if (definition == "SKILL.md") return out;
    const std::string_view def(definition);
    const std::size_t slash = def.find('/');
    const std::string_view root = def.substr(0, slash);
    // Exactly one folder may stand above the definition: "foo/SKILL.md" gives the root "foo",
    // while "a/b/SKILL.md" leaves "b/SKILL.md" and is refused.
    if (def.substr(slash + 1) != "SKILL.md" || root.empty() || root.size() > kMaxSkillEntryBytes) {
      return std::unexpected(Error::InvalidArchiveRoot);
    }
    for (const std::string& n : entryNames) {
      const std::string_view v(n);
      // Requires the slash after the prefix: with root "foo", the names "foo" and "foo/x" belong,
      // but "foobar/x" has 'b' at index 3 and does not.
      if (v != root && !(v.size() > root.size() && v.substr(0, root.size()) == root && v[root.size()] == '/')) {
        return std::unexpected(Error::InvalidArchiveRoot);
      }
    }
    out.rootFolder.assign(root);
    out.hasRootFolder = true;
    return out;
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Reports each failure as ArchiveCorrupt, whatever its cause. Nothing is rolled back, so after an
// error `folder` may hold the entries made so far, including a partial file.
std::expected<void, Error> extractSkillPackage(IoInterface io, int file, int folder) noexcept {
  const auto size = packageSize(io, file);
  if (!size) return std::unexpected(Error::ArchiveCorrupt);
  auto directory = readDirectory(io, file, *size);
  if (!directory) return std::unexpected(Error::ArchiveCorrupt);
  ZipDirectory& d = *directory;
  std::unique_ptr<ExtractBuffers> buffers(new (std::nothrow) ExtractBuffers);
  if (!buffers) return std::unexpected(Error::ArchiveCorrupt);
  for (std::uint64_t i = 0; i < d.entryCount; ++i) {
    auto entry = nextEntry(d);
    if (!entry) return std::unexpected(Error::ArchiveCorrupt);
    const ZipEntry& e = *entry;
    const std::string_view name(e.name);
    if (name.find('\\') != std::string_view::npos || name.front() == '/' || hasDotDotComponent(name)) {
      return std::unexpected(Error::ArchiveCorrupt);
    }
    if (e.method != 0 && e.method != 8) return std::unexpected(Error::ArchiveCorrupt);
    // The local header must describe the same entry.
    unsigned char local[kLocalHeaderBytes];
    // The local header must lie before the directory. The comparison with d.start runs first so
    // that the subtraction after it cannot wrap.
    if (e.localOffset >= d.start || d.start - e.localOffset < kLocalHeaderBytes ||
        !readAt(io, file, local, sizeof local, e.localOffset) || le32(local) != kLocalSignature ||
        le16(local + 4) != e.needed || le16(local + 6) != e.flags || le16(local + 8) != e.method ||
        le16(local + 10) != e.time || le16(local + 12) != e.date || le16(local + 26) != e.name.size()) {
      return std::unexpected(Error::ArchiveCorrupt);
    }
    const std::size_t localExtra = le16(local + 28);
    std::uint64_t localCompressed = le32(local + 18), localUncompressed = le32(local + 22);
    const std::uint64_t dataStart = e.localOffset + kLocalHeaderBytes + e.name.size() + localExtra;
    if (dataStart > d.start) return std::unexpected(Error::ArchiveCorrupt);
    if (localCompressed == 0xFFFFFFFF || localUncompressed == 0xFFFFFFFF) {
      // Sized for the largest value a 16-bit length can hold, so localExtra always fits.
      unsigned char extra[65535];
      std::uint64_t unusedOffset = 0;
      if (!readAt(io, file, extra, localExtra, e.localOffset + kLocalHeaderBytes + e.name.size()) ||
          !applyZip64Extra(extra, localExtra, localUncompressed == 0xFFFFFFFF, localCompressed == 0xFFFFFFFF, false,
                           &localUncompressed, &localCompressed, &unusedOffset)) {
        return std::unexpected(Error::ArchiveCorrupt);
      }
    }
    const std::uint32_t localCrc = le32(local + 14);
    // A zero in the local header is accepted, because archives written as a stream leave these
    // fields empty and put the values after the data. Any other value must equal the central one,
    // which is the one used from here on.
    if ((localCrc != 0 && localCrc != e.crc) || (localCompressed != 0 && localCompressed != e.compressed) ||
        (localUncompressed != 0 && localUncompressed != e.uncompressed)) {
      return std::unexpected(Error::ArchiveCorrupt);
    }
    // The compressed data must end before the directory starts; dataStart <= d.start was checked
    // above.
    if (e.compressed > d.start - dataStart) return std::unexpected(Error::ArchiveCorrupt);
    if (name.back() == '/') {
      if (e.uncompressed != 0) return std::unexpected(Error::ArchiveCorrupt);
      auto made = openFolders(io, folder, name);
      if (!made) return std::unexpected(Error::ArchiveCorrupt);
      if (*made != folder) closeFd(io, *made);
      continue;
    }
    const std::size_t slash = name.rfind('/');
    const std::string_view parentPath = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Parents are made on demand, so an archive without folder entries, or with them listed late,
    // still unpacks.
    auto parent = openFolders(io, folder, parentPath);
    if (!parent) return std::unexpected(Error::ArchiveCorrupt);
    int out = -1;
    const PlatformError opened = io.operations->openAt(io.context, *parent, Text(leaf),
                                                       ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive | kIoNoFollow,
                                                       &out);
    if (*parent != folder) closeFd(io, *parent);
    if (ui::failed(opened)) return std::unexpected(Error::ArchiveCorrupt);
    const bool ok = extractData(io, file, out, e, dataStart, *buffers);
    const bool closed = !ui::failed(io.operations->close(io.context, out));
    if (!ok || !closed) return std::unexpected(Error::ArchiveCorrupt);
  }
  return {};
}

// True means only that the bytes were accepted; some may still be in the buffer. A full buffer is
// written out when the next byte needs room, so the caller must finish with flush().
bool BufferedFileWriter::write(const void* bytes, std::size_t length) noexcept {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (length > 0 && !failed_) {
    if (used_ == buffer_.size() && !flush()) return false;
    const std::size_t n = std::min(length, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    length -= n;
  }
  return !failed_;
}

bool BufferedFileWriter::flush() noexcept {
  if (failed_) return false;
  if (used_ == 0) return true;
  if (ui::failed(writeAllAt(io_, fd_, Text(reinterpret_cast<const char*>(buffer_.data()), used_), offset_))) {
    // Failure is permanent: later writes and flushes answer false without touching the file, so
    // checking the last call is enough.
    failed_ = true;
    return false;
  }
  offset_ += used_;
  used_ = 0;
  return true;
}

// Writes local headers with their data, then the directory, then the end record, and flushes.
// `files` must stay in the same order throughout, as written[i] belongs to files[i]. An error
// partway can leave earlier entries in the output file.
std::expected<void, Error> writeSkillPackage(BufferedFileWriter& out, IoInterface io, int folder,
                                             const std::vector<SkillFileEntry>& files) noexcept {
  if (files.size() > kMaxSkillFiles || files.size() >= 65'536) return std::unexpected(Error::FileLimitExceeded);
  struct Written {
    std::uint32_t crc;
    std::uint32_t size;
    std::uint32_t offset;
  };
  std::vector<Written> written;
  try {
    written.reserve(files.size());
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Offsets in the package count from where it begins in the writer, not from the start of the
  // output.
  const std::uint64_t base = out.offset();
  for (const SkillFileEntry& f : files) {
    const std::uint64_t offset = out.offset() - base;
    if (f.size > 0xFFFFFFFFu || offset > 0xFFFFFFFFu || f.path.size() > 0xFFFF) {
      return std::unexpected(Error::FileTooLarge);
    }
    int fd = -1;
    if (ui::failed(io.operations->openAt(io.context, folder, Text(f.path), ui::kIoRead | kIoNoFollow | kIoNonBlock,
                                         &fd))) {
      return std::unexpected(Error::SourceUnavailable);
    }
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[f.size == 0 ? 1 : f.size]);
    if (!data) {
      closeFd(io, fd);
      return std::unexpected(Error::OutOfMemory);
    }
    const std::size_t n = static_cast<std::size_t>(f.size);
    bool ok = n == 0 || readAt(io, fd, data.get(), n, 0);
    EntryMetadata meta;
    // The stat comes after the read and must still show the listed size, so a file that grew or
    // shrank since it was listed gives ReadFailed. It also covers an empty file, for which no read
    // is made.
    ok = ok && !ui::failed(io.operations->statHandle(io.context, fd, &meta)) && meta.size == f.size;
    closeFd(io, fd);
    if (!ok) return std::unexpected(Error::ReadFailed);
    const std::uint32_t crc = platform::codec::crc32(data.get(), n);
    // Fields left zero mean no flags, method 0 (stored) and no time or date, so the bytes depend
    // only on the paths, contents and order of the files. CRC and size are known already, so
    // nothing has to follow the data.
    unsigned char h[kLocalHeaderBytes] = {};
    put32(h, kLocalSignature);
    put16(h + 4, 20);
    put32(h + 14, crc);
    put32(h + 18, static_cast<std::uint32_t>(n));
    put32(h + 22, static_cast<std::uint32_t>(n));
    put16(h + 26, static_cast<std::uint16_t>(f.path.size()));
    if (!out.write(h, sizeof h) || !out.write(f.path.data(), f.path.size()) || !out.write(data.get(), n)) {
      return std::unexpected(Error::WriteFailed);
    }
    written.push_back({crc, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(offset)});
  }
  const std::uint64_t directoryStart = out.offset() - base;
  for (std::size_t i = 0; i < files.size(); ++i) {
    unsigned char h[kCentralHeaderBytes] = {};
    put32(h, kCentralSignature);
    // High byte 3 marks a Unix host and low byte 0x14 is version 2.0, matching the 20 in the
    // needed field. The host byte makes readers, inspectSkillPackage among them, take the file
    // mode from the external attributes.
    put16(h + 4, 0x0314);
    put16(h + 6, 20);
    put32(h + 16, written[i].crc);
    put32(h + 20, written[i].size);
    put32(h + 24, written[i].size);
    put16(h + 28, static_cast<std::uint16_t>(files[i].path.size()));
    // The upper half, 0x81A4, is octal 100644: a regular file, readable by all and writable by its
    // owner. Source permissions are not carried over.
    put32(h + 38, 0x81A40000u);
    put32(h + 42, written[i].offset);
    if (!out.write(h, sizeof h) || !out.write(files[i].path.data(), files[i].path.size())) {
      return std::unexpected(Error::WriteFailed);
    }
  }
  const std::uint64_t directorySize = out.offset() - base - directoryStart;
  if (directoryStart > 0xFFFFFFFFu || directorySize > 0xFFFFFFFFu) return std::unexpected(Error::ArchiveTooLarge);
  unsigned char end[kEndRecordBytes] = {};
  put32(end, kEndSignature);
  // The count is written twice, for this disk and in total; readDirectory refuses an archive where
  // they differ.
  put16(end + 8, static_cast<std::uint16_t>(files.size()));
  put16(end + 10, static_cast<std::uint16_t>(files.size()));
  put32(end + 12, static_cast<std::uint32_t>(directorySize));
  put32(end + 16, static_cast<std::uint32_t>(directoryStart));
  if (!out.write(end, sizeof end) || !out.flush()) return std::unexpected(Error::WriteFailed);
  return {};
}

}  // namespace app::skills
