// Tests only: ZIP archives written byte by byte, so a test can make any package a reader may
// meet: stored and deflate entries, any name, host, mode bits or DOS attributes, any method
// number and flags, data descriptors, zip64 records, and wrong sizes or CRCs in either header.
//
//   testing_support::ZipBuilder zip;
//   zip.file("pdf-tools/SKILL.md", "---\nname: pdf-tools\n---\n");
//   zip.add({.name = "link", .data = "target", .unixMode = 0120777});
//   std::string bytes = zip.build();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct ZipEntrySpec {
  std::string name = {};
  std::string data = {};             // the entry's uncompressed bytes
  std::uint16_t method = 0;        // 0 stored, 8 deflate (compressed here); any other number is written as is
  std::uint8_t host = 3;           // upper byte of version-made-by: 3 Unix, 0 DOS
  std::uint32_t unixMode = 0;      // upper half of the external attributes (0: 0100644, or 040755 for "x/")
  std::uint32_t dosAttributes = 0; // lower half (0x10 directory)
  std::uint16_t flags = 0;
  bool dataDescriptor = false;     // flag bit 3, zero CRC and sizes locally, a descriptor after the data
  bool zip64 = false;              // sizes and offset in zip64 extra fields
  std::optional<std::uint32_t> crc = std::nullopt;               // override in both headers
  std::optional<std::uint64_t> uncompressedSize = std::nullopt;  // override in both headers
  std::optional<std::uint64_t> compressedSize = std::nullopt;    // override in both headers
  std::optional<std::string> payload = std::nullopt;             // the stored bytes, in place of data (compressed)
  std::uint16_t localVersionNeeded = 0;             // 0: the same as the central header (20)
};

class ZipBuilder {
 public:
  ZipBuilder& add(ZipEntrySpec entry);
  ZipBuilder& file(std::string name, std::string data, std::uint16_t method = 0);
  ZipBuilder& folder(std::string name);  // name ends with "/"
  // Forces the end records through zip64 even when nothing needs it.
  ZipBuilder& zip64End(bool on = true);
  ZipBuilder& comment(std::string text);
  [[nodiscard]] std::string build() const;
  // build() into a new file at path.
  void writeTo(const std::string& path) const;

  // The raw deflate stream of data (zlib level 6, no header).
  [[nodiscard]] static std::string deflateRaw(std::string_view data);

 private:
  std::vector<ZipEntrySpec> entries_;
  bool zip64End_ = false;
  std::string comment_;
};

}  // namespace testing_support
