/*
 * Feeds a skill entry into one running SHA-256 as a fixed sequence of framed items and renders the
 * result as hex. Texts and flags both pass through number, so each item starts with eight bytes in
 * a fixed byte order. A change to the framing or to the order of items changes the digests made
 * from them.
 */
#include "engine/skills/internal/skill_digest.h"

#include <array>

#include "engine/support/digest.h"

namespace engine::skills::internal {

void DigestItems::number(std::uint64_t n) noexcept {
  std::array<std::uint8_t, 8> be{};
  // Shifts run from 56 down to 0, so the host's byte order has no effect: 258 becomes six zero
  // bytes, then 1, then 2.
  for (std::size_t i = 0; i < be.size(); ++i) be[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  sha_.update(std::span<const std::uint8_t>(be));
}

void DigestItems::text(std::string_view t) noexcept {
  // The length goes first to keep item boundaries: "ab", "c" and "a", "bc" feed different bytes.
  number(t.size());
  sha_.update(t);
}

void DigestItems::flag(bool b) noexcept { number(b ? 1 : 0); }

std::string DigestItems::hex() {
  const platform::crypto::Sha256Digest digest = sha_.digest();
  std::string out(support::kHexDigestLength, '0');
  support::hexDigest(std::span<const std::uint8_t, 32>(digest),
                     std::span<char, support::kHexDigestLength>(out.data(), out.size()));
  return out;
}

void feedContentItems(DigestItems& items, const SkillEntry& entry, bool tagDirectories) noexcept {
  const SkillDefinition& d = entry.definition;
  items.text(d.name);
  items.text(d.description);
  items.text(d.body);
  items.text(d.fork ? "fork" : "inline_ctx");
  items.text(d.agent);
  items.text(d.model);
  items.text(d.shell);
  items.flag(d.disableModelInvocation);
  items.text(d.requiredFirst ? "required_first" : "advisory");
  for (const std::string& name : d.argumentNames) items.text(name);
  for (const std::string& tool : d.allowedTools) items.text(tool);
  for (const std::string& tool : d.disallowedTools) items.text(tool);
  for (const std::string& path : entry.subdirectories) {
    if (tagDirectories) items.text("directory");
    items.text(path);
  }
  for (const SkillFile& file : entry.files) {
    items.text(file.relativePath);
    items.flag(file.flag);
    items.text(file.content);
  }
}

}  // namespace engine::skills::internal
