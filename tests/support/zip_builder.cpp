/*
 * Collects entry specs and turns them into the bytes of a ZIP archive in one pass. For each entry,
 * build() appends a local header and payload to the output and a matching record to a separate
 * central directory, which follows once all entries are written, before the end records. The put
 * helpers write little-endian whatever the machine's byte order. Overrides in a spec replace
 * computed values without a consistency check, and building changes nothing in the builder, so it
 * can be repeated.
 */
#include "tests/support/zip_builder.h"

#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

// Higher bits are dropped silently: 0x12345 is written as 45 23.
void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

std::string ZipBuilder::deflateRaw(std::string_view data) {
  z_stream z{};
  // The negative window size asks zlib for a bare deflate stream without its header and checksum,
  // the form a ZIP entry holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // The buffer is sized from deflateBound so that a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // The stream is released before the result is checked, so a failure does not leak zlib's state.
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

ZipBuilder& ZipBuilder::add(ZipEntrySpec entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

ZipBuilder& ZipBuilder::file(std::string name, std::string data, std::uint16_t method) {
  ZipEntrySpec s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.method = method;
  return add(std::move(s));
}

// The trailing slash of the name is what later gives the entry directory mode bits.
ZipBuilder& ZipBuilder::folder(std::string name) {
  ZipEntrySpec s;
  s.name = std::move(name);
  return add(std::move(s));
}

ZipBuilder& ZipBuilder::zip64End(bool on) {
  zip64End_ = on;
  return *this;
}

ZipBuilder& ZipBuilder::comment(std::string text) {
  comment_ = std::move(text);
  return *this;
}

std::string ZipBuilder::build() const {
  std::string out;
  std::string central;
  for (const ZipEntrySpec& e : entries_) {
    // Only method 8 compresses; any other method number stores the data as it is. A given payload
    // replaces the bytes written, while the CRC and uncompressed size still come from data unless
    // they are overridden too.
    const std::string payload = e.payload ? *e.payload : (e.method == 8 ? deflateRaw(e.data) : e.data);
    const std::uint32_t crc = e.crc ? *e.crc : crcOf(e.data);
    const std::uint64_t uncompressed = e.uncompressedSize ? *e.uncompressedSize : e.data.size();
    const std::uint64_t compressed = e.compressedSize ? *e.compressedSize : payload.size();
    // Taken before the local header is appended, as the central record must point at that header's
    // first byte.
    const std::uint64_t offset = out.size();
    const bool folderName = !e.name.empty() && e.name.back() == '/';
    std::uint32_t mode = e.unixMode;
    // The default applies to host 3 only. A plain file gets 0100644, which is 0x81A4, so external
    // becomes 0x81A40000 when there are no DOS attributes.
    if (mode == 0 && e.host == 3) mode = folderName ? 040755 : 0100644;
    const std::uint32_t external = (mode << 16) | e.dosAttributes;
    const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.dataDescriptor ? 0x08 : 0));

    std::string localExtra;
    if (e.zip64) {
      put16(localExtra, 1);
      put16(localExtra, 16);
      // The extra field puts the uncompressed size first, the reverse of the header fields and the
      // descriptor. With a descriptor both are zero here and the real values follow the payload.
      put64(localExtra, e.dataDescriptor ? 0 : uncompressed);
      put64(localExtra, e.dataDescriptor ? 0 : compressed);
    }
    put32(out, 0x04034b50);
    put16(out, e.localVersionNeeded != 0 ? e.localVersionNeeded : (e.zip64 ? 45 : 20));
    put16(out, flags);
    put16(out, e.method);
    put16(out, 0);  // time
    put16(out, 0);  // date
    put32(out, e.dataDescriptor ? 0 : crc);
    put32(out, e.dataDescriptor ? 0 : (e.zip64 ? 0xFFFFFFFFu : compressed));
    put32(out, e.dataDescriptor ? 0 : (e.zip64 ? 0xFFFFFFFFu : uncompressed));
    put16(out, e.name.size());
    put16(out, localExtra.size());
    out += e.name;
    out += localExtra;
    out += payload;
    if (e.dataDescriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      if (e.zip64) {
        put64(out, compressed);
        put64(out, uncompressed);
      } else {
        put32(out, compressed);
        put32(out, uncompressed);
      }
    }

    std::string centralExtra;
    if (e.zip64) {
      put16(centralExtra, 1);
      // 24 bytes are three 64-bit values: the local pair plus the header offset, whose 32-bit
      // field below holds all ones.
      put16(centralExtra, 24);
      put64(centralExtra, uncompressed);
      put64(centralExtra, compressed);
      put64(centralExtra, offset);
    }
    put32(central, 0x02014b50);
    // Host 3 gives 0x0314: the host in the upper byte and version 20 in the lower.
    put16(central, (static_cast<std::uint16_t>(e.host) << 8) | 20);
    put16(central, e.zip64 ? 45 : 20);
    put16(central, flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, e.zip64 ? 0xFFFFFFFFu : compressed);
    put32(central, e.zip64 ? 0xFFFFFFFFu : uncompressed);
    put16(central, e.name.size());
    put16(central, centralExtra.size());
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, external);
    put32(central, e.zip64 ? 0xFFFFFFFFu : offset);
    central += e.name;
    central += centralExtra;
  }
  const std::uint64_t directoryStart = out.size();
  out += central;
  if (zip64End_) {
    const std::uint64_t zip64EndOffset = out.size();
    put32(out, 0x06064b50);
    // The size leaves out the signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries_.size());
    put64(out, entries_.size());
    put64(out, central.size());
    put64(out, directoryStart);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator leads a reader back to the zip64 end record, so its offset was noted before that
    // record was written.
    put64(out, zip64EndOffset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // All ones in the counts, size and offset send a reader to the zip64 record for the real values.
  put16(out, zip64End_ ? 0xFFFF : entries_.size());
  put16(out, zip64End_ ? 0xFFFF : entries_.size());
  put32(out, zip64End_ ? 0xFFFFFFFFu : central.size());
  put32(out, zip64End_ ? 0xFFFFFFFFu : directoryStart);
  put16(out, comment_.size());
  out += comment_;
  return out;
}

void ZipBuilder::writeTo(const std::string& path) const {
  const std::string bytes = build();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here as well, since writing to an unopened stream sets its error
  // state.
  if (!f) throw std::runtime_error("write " + path);
}

}  // namespace testing_support
