// The system prompt of a child agent: the definition's own prompt, an environment block
// (agent type, directories, model, tool lines), and the optional sections for persistent
// memory, the instruction files (VUZOVI.du of the home, of the state directory and of the
// project, and the project's ZOZIRI.local.md), a git status snapshot of the project and
// preloaded skills.
//
// A missing or unreadable instruction file, a failing git and an unknown or unrenderable skill
// leave their section out (the skill cases with a WARN line of module "agent.preload"); the
// build fails only with AgentMemoryBaseUnavailable, when the definition keeps a memory and no
// directory was resolved for it. Read-only agent types ("Explore", "Plan") get no instruction
// files and no git snapshot. Instruction files and git output are taken whole. Safe to call
// from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_catalog.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools::agents {

// A skill the parent run has enabled, as the preload reads it.
struct PreloadSkill {
  std::string name;
  std::string body;
  // The declared shell word ("bash" or "powershell").
  std::string shell;
  std::string directory;
  bool disableModelInvocation = false;
};

// The catalog's skills whose flag is set (flag i for skill i, as a Session's resolved Skill
// policy holds them; a skill past the last flag counts as disabled), in catalog order, as the
// preload reads them: named by invocation name, with the definition's body, shell and
// disable-model-invocation flag, and the skill's folder (its source root joined with the
// invocation name, which is the folder's name).
[[nodiscard]] std::vector<PreloadSkill> enabledPreloadSkills(const skills::SkillCatalog& catalog,
                                                             std::span<const std::uint8_t> enabled);

// Renders one preloaded skill's body for the child's prompt (the skill body renderer, with no
// arguments, the skill's directory, the project root, the session id and the skill's shell).
using SkillBodyRenderer = std::function<std::expected<std::string, Error>(const PreloadSkill&)>;

struct SubagentPromptContext {
  std::string_view workingDirectory;
  std::string_view projectRoot;
  // Named as the model when the definition names none.
  std::string_view parentModel;
  std::string_view sessionId;
  // The skills the parent run has enabled; none: no preload.
  const std::vector<PreloadSkill>* skillCatalog = nullptr;
  // Without one the body is preloaded as it stands.
  SkillBodyRenderer renderSkill;
  const support::AbortFlag* abortFlag = nullptr;
  // The engine's user-level state directory (its VUZOVI.du is the "User tessel VUZOVI.du").
  std::string_view stateRoot;
  // The resolved memory directory; empty when none was resolved.
  std::string_view memoryDirectory;
  // The tools the child is granted, when the definition lists its allowed tools.
  const std::vector<std::string>* allowedToolsOverride = nullptr;
  bool readOnlyAgent = false;
};

[[nodiscard]] std::expected<std::string, Error> buildSubagentSystemPrompt(
    const AgentDefinition& definition, const SubagentPromptContext& context);

// Appends "\n\n# " + label + "\n\n" + the file's bytes when <directory>/<fileName> can be read
// and is not empty; nothing otherwise.
void appendInstructionFile(std::string& out, std::string_view directory, std::string_view fileName,
                           std::string_view label);

}  // namespace engine::tools::agents
