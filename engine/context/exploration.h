// Telling whether the agent is still only looking around or has started to produce something:
// every finished tool call is exploration (it only gathered information), bookkeeping (it
// managed tasks, jobs, notifications or tools without touching the work) or other (it changed
// something, or could have).
//
// - classifyToolCall: by tool name, and for Bash by its command line (classifyBashCommand).
// - classifyBashCommand: exploration only when every simple command of the line is a known
//   reading program used without the options or redirections that would make it write or run
//   something else; bookkeeping when the line holds nothing to judge (only shell keywords);
//   other for anything the analysis cannot vouch for.
// - countExplorationCalls: the run's ExplorationCounter, which counts exploration calls until
//   the first call that produced something.
//
// The analysis is conservative text work, linear in the command's length: it never runs a
// shell, compares bytes exactly and case-sensitively, and every doubt (a missing or
// undecodable command, a substitution, an unknown program, an unreadable sed script, running out
// of memory) answers other. It judges each segment as the split finds it and allocates only a
// working copy of a command holding a descriptor duplication, from the memory resource the
// caller gives. Pure; the counter belongs to the run and its thread.
//
//   classifyShellCommandText("ls -la && cat README.md | head -50");  // Exploration
//   classifyShellCommandText("ls > files.txt");                      // Other
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "engine/tools/core/queued_call.h"

namespace engine::context {

enum class ToolCallClass : std::uint8_t { Exploration = 0, Bookkeeping = 1, Other = 2 };

// One per run, zero at its start.
struct ExplorationCounter {
  // Saturates at the u32 maximum.
  std::uint32_t explorations = 0;
  // Set once the run has produced something; from then on nothing is counted.
  bool producing = false;
};

// Bash: classifyBashCommand. Exploration: Read, Grep, Glob, CodeMap, FindSymbol, ReadArtifact,
// WebFetch, WebSearch, ReadMcpResourceTool, ListMcpResourcesTool, KgRecall, KgContext.
// Bookkeeping: TaskCreate, TaskUpdate, TaskList, TaskGet, KgRemember, ToolSearch, BashOutput,
// KillShell, TaskOutput, TaskStop, Monitor, PushNotification, AskUserQuestion, CronCreate,
// CronDelete, CronList, SendMessage, FormalAuditTask, Skill. Every other name (MCP tools, the
// file-changing tools, subagents) is other.
[[nodiscard]] ToolCallClass classifyToolCall(
    std::string_view toolName, std::string_view input,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

// Classifies the "command" string of a Bash call's input JSON; other when it is missing or does
// not decode.
[[nodiscard]] ToolCallClass classifyBashCommand(
    std::string_view input, std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

// The same analysis over a decoded command line.
[[nodiscard]] ToolCallClass classifyShellCommandText(
    std::string_view command, std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

// For each call that ran: a call that produced something (call_evidence.h) or is of class other
// sets producing; before that, each exploration call counts. Calls without output that produced
// nothing are skipped.
void countExplorationCalls(ExplorationCounter& counter, std::span<const tools::QueuedToolCall> batch,
                           std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

// The steps of the program rules, for their tests.

// True when some word (split at spaces and tabs) equals a flag; or, for a two-byte flag "-x",
// is at least two bytes, starts with "-" and has "x" second ("-ofile" matches "-o"); or, for a
// longer flag, starts with the flag and "=" ("--output=" matches "--output").
[[nodiscard]] bool hasForbiddenFlag(std::string_view words, std::span<const std::string_view> flags) noexcept;

struct SedScriptWord {
  std::string_view script;
  // What follows the script word.
  std::string_view rest;
};

// Reads the sed script that starts the text: to the next single quote, to the next unescaped
// double quote (the closing quote must end the word), or the rest of a bare word. None for an
// unterminated quote, a quote that does not end the word, and a bare or double-quoted script
// holding "$".
[[nodiscard]] std::optional<SedScriptWord> readSedScriptWord(std::string_view text) noexcept;

// True for a script of addresses and the commands that only print, branch or edit the pattern
// space (no w, r, e, a, i, c, and no s flag but I, M, g, i, m, p and digits). Empty is safe.
[[nodiscard]] bool isSafeSedScript(std::string_view script) noexcept;

// The words after "git remote": none, or "-v", "--verbose", "show" or "get-url" first.
[[nodiscard]] bool isReadOnlyGitRemote(std::string_view words) noexcept;

// The words after "git config": one of them "-l", "--list", "--get", "--get-all",
// "--get-regexp" or "--get-urlall".
[[nodiscard]] bool isReadOnlyGitConfig(std::string_view words) noexcept;

}  // namespace engine::context
