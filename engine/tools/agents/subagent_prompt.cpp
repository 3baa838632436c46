/*
 * Builds a child agent's system prompt by appending sections to one string in a fixed order: the
 * definition's own prompt, the environment lines, memory, instruction files, git status, then
 * skills. Section headings bring their own blank lines, so no separator is added between sections.
 * The memory check stands before the file and git work, so the one error the build returns costs
 * no I/O. The skill list is prepared beforehand by enabledPreloadSkills and reaches the build
 * through the context's skillCatalog.
 */
#include "engine/tools/agents/subagent_prompt.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/support/child_process.h"
#include "engine/support/home_directory.h"
#include "engine/support/logger.h"

namespace engine::tools::agents {
namespace {

// Compared with the length of directory, slash and file name together, so the longest path still
// opened has 98302 bytes.
constexpr std::size_t kInstructionPathLimit = 98303;
// How far the read loop grows the string once its capacity is used up; it does not cap the file.
constexpr std::size_t kReadChunk = 65536;
constexpr std::int64_t kGitStatusTimeoutMs = 5000;

// An empty list writes no line at all, not even the title. With the title "- Allowed tools: ", the
// names Read and Grep become "- Allowed tools: Read, Grep" and a line feed.
void appendJoined(std::string& out, std::string_view title, std::span<const std::string> names) {
  if (names.empty()) return;
  out += title;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  out += '\n';
}

std::string_view memoryScopeText(MemoryScope scope) noexcept {
  switch (scope) {
    case MemoryScope::User:
      return "This memory is user-scoped; keep learnings general across projects.";
    case MemoryScope::Project:
      return "This memory is project-scoped and may be shared; keep it specific to this project.";
    case MemoryScope::Local:
      return "This memory is local to this project and machine; do not assume teammates can see it.";
    // Falls to the empty view below; the prompt builder asks for a text only when the scope is
    // another one.
    case MemoryScope::None:
      break;
  }
  return {};
}

void appendGitSnapshot(std::string& out, std::string_view projectRoot,
                       const support::AbortFlag* abortFlag) {
  // -C makes git work in the project whatever this process's current directory is, and the root
  // stays one argument even with spaces in it. --porcelain is git's format for scripts, which
  // ignores the user's colour settings.
  const std::string argv[] = {"git", "-C", std::string(projectRoot), "status", "--porcelain"};
  support::CapturedRunOptions options;
  options.abortFlag = abortFlag;
  options.timeoutMs = kGitStatusTimeoutMs;
  options.outputLimit = 0;  // none
  auto status = support::runProcessOnce(argv, options);
  // Tested before the heading is written, so a failed run leaves the prompt as it was.
  if (!status) return;
  out += "\n\n# Git status (parent session snapshot)\n\n";
  if (status->empty()) {
    out += "(clean)\n";
    return;
  }
  out += "```\n";
  out += *status;
  // The text is not empty here, so back() is valid. The closing fence has to start a line of its
  // own, or it would not end the block.
  if (status->back() != '\n') out += '\n';
  out += "```\n";
}

// Follows the definition's order of names, not the catalog's, so a name listed twice is preloaded
// twice. skillCatalog is dereferenced without a check; the caller tests it for null first.
void appendSkillPreload(std::string& out, const AgentDefinition& definition,
                        const SubagentPromptContext& context) {
  for (const std::string& name : definition.skills) {
    const PreloadSkill* found = nullptr;
    for (const PreloadSkill& skill : *context.skillCatalog) {
      if (skill.name == name) {
        found = &skill;
        break;
      }
    }
    if (found == nullptr) {
      support::logCallSite("agent.preload", support::LogLevel::Warn, "skill not found: {}", name);
      continue;
    }
    // Decided before anything is appended, so such a skill leaves no heading behind.
    if (found->disableModelInvocation) {
      support::logCallSite("agent.preload", support::LogLevel::Warn,
                           "skipping disable-model-invocation skill: {}", name);
      continue;
    }
    out += "\n\n# Skill preload: ";
    out += name;
    out += "\n\n";
    // Calling an empty std::function would throw, so the raw body is used instead.
    if (!context.renderSkill) {
      out += found->body;
      continue;
    }
    auto rendered = context.renderSkill(*found);
    if (!rendered) {
      support::logCallSite("agent.preload", support::LogLevel::Warn, "render failed for {}: {}",
                           name, errorName(rendered.error()));
      continue;
    }
    out += *rendered;
  }
}

}  // namespace

void appendInstructionFile(std::string& out, std::string_view directory, std::string_view fileName,
                           std::string_view label) {
  std::string path(directory);
  path += '/';
  path += fileName;
  if (path.size() >= kInstructionPathLimit) return;
  // The file is read straight into the prompt after its heading, with room for its size made
  // once; a file that cannot be read, or is empty, takes its heading away again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // Only a hint for the reserve below: when it is 0 or the file grows meanwhile, the loop still
  // reads to the end.
  const std::size_t expected =
      ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // start lies before the heading and body after it. Both are offsets, which stay valid when the
  // string reallocates; the last step compares with body to see whether any byte came, and cuts
  // back to start to drop the heading and any partial text.
  const std::size_t start = out.size();
  out += "\n\n# ";
  out += label;
  out += "\n\n";
  // With body at 100 and an 11-byte file, the capacity becomes at least 112: one read can take all
  // 11 bytes and the next still has a byte of room in which to meet the end.
  const std::size_t body = out.size();
  // One byte more than the size, so the read that finds the end needs no second allocation.
  if (out.capacity() < body + expected + 1) out.reserve(std::max(body + expected + 1, 2 * out.capacity()));
  bool failedRead = false;
  for (;;) {
    const std::size_t used = out.size();
    // The room left (at least the one byte for the read that finds the end), else a chunk more.
    const std::size_t room = out.capacity() > used ? out.capacity() - used : kReadChunk;
    ssize_t got = 0;
    // read fills the string's own storage, with no buffer between. The returned length is the old
    // one plus the bytes got, so an error or the end of the file leaves the text unchanged.
    out.resize_and_overwrite(used + room, [&](char* bytes, std::size_t) {
      got = ::read(fd, bytes + used, room);
      return used + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    // A signal interrupted the read before any byte arrived, so the same read is simply tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failedRead = true;
    if (got <= 0) break;
  }
  ::close(fd);
  if (failedRead || out.size() == body) out.resize(start);
}

std::vector<PreloadSkill> enabledPreloadSkills(const skills::SkillCatalog& catalog,
                                               std::span<const std::uint8_t> enabled) {
  std::vector<PreloadSkill> out;
  // Bounded by both lengths: surplus flags are ignored, and the index never passes the end of the
  // flags.
  for (std::size_t i = 0; i < catalog.skills.size() && i < enabled.size(); ++i) {
    if (enabled[i] == 0) continue;
    const skills::SkillEntry& entry = catalog.skills[i];
    out.push_back(PreloadSkill{.name = entry.skillPolicyKey,
                               .body = entry.definition.body,
                               .shell = entry.definition.shell,
                               .directory = entry.sourceRoot + "/" + entry.skillPolicyKey,
                               .disableModelInvocation = entry.definition.disableModelInvocation});
  }
  return out;
}

std::expected<std::string, Error> buildSubagentSystemPrompt(const AgentDefinition& definition,
                                                            const SubagentPromptContext& context) {
  std::string out = definition.prompt;
  out += "\n\n# Environment\n";
  out += "- You are running as a subagent (agent type: " + definition.name + ").\n";
  if (!context.workingDirectory.empty()) {
    out += "- Working directory: ";
    out += context.workingDirectory;
    out += '\n';
  }
  if (!context.projectRoot.empty()) {
    out += "- Project root: ";
    out += context.projectRoot;
    out += '\n';
  }
  // Only the exact lowercase word falls back to the parent's model; "Inherit" is printed as a
  // model name. With neither model known, the line is left out.
  if (!definition.model.empty() && definition.model != "inherit") {
    out += "- Model: " + definition.model + "\n";
  } else if (!context.parentModel.empty()) {
    out += "- Model: ";
    out += context.parentModel;
    out += '\n';
  }
  // The override replaces the definition's list and is not merged with it; an empty override
  // therefore drops the line.
  appendJoined(out, "- Allowed tools: ",
               context.allowedToolsOverride != nullptr ? *context.allowedToolsOverride
                                                       : definition.tools);
  appendJoined(out, "- Disallowed tools: ", definition.disallowedTools);

  if (definition.memoryScope != MemoryScope::None) {
    if (context.memoryDirectory.empty()) return std::unexpected(Error::AgentMemoryBaseUnavailable);
    out += "\n\n# Persistent Agent Memory\n\nYou have a persistent memory directory at `";
    out += context.memoryDirectory;
    out += "`. ";
    out += memoryScopeText(definition.memoryScope);
    out +=
        "\nRead `MEMORY.md` there before relying on prior learnings. Store durable notes as "
        "Markdown files and maintain `MEMORY.md` as a concise index. Use only Read, Write, and "
        "Edit for this directory; do not write outside it merely for memory.\n";
  }

  // The flag alone decides this, not the agent's name. Memory above and skills below are added for
  // read-only agents too.
  if (!context.readOnlyAgent) {
    if (const std::optional<std::string> home = support::homeDirectory()) {
      appendInstructionFile(out, *home, ".zoziri/VUZOVI.du", "User VUZOVI.du");
    }
    if (!context.stateRoot.empty()) {
      appendInstructionFile(out, context.stateRoot, "VUZOVI.du", "User tessel VUZOVI.du");
    }
    if (!context.projectRoot.empty()) {
      appendInstructionFile(out, context.projectRoot, "VUZOVI.du", "Project VUZOVI.du");
      appendInstructionFile(out, context.projectRoot, "ZOZIRI.local.md", "Project ZOZIRI.local.md");
      appendGitSnapshot(out, context.projectRoot, context.abortFlag);
    }
  }

  if (context.skillCatalog != nullptr && !definition.skills.empty()) {
    appendSkillPreload(out, definition, context);
  }
  return out;
}

}  // namespace engine::tools::agents
