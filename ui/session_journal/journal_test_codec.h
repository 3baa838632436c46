// Test-only: a journal codec standing in for an application's. It lays a payload out as the
// record's storage name (u16 length, bytes), then the field list as its own entries (u16 name
// length, name, u32 value length, value), and decodes such a payload back into a span program.
// A payload it cannot parse answers status 1 (not decodable).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ui/session_journal/internal/byte_order.h"
#include "ui/session_journal/journal_codec.h"

namespace ui::journal_testing {

inline std::size_t testCodecAnswer(std::uint8_t* out, std::size_t capacity, std::uint32_t status,
                                   const std::string& body, std::uint32_t count, std::uint32_t nameLength) {
  if (16 + body.size() > capacity) return 0;
  storeLittle32(out, 1);
  storeLittle32(out + 4, status);
  storeLittle32(out + 8, count);
  storeLittle32(out + 12, nameLength);
  std::memcpy(out + 16, body.data(), body.size());
  return 16 + body.size();
}

// Sizes the payload first and then writes it straight into the answer, as a codec that cares
// about its cost would.
inline std::size_t testCodecEncode(const std::uint8_t* r, std::size_t length, std::uint8_t* out, std::size_t capacity) {
  const std::uint32_t limit = loadLittle32(r + 4), nameLength = loadLittle32(r + 12), entries = loadLittle32(r + 16);
  const std::uint8_t* const fields = r + 24 + nameLength;
  std::size_t size = 2 + std::size_t{nameLength};
  const std::uint8_t* at = fields;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t n = loadLittle32(at), v = loadLittle32(at + 4);
    size += 6 + std::size_t{n} + v;
    at += 8 + std::size_t{n} + v;
  }
  (void)length;
  if (size > limit || 16 + size > capacity) return testCodecAnswer(out, capacity, 2, "", 0, 0);
  std::uint8_t* w = out + 16;
  storeLittle16(w, static_cast<std::uint16_t>(nameLength));
  std::memcpy(w + 2, r + 24, nameLength);
  w += 2 + std::size_t{nameLength};
  at = fields;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t n = loadLittle32(at), v = loadLittle32(at + 4);
    storeLittle16(w, static_cast<std::uint16_t>(n));
    copyJournalFieldBytes(w + 2, at + 8, n);
    storeLittle32(w + 2 + n, v);
    copyJournalFieldBytes(w + 6 + n, at + 8 + n, v);
    w += 6 + std::size_t{n} + v;
    at += 8 + std::size_t{n} + v;
  }
  storeLittle32(out, 1);
  storeLittle32(out + 4, 0);
  storeLittle32(out + 8, static_cast<std::uint32_t>(size));
  storeLittle32(out + 12, 0);
  return 16 + size;
}

inline std::size_t testCodecDecode(const std::uint8_t* r, std::uint8_t* out, std::size_t capacity) {
  const std::uint32_t nameLength = loadLittle32(r + 12), borrowed = loadLittle32(r + 20);
  const std::uint8_t* p = r + 24 + nameLength;
  const auto notDecodable = [&] { return testCodecAnswer(out, capacity, 1, "", 0, 0); };
  if (borrowed < 2) return notDecodable();
  const std::size_t storage = loadLittle16(p);
  if (2 + storage > borrowed) return notDecodable();
  std::string body(reinterpret_cast<const char*>(p + 2), storage);
  std::uint32_t count = 0;
  for (std::size_t at = 2 + storage; at < borrowed; ++count) {
    if (borrowed - at < 2) return notDecodable();
    const std::size_t n = loadLittle16(p + at);
    if (borrowed - at - 2 < n + 4) return notDecodable();
    const std::uint32_t v = loadLittle32(p + at + 2 + n);
    if (borrowed - at - 6 - n < v) return notDecodable();
    std::string entry(8 + n + 4, '\0');
    storeLittle32(reinterpret_cast<std::uint8_t*>(entry.data()), static_cast<std::uint32_t>(n));
    std::memcpy(entry.data() + 4, p + at + 2, n);
    storeLittle32(reinterpret_cast<std::uint8_t*>(entry.data()) + 4 + n, static_cast<std::uint32_t>(at + 6 + n));
    storeLittle32(reinterpret_cast<std::uint8_t*>(entry.data()) + 8 + n, v);
    body += entry;
    at += 6 + n + v;
  }
  return testCodecAnswer(out, capacity, 0, body, count, static_cast<std::uint32_t>(storage));
}

inline std::size_t testJournalCodec(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  auto* out = static_cast<std::uint8_t*>(answer);
  if (length < 24 || loadLittle16(r) != kJournalCodecOperation) return 0;
  return r[2] == 0 ? testCodecEncode(r, length, out, capacity) : testCodecDecode(r, out, capacity);
}

}  // namespace ui::journal_testing
