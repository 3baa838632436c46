// The prompt pieces of the engine's documents: the prompt profile's operations and the prompt
// manifest, read by the shared value rules and checked after reading.
#pragma once

#include <cstdint>
#include <expected>

#include "app/tasks/documents/document_reading.h"

namespace app {

struct PromptProfileOp {
  std::uint8_t op = 0;  // add 0, replace 1, remove 2
  DocText id;
  std::int64_t order = 0;
  DocText text;
  bool interpolate = false;
};

struct PromptManifestSection {
  DocText id;
  std::int64_t order = 0;
  std::uint8_t origin = 0;        // kernel 0, host 1
  std::uint8_t sectionClass = 0;  // locked 0, replaceable 1, removable 2, generated 3
  DocText sha256;
};

struct PromptManifest {
  DocText sha256;
  DocList<PromptManifestSection> sections;
};

inline constexpr std::size_t kMaxPromptProfileOps = 64;
inline constexpr std::size_t kMaxPromptManifestSections = 128;

[[nodiscard]] std::expected<PromptManifest, Error> readPromptManifest(DocReader& reader, Node value) noexcept;
[[nodiscard]] std::expected<PromptProfileOp, Error> readPromptProfileOp(DocReader& reader, Node value) noexcept;

// "host:" or "quarniks:" and a name of 1 to 64 of a-z 0-9 . - _, not starting with . - _.
[[nodiscard]] bool isPromptSectionId(std::string_view id) noexcept;
// InvalidPayload when the profile or manifest breaks its rules.
[[nodiscard]] std::expected<void, Error> checkPromptProfile(std::span<const PromptProfileOp> ops) noexcept;
[[nodiscard]] std::expected<void, Error> checkPromptManifest(const PromptManifest& manifest) noexcept;

}  // namespace app
