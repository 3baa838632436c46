// The shell sandbox policy and the wrapper that would confine a command under it.
//
// This build has no sandbox to wrap commands in: sandboxWrapCommand never wraps. A policy that
// is enabled and requires the sandbox, without an allowed opt-out, therefore refuses every
// command with SandboxUnavailable; any other policy runs the command as given.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct SandboxSettings {
  bool enabled = false;
  // "dangerouslyDisableSandbox" is honoured only when this is set.
  bool allowOptOut = false;
  // Refuse to run a command unconfined.
  bool requireSandbox = false;
};

// A temporary profile file the wrapped command needs; deleted unless kept.
struct SandboxProfileFile {
  std::string path;
  bool kept = false;
};

struct SandboxWrap {
  // None: run the command as given.
  std::optional<std::string> command;
  SandboxProfileFile profile;
};

// SandboxUnavailable when the policy is enabled, the caller did not opt out and the policy
// requires the sandbox; otherwise success with no wrapping.
[[nodiscard]] std::expected<SandboxWrap, Error> sandboxWrapCommand(std::string_view command,
                                                                   const SandboxSettings& policy,
                                                                   std::string_view projectRoot,
                                                                   bool optOut);

// Deletes the profile file unless it is kept or there is none; errors are ignored.
void deleteFileQuiet(const SandboxProfileFile& file) noexcept;

}  // namespace engine::tools
