// The digest inputs shared by the skill entry and the catalog revision: length-prefixed text
// items and flag items fed into one SHA-256, and the content items of an entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/skills/skill_entry.h"
#include "platform/crypto/sha256.h"

namespace engine::skills::internal {

class DigestItems {
 public:
  // The text's byte length as an 8-byte big-endian integer, then its bytes.
  void text(std::string_view t) noexcept;
  // An 8-byte big-endian 1 or 0.
  void flag(bool b) noexcept;
  // The digest of everything fed, as 64 lower-case hex characters.
  [[nodiscard]] std::string hex();

 private:
  void number(std::uint64_t n) noexcept;
  platform::crypto::Sha256 sha_;
};

// The definition and content items of an entry in content_revision order. The catalog revision
// feeds the same items with the text "directory" before each subdirectory path.
void feedContentItems(DigestItems& items, const SkillEntry& entry, bool tagDirectories) noexcept;

}  // namespace engine::skills::internal
