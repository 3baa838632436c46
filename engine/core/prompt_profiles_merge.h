// What a prompt profile does to a Run's system prompt: the profile's entries applied, in profile
// order, to the Run's list of kernel sections, and the list joined into the prompt text with its
// manifest (the digest of the whole prompt and of every section in it).
//
//   std::vector<PromptSection> sections = ...;             // the Run's kernel sections, in table order
//   if (auto merged = mergePromptProfile(sections, profile.entries(), model, root); !merged) ...
//   auto prompt = joinPromptSections(sections);            // sorted by order, joined with "\n\n"
//
// The profile has passed validatePromptProfile (the setter and the checkpoint reader both make
// sure); an entry naming a section the list lacks changes nothing. Only reads its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/prompt_profiles.h"
#include "engine/support/errors.h"
#include "platform/crypto/sha256.h"

namespace engine::core {

// The platform the "{{platform}}" variable names.
inline constexpr std::string_view kPromptProfilePlatform = "linux";

enum class PromptSectionOrigin : std::uint8_t { kernel = 0, host = 1 };

// One section of a Run's prompt.
struct PromptSection {
  std::string id;
  std::int64_t order = 0;
  std::string text;
  KernelSectionClass sectionClass = KernelSectionClass::locked;
  bool optional = false;  // left out of the prompt while its text is empty
  PromptSectionOrigin origin = PromptSectionOrigin::kernel;
};

// False when the profile replaces "quarniks:identity": the Run then uses the short task section
// and the environment section loses its identity line.
[[nodiscard]] bool builtinIdentityInUse(std::span<const PromptProfileEntry> entries) noexcept;

// The text with every "{{model}}", "{{workspace_root}}" and "{{platform}}" filled in; anything
// else, including a malformed "{{", stays as written. OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> interpolateProfileText(std::string_view text, std::string_view model,
                                                                       std::string_view workspaceRoot) noexcept;

// Applies the entries in order: add appends a removable, optional host section; replace gives a
// section of the same id the entry's text and the host origin, keeping its order and class,
// unless the section is optional with an empty text (then nothing changes); remove deletes the
// section. Interpolated texts are filled in first. OutOfMemory, with the list possibly part
// changed (the caller drops it).
[[nodiscard]] std::expected<void, Error> mergePromptProfile(std::vector<PromptSection>& sections,
                                                            std::span<const PromptProfileEntry> entries,
                                                            std::string_view model,
                                                            std::string_view workspaceRoot) noexcept;

struct PromptManifestEntry {
  std::string_view id;  // points into the section list
  std::int64_t order = 0;
  PromptSectionOrigin origin = PromptSectionOrigin::kernel;
  KernelSectionClass sectionClass = KernelSectionClass::locked;
  platform::crypto::Sha256Digest digest{};
};

struct AssembledPrompt {
  std::string text;
  platform::crypto::Sha256Digest digest{};
  std::vector<PromptManifestEntry> manifest;  // the sections in the prompt, in prompt order
};

// Sorts the sections by order (stable: equal orders keep list order) and joins the texts with
// "\n\n", leaving out optional sections with an empty text, which the manifest omits as well.
// The manifest's ids point into `sections`. OutOfMemory.
[[nodiscard]] std::expected<AssembledPrompt, Error> joinPromptSections(std::vector<PromptSection>& sections) noexcept;

}  // namespace engine::core
