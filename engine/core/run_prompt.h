// A facade Run's system prompt: the sixteen kernel sections (identity, safety policy, the working
// rules, tool usage, deferred tools, tone, environment and the empty generated sections), the
// Session's prompt profile merged into them (prompt_profiles_merge.h), and the list joined into
// the prompt with its manifest. Assembled once per Run.
//
//   auto prompt = assembleRunPrompt({.toolNames = names, .profile = core.promptProfile.entries(),
//                                    .model = core.model, .workspaceRoot = root});
//   if (!prompt) ... OutOfMemory; else prompt->text, prompt->manifest, prompt->digest
//
// The tool usage section may be replaced for every Run through the environment variable
// "QUARNIKS_PROMPT_OVERRIDE_USING_TOOLS" (standard padded base64 of a non-empty text); a value
// that is not such a text is ignored. The environment section reads SHELL.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/grants.h"
#include "engine/core/prompt_profiles.h"
#include "engine/core/prompt_profiles_merge.h"
#include "engine/support/errors.h"

namespace engine::core {

// A tool of the Run whose schema is not loaded until the model asks for it.
struct DeferredPromptTool {
  std::string_view name;
  std::string_view description;
};

struct RunPromptInput {
  std::span<const std::string_view> toolNames{};  // the Run's tools, in list order
  // Bound tools marked deferred (MCP bindings), in binding order.
  std::span<const DeferredPromptTool> deferredTools{};
  std::span<const PromptProfileEntry> profile{};
  std::string_view model{};
  std::string_view workspaceRoot{};
};

// The assembled prompt owns its sections: the manifest's ids point into them.
struct RunPrompt {
  // Sorted by order: what a later assembly compares its own with.
  std::vector<PromptSection> sections;
  std::string text;
  platform::crypto::Sha256Digest digest{};
  std::vector<PromptManifestEntry> manifest;
};

// OutOfMemory when a part cannot be built. When `previous` was assembled from sections equal to
// this Run's (ids, orders, texts, classes, flags and origins), it is returned as it is: its text,
// digests and manifest describe this prompt too, and are not computed again.
[[nodiscard]] std::expected<std::shared_ptr<const RunPrompt>, Error> assembleRunPrompt(
    const RunPromptInput& input, const std::shared_ptr<const RunPrompt>& previous = nullptr) noexcept;

// The "# Environment" section: working directory, git repository, platform, shell, OS, model,
// the knowledge cutoff when the model is known, and the identity line with the built-in
// identity. Reads SHELL.
[[nodiscard]] std::string buildEnvironmentSection(std::string_view model, std::string_view workspaceRoot,
                                                  bool builtinIdentity);

// The description of a deferred tool on one line: whitespace runs folded into one space,
// trimmed, cut at a character boundary at or before byte 120 followed by "…"; "(no
// description)" when nothing is left.
[[nodiscard]] std::string normaliseDeferredDescription(std::string_view description);

// Appends one "\n- <name> — <description>" line, after the header when it is the first.
void appendDeferredToolLine(std::string& section, bool& headerWritten, std::string_view name,
                            std::string_view description);

// The knowledge cutoff the model name matches (ASCII case-insensitive), or empty.
[[nodiscard]] std::string_view knowledgeCutoffFor(std::string_view model) noexcept;

// SHA-256 over the prompt digest and, per section in order, its id length (u64 LE), order (i64
// LE), origin, class, id and digest: two manifests with equal fingerprints describe one prompt.
[[nodiscard]] Digest32 promptManifestFingerprint(const platform::crypto::Sha256Digest& promptDigest,
                                                 std::span<const PromptManifestEntry> manifest) noexcept;

}  // namespace engine::core
