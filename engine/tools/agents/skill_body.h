// Skill body rendering: a skill's SKILL.md body turned from a template into the plain text a
// model reads, for the Skill tool and Skill Runs (through Skill activation) and for skills
// preloaded into a subagent's prompt.
//
// What the template holds, and what becomes of it:
// - placeholders: "${ZOZIRI_SKILL_DIR}", "${ZOZIRI_PROJECT_DIR}", "${ZOZIRI_SESSION_ID}",
//   "$ARGUMENTS", "$ARGUMENTS[n]", "$n" and "$name" (a declared argument name) are filled in;
//   a placeholder without a value stays as written (the argument forms render as nothing);
// - shell blocks (a "```!" fenced block at the start of a line, or "!`command`" after a blank
//   or at the start of a line) run through the engine's process-wide shell (/bin/bash -c, else
//   /bin/sh -c, no prelude) in a process group of their own, each bounded by the time-out,
//   16 MiB of output and the abort flag; their standard output takes their place, one final
//   line feed removed (a carriage return before it stays). The child sees the engine's
//   environment without QUARNIKS_KG_API_KEY, with ZOZIRI_SKILL_DIR, ZOZIRI_PROJECT_DIR and
//   ZOZIRI_SESSION_ID set to the values given (left out when absent). A block that cannot run
//   becomes "[shell command failed: <ErrorName>]"; with shell disabled
//   "[shell command execution disabled by policy]", with the shell word "powershell"
//   "[powershell shell not supported in quarniks]";
// - file references ("@path" or "@\"path\"" after a blank or at the start of a line): the file's
//   bytes (at most 262,144) take the token's place when the path, with every symbolic link
//   resolved, lies inside the skill directory or the project directory, likewise resolved;
//   otherwise the token stays as written. "~" is the home directory.
// - when no text of the body names "$ARGUMENTS" and arguments were given, a last line
//   "ARGUMENTS: " + the arguments joined by single spaces is added.
//
// Rendering never fails because of the template: a problem leaves a marker or the template's
// text and a log line (modules "skill.inject", "skill.fileref"). Only OutOfMemory fails it.
// Runs on the caller's thread and blocks while a shell block runs; safe on several threads at
// once.
//
//   SkillRenderOptions options{.arguments = values, .skillDirectory = dir, .shell = "bash"};
//   auto text = renderSkillBody(entry.definition.body, options);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "engine/tools/shell/sandbox.h"

namespace engine::tools::agents {

// The time-out both callers give each shell block.
inline constexpr std::int64_t kSkillShellTimeoutMs = 10000;
// The output limit of one shell block.
inline constexpr std::uint64_t kSkillShellOutputLimit = 16777216;
// The largest file a reference may insert.
inline constexpr std::uint64_t kSkillFileReferenceLimit = 262144;

inline constexpr std::string_view kShellDisabledMarker = "[shell command execution disabled by policy]";
inline constexpr std::string_view kPowershellMarker = "[powershell shell not supported in quarniks]";
inline constexpr std::string_view kSandboxBlockedMarker = "[skill shell blocked: sandbox setup failed]";

// Borrowed for one call.
struct SkillRenderOptions {
  // The positional argument values.
  std::span<const std::string> arguments{};
  // Names for named placeholders: the name at position k stands for argument k.
  std::span<const std::string> argumentNames{};
  // The skill's directory (for a Skill Run or the Skill tool, the activation directory).
  std::optional<std::string_view> skillDirectory{};
  // The Session's project (workspace) directory.
  std::optional<std::string_view> projectDirectory{};
  std::optional<std::string_view> sessionId{};
  // The skill's declared shell word; "powershell" never runs a command.
  std::string_view shell = "bash";
  std::int64_t shellTimeoutMs = kSkillShellTimeoutMs;
  const support::AbortFlag* abortFlag = nullptr;
  // Consulted only when given and enabled; this build's wrapper never wraps, so a policy that
  // requires the sandbox blocks every command with kSandboxBlockedMarker.
  const SandboxSettings* sandboxPolicy = nullptr;
  // No shell command runs; each block becomes kShellDisabledMarker.
  bool shellDisabled = false;
};

// The rendered body, or OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> renderSkillBody(std::string_view body,
                                                                const SkillRenderOptions& options);

// The texts joined with single spaces; an empty list gives an empty text.
[[nodiscard]] std::string joinArguments(std::span<const std::string> arguments);

// Whether `candidate` is `directory` or lies below it. The directory is resolved to its real
// path first (every symbolic link followed); an empty directory, or one that cannot be
// resolved, contains nothing. `candidate` is compared as given, byte for byte, so callers pass
// it resolved too. Only "/" separates components ("\" is an ordinary byte of a Linux name).
[[nodiscard]] bool isWithinDirectory(std::string_view candidate, std::string_view directory);

}  // namespace engine::tools::agents
