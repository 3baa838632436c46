/*
 * Packs words into bytes, or takes bytes as given, and hashes them under the family's seed,
 * keeping the result off 0.
 */
#include "ui/widgets/identity_seeds.h"

#include <string_view>

#include "platform/hash/wyhash.h"

namespace ui::widgets {
namespace {

std::uint64_t notNone(std::uint64_t h) noexcept { return h <= 1 ? 1 : h; }

}  // namespace

std::uint64_t widgetCommandIdentity(IdentityFamily family, std::initializer_list<std::uint64_t> words) noexcept {
  unsigned char bytes[8 * 8];
  std::size_t n = 0;
  for (std::uint64_t w : words) {
    // Eight words fill the buffer; a ninth and later ones do not enter the hash.
    if (n + 8 > sizeof bytes) break;
    // Shifting fixes the byte order whatever the host's: 0x0102 becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[n++] = static_cast<unsigned char>(w >> (8 * i));
  }
  return notNone(
      platform::hash::wyhash(std::string_view(reinterpret_cast<const char*>(bytes), n), identitySeed(family)));
}

std::uint64_t widgetCommandIdentityOfBytes(IdentityFamily family, const void* bytes, std::uint64_t length) noexcept {
  return notNone(platform::hash::wyhash(
      std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(length)), identitySeed(family)));
}

}  // namespace ui::widgets
