/*
 * Provides the Skill tool as a layer over a parent tool source: other calls pass down, while a
 * Skill call is parsed, resolved in the bound catalog and activated. An inline skill returns its
 * instructions as the tool's result, and its activation stays held while its overlay becomes the
 * restriction for later calls. A forked skill runs in a child agent, whose notices a collector
 * turns into an answer on their way to the host, and is released as soon as the child ends. The
 * child gets a layer of its own, one level deeper, so skills can nest up to a depth limit.
 * Restrictions, scopes and gates refer to each other by raw pointer, so release() has to come
 * after the last call made through the layer.
 */
#include "engine/core/skill_tool.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "engine/core/builtin_tool_source.h"
#include "engine/core/host_round_trips.h"
#include "engine/core/session_hooks.h"
#include "engine/core/prompt_profiles_merge.h"
#include "engine/core/run_events.h"
#include "engine/core/run_execution.h"
#include "engine/core/run_mcp_binding.h"
#include "engine/core/run_prompt.h"
#include "engine/core/skill_resolution.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/run_callbacks.h"
#include "engine/support/logger.h"
#include "engine/loop/run_agent.h"
#include "engine/loop/run_options.h"
#include "engine/support/text.h"
#include "engine/tools/permissions/permission_decision.h"
#include "platform/json/parse.h"

namespace engine::core {
namespace {

// The text ends with a newline because buildSkillToolDescription appends one line for each listed
// skill directly after it.
constexpr std::string_view kDescriptionHeader =
    "Execute one Skill from the bound immutable catalog. When a listed Skill's description clearly matches the "
    "user's request, calling Skill before any other tool or response is a blocking requirement. Never merely "
    "imitate, mention or summarise a matching Skill: call this tool with its exact canonical name and follow the "
    "instructions it returns. Do not guess a name, and do not invoke a marginal match. Values are positional. "
    "Skill is a serialization boundary: later calls use its narrowed policy. Available:\n";

constexpr std::string_view kSubagentSectionText =
    "You are a subagent. Complete the task and return a concise final answer.";

// Tests ASCII blanks alone. The bytes of a multi-byte UTF-8 character are all 0x80 or above, so a
// split at a blank cannot cut one in two.
bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Joins the words of text to out with single spaces, so " a\n  b " becomes "a b". Newlines have to
// go because a skill takes one line of the tool's description. A second call goes on after a
// space, which is how two fields become one summary.
void appendWords(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // Reached when text ends in blanks; without the break a space would be added with no word
    // after it.
    if (i == start) break;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(start, i - start));
  }
}

std::string skillSummary(const skills::SkillEntry& entry) {
  std::string summary;
  appendWords(summary, entry.definition.description);
  appendWords(summary, entry.definition.whenToUse);
  // A summary below the limit is kept whole. The limit counts bytes, not characters.
  if (summary.size() < kSkillSummaryCutAt) return summary;
  // The loop below reads summary[cut], so kSkillSummaryKeep must not exceed kSkillSummaryCutAt. It
  // steps back over continuation bytes: a cut at the last byte of a three-byte character moves
  // back two, and the whole character is dropped rather than half of it kept.
  std::size_t cut = kSkillSummaryKeep;
  while (cut > 0 && (static_cast<unsigned char>(summary[cut]) & 0xC0) == 0x80) --cut;
  summary.resize(cut);
  while (!summary.empty() && summary.back() == ' ') summary.pop_back();
  // The three bytes are the UTF-8 form of the ellipsis character, so a shortened summary can be up
  // to three bytes longer than kSkillSummaryKeep.
  summary.append("\xE2\x80\xA6");
  return summary;
}

// Whether the policy fits the catalog: resolved against it, one decision per entry.
bool policyFits(const skills::SkillCatalog& catalog, const skills::ResolvedSkillPolicy* policy) noexcept {
  // The catalogs are compared by address: a policy resolved against another catalog with the same
  // contents does not fit. The size check keeps enabled[index] in range.
  return policy != nullptr && policy->catalog == &catalog && policy->enabled.size() == catalog.skills.size();
}

// Whether the model may be told of a skill. With decisionsApply false the policy is not looked at
// and may be null; with it true, a policy that does not fit the catalog hides each skill rather
// than showing it.
bool listed(const skills::SkillCatalog& catalog, const skills::ResolvedSkillPolicy* policy, bool decisionsApply,
            std::size_t index) noexcept {
  if (catalog.skills[index].definition.disableModelInvocation) return false;
  if (!decisionsApply) return true;
  return policyFits(catalog, policy) && policy->enabled[index] == 1;
}

// Holds the properties alone. That "name" is required is stated separately, in the layer's
// definition and in runEntry.
providers::SchemaObject skillInputSchema() {
  providers::SchemaObject name{{"type", "string"},
                               {"description", "Canonical invocation_name from the bound Skill catalog"}};
  providers::SchemaObject values{{"type", "array"},
                                 {"description", "Optional positional argument values in declared order"},
                                 {"items", providers::SchemaObject{{"type", "string"}}}};
  return providers::SchemaObject{{"name", std::move(name)}, {"values", std::move(values)}};
}

// The two halves have to stay together: changing sections after the join would leave the
// manifest's ids pointing at nothing.
struct ChildPrompt {
  std::vector<PromptSection> sections;  // the manifest's ids point here
  AssembledPrompt assembled;
};

// Copies the ids into strings of its own, so the journal's manifest does not depend on the
// prompt's lifetime.
journal::PromptManifest journalManifestOf(const AssembledPrompt& prompt) {
  journal::PromptManifest manifest;
  manifest.digest = prompt.digest;
  for (const PromptManifestEntry& entry : prompt.manifest) {
    // The origin and the class are cast by number, so the journal's enums have to keep the same
    // values as the prompt's.
    manifest.sections.push_back(journal::PromptSection{.id = std::string(entry.id),
                                                       .order = entry.order,
                                                       .origin = static_cast<journal::PromptOrigin>(entry.origin),
                                                       .sectionClass = static_cast<journal::PromptClass>(entry.sectionClass),
                                                       .digest = entry.digest});
  }
  return manifest;
}

// The child's system prompt: the subagent section and the environment section, with the
// Session's prompt profile merged in.
std::expected<std::unique_ptr<ChildPrompt>, Error> childSystemPrompt(SessionCore& core) {
  const auto profile = core.promptProfile.entries();
  std::vector<PromptSection> sections;
  sections.push_back(PromptSection{.id = "quarniks:subagent",
                                   .order = -1000,
                                   .text = std::string(kSubagentSectionText),
                                   .sectionClass = KernelSectionClass::replaceable});
  sections.push_back(PromptSection{
      .id = "quarniks:env",
      .order = 9000,
      .text = buildEnvironmentSection(core.model, core.layout.workspaceRoot, builtinIdentityInUse(profile)),
      .sectionClass = KernelSectionClass::generated});
  // The profile is merged before the join, so the digest and the manifest describe the prompt that
  // is really sent.
  if (auto merged = mergePromptProfile(sections, profile, core.model, core.layout.workspaceRoot); !merged) {
    return std::unexpected(merged.error());
  }
  auto prompt = std::make_unique<ChildPrompt>();
  prompt->sections = std::move(sections);
  // Joined only once the sections lie in the returned object, since the manifest refers to the ids
  // stored there.
  auto joined = joinPromptSections(prompt->sections);
  if (!joined) return std::unexpected(joined.error());
  prompt->assembled = std::move(*joined);
  return prompt;
}

// The Session's tools as a child's run entries, in the Session's order.
std::vector<tools::RunToolEntry> sessionRunEntries(SessionCore& core, std::expected<void, Error>& status) {
  std::vector<tools::RunToolEntry> entries;
  tools::ToolSetOptions options;
  // The names are gathered in a pass of their own, because a built-in tool's description is made
  // from the full set of offered tools.
  for (const ToolRegistryEntry* entry : core.tools) options.offeredToolNames.emplace_back(entry->name);
  for (const ToolRegistryEntry* entry : core.tools) {
    tools::RunToolEntry& out = entries.emplace_back();
    out.name = entry->name;
    if (entry->kind == ToolEntryKind::Builtin && entry->row != nullptr) {
      auto description = entry->row->description(options);
      if (!description) {
        // The error travels through status. An empty list is also what a Session without tools
        // gives, so the caller has to check status and not the list.
        status = std::unexpected(description.error());
        return {};
      }
      out.description = std::move(*description);
      // A built-in entry carries its row and leaves properties and required empty; the copies
      // below serve the other kinds, and a built-in without a row.
      out.builtinRow = entry->row;
      continue;
    }
    out.description = entry->description;
    out.properties = entry->inputSchema.properties;
    out.required = entry->inputSchema.required;
  }
  return entries;
}

}  // namespace

std::string formatSkillHeader(std::string_view name, std::string_view body, bool forked) {
  std::string out;
  // 9 is the length of "# Skill: ", and 11 covers " (forked)" with its 9 characters and the two
  // newlines.
  out.reserve(9 + name.size() + 11 + body.size());
  out.append("# Skill: ").append(name);
  if (forked) out.append(" (forked)");
  out.append("\n\n").append(body);
  return out;
}

// Lists the skills in catalog order. When none may be listed, the header stands alone.
std::string buildSkillToolDescription(const skills::SkillCatalog& catalog, const skills::ResolvedSkillPolicy* policy,
                                      bool decisionsApply) {
  std::string out(kDescriptionHeader);
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    if (!listed(catalog, policy, decisionsApply, i)) continue;
    const skills::SkillEntry& entry = catalog.skills[i];
    out.append("- ").append(entry.skillPolicyKey).append(": ").append(skillSummary(entry)).push_back('\n');
  }
  return out;
}

// The key of the one listed skill marked requiredFirst. The view points into the catalog and lives
// no longer than it does.
std::optional<std::string_view> requiredFirstSkill(const skills::SkillCatalog& catalog,
                                                   const skills::ResolvedSkillPolicy* policy, bool decisionsApply) {
  if (decisionsApply && !policyFits(catalog, policy)) return std::nullopt;
  std::optional<std::string_view> found;
  std::size_t count = 0;
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    if (!listed(catalog, policy, decisionsApply, i) || !catalog.skills[i].definition.requiredFirst) continue;
    ++count;
    found = catalog.skills[i].skillPolicyKey;
  }
  // Two skills that both ask to come first cancel each other out: the count is 2 and neither is
  // required.
  return count == 1 ? found : std::nullopt;
}

// Has to agree with the way buildSkillToolLayer sets offered_, or the Session would announce a
// tool that its layer does not run.
bool sessionOffersSkillTool(const ::Session& session) noexcept {
  const skills::SkillCatalog* catalog = boundSkillCatalog(session);
  return catalog != nullptr && anyModelInvocableSkill(*catalog, &session.skills.policy, true);
}

// ---- The child output collector ----

namespace {

// The context is the collector that queue() put there. The tag is ignored, as a collector serves a
// single child.
void collectorReport(void* context, const run::RunTag&, const run::RunStatusNotice& notice) {
  static_cast<ChildOutputCollector*>(context)->collect(notice);
}

// What the host sees of a child started by the Skill tool. Tool starts and results are held back
// here, though the collector still works with them.
bool passedWhenFiltered(std::uint8_t kind) noexcept {
  using run::NoticeKind;
  return kind == static_cast<std::uint8_t>(NoticeKind::TextChunk) || kind == static_cast<std::uint8_t>(NoticeKind::Usage) ||
         kind == static_cast<std::uint8_t>(NoticeKind::LineEnd) ||
         kind == static_cast<std::uint8_t>(NoticeKind::ToolDecision);
}

// The bound MCP tools as the child's run entries, in binding order; the layer under the Skill
// layer runs them.
std::expected<void, Error> appendMcpRunEntries(const RunMcpBinding& binding, std::vector<tools::RunToolEntry>& entries) {
  try {
    const auto bound = binding.layer->boundTools();
    // The arrays are read side by side below, so entry i has to mean the same tool in each; a
    // different length shows that they do not belong together.
    if (bound.size() != binding.definitions.size()) return std::unexpected(Error::InvalidMcpBinding);
    // The extra place is for the Skill tool's entry, which runForkedSkillChild adds after these.
    entries.reserve(entries.size() + bound.size() + 1);
    for (std::size_t i = 0; i < bound.size(); ++i) {
      tools::RunToolEntry entry;
      entry.name = std::string(binding.definitions[i].name);
      entry.description = std::string(binding.definitions[i].description);
      entry.properties = binding.properties[i];
      entry.required.assign(binding.required[i].begin(), binding.required[i].end());
      entry.mcpServer = bound[i]->nameSpace;
      entries.push_back(std::move(entry));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// The queue holds this collector's address, so the collector has to outlive the run. With no poll
// function the child receives no user messages on its way.
run::UserMessageQueue ChildOutputCollector::queue() noexcept {
  return run::UserMessageQueue{.context = this, .reportStatus = &collectorReport, .pollUserMessage = nullptr};
}

// Builds the child's answer from what it said after its last tool activity. Text "a", a kept
// segment end, a tool call and its result, then text "b" and a kept segment end give "b": both the
// call and the result start the output over.
void ChildOutputCollector::collect(const run::RunStatusNotice& notice) {
  // The lock is held through the emit at the end, so notices reach the host one at a time and in
  // the order they were collected.
  std::lock_guard guard(lock_);
  // After a failed allocation the text would have a gap, so collecting stops for good and
  // takeOutput reports the error; the host still gets its notices.
  if (!sticky_) {
    try {
      switch (static_cast<run::NoticeKind>(notice.kind)) {
        case run::NoticeKind::TextChunk:
          if (const auto* text = std::get_if<run::TextPayload>(&notice.payload)) current_.append(text->text);
          break;
        case run::NoticeKind::ToolCallStart:
          collected_.clear();
          current_.clear();
          if (const auto* call = std::get_if<run::ToolCallPayload>(&notice.payload)) {
            // The strings are copied, so that the entry does not depend on the notice once this
            // call returns.
            open_.push_back(OpenCall{std::string(call->first), std::string(call->toolName), std::string(call->input)});
          }
          break;
        case run::NoticeKind::ToolResult:
          collected_.clear();
          current_.clear();
          if (const auto* result = std::get_if<run::ToolResultPayload>(&notice.payload)) {
            auto it = std::find_if(open_.begin(), open_.end(),
                                   [&](const OpenCall& c) { return c.id == result->toolUseId; });
            if (it != open_.end()) {
              *it = std::move(open_.back());
              // The last entry has taken the place of the finished one, so open_ does not keep the
              // order in which calls started.
              open_.pop_back();
            }
          }
          break;
        case run::NoticeKind::SegmentEnd:
          // A response the loop kept (committed or kept as it stood) joins the output.
          if (const auto* end = std::get_if<run::SegmentEndPayload>(&notice.payload);
              end != nullptr && (end->disposition == 1 || end->disposition == 2)) {
            collected_.append(current_);
          }
          // Cleared for each disposition: the text of a response that was not kept must not run
          // into the next one.
          current_.clear();
          break;
        default:
          break;
      }
    } catch (const std::bad_alloc&) {
      sticky_ = Error::OutOfMemory;
    }
  }
  // Comes after the collecting, so that tool calls and results the host is not shown still reset
  // the output.
  if (filtered_ && !passedWhenFiltered(notice.kind)) return;
  emitHostEvent(session_, notice);
}

// Moves the text out, so it is meant to be called once, after the child has ended. Text whose
// segment never ended is still in current_ and is not returned.
std::expected<std::string, Error> ChildOutputCollector::takeOutput() {
  std::lock_guard guard(lock_);
  if (sticky_) return std::unexpected(*sticky_);
  return std::move(collected_);
}

// ---- Forked children ----

std::expected<ForkedChildResult, Error> runForkedSkillChild(const ForkedChildRequest& request) {
  ::Session& session = *request.session;
  SessionCore& core = *session.core;
  const run::AbortSignal* abort = coreAbortSignal(core);
  // Without an abort signal the child could not be stopped by the host, so it is not started at
  // all.
  if (abort == nullptr) return std::unexpected(Error::InvalidSessionState);

  auto prompt = childSystemPrompt(core);
  if (!prompt) return std::unexpected(prompt.error());
  std::expected<void, Error> listed{};
  std::vector<tools::RunToolEntry> entries = sessionRunEntries(core, listed);
  if (!listed) return std::unexpected(listed.error());

  // The child's tools: the built-in layer, the Session's MCP tools over it, and a Skill layer one
  // level deeper on top, which also holds the child to the activation's overlay.
  BuiltinToolSource builtin(core.tools);
  auto mcpBinding = captureRunMcpBinding(session);
  if (!mcpBinding) return std::unexpected(mcpBinding.error());
  tools::ToolSource* base = &builtin;
  // An empty binding means there are no MCP tools to add, and the built-in layer stays the base.
  if (*mcpBinding) {
    if (auto bound = bindRunMcpTools(**mcpBinding, builtin); !bound) return std::unexpected(bound.error());
    base = (*mcpBinding)->layer.get();
  }
  // A child inside a Run finds the Run's bindings attached already and leaves them in place.
  std::optional<RunMcpBindingScope> mcpAttached;
  if (session.permission.mcpBindings.empty()) mcpAttached.emplace(session, mcpBinding->get());
  // The views point into entries, so the layer has to be built before the MCP and Skill entries
  // are appended: growing the vector can move the strings.
  std::vector<std::string_view> names;
  for (const tools::RunToolEntry& entry : entries) names.push_back(entry.name);
  auto layer = buildSkillToolLayer(session, *base, request.depth, request.maxTurns, request.runId, names);
  if (!layer) return std::unexpected(layer.error());
  // Replaces the Session-wide restriction that buildSkillToolLayer has just set, so the child's
  // first request is already held to the Skill's overlay.
  if (auto narrowed = (*layer)->restrictTo(*request.overlay); !narrowed) {
    (void)(*layer)->release();
    return std::unexpected(narrowed.error());
  }
  RunToolGate gate({}, (*layer)->gate());
  tools::ExecutionPolicy* policy = &gate;
  if (*mcpBinding) {
    // The MCP tools are offered before the Skill tool; their policy asks the gate above it.
    RunMcpBinding& mcp = **mcpBinding;
    if (auto added = appendMcpRunEntries(mcp, entries); !added) {
      (void)(*layer)->release();
      return std::unexpected(added.error());
    }
    mcp.layer->policy().setParent(&gate);
    policy = &mcp.layer->policy();
  }
  // Appended last to match toolNameAt, which puts the Skill tool after the parent's tools.
  if ((*layer)->offered()) entries.push_back((*layer)->runEntry());

  loop::RunOptions settings;
  settings.workingDirectory = core.layout.workspaceRoot;
  settings.toolContext = core.toolContext;
  // An alias into settings. What is set through it has to be set before settings is moved into the
  // agent request further down.
  tools::ToolContext& context = settings.toolContext;
  context.workingDirectory = core.layout.workspaceRoot;
  context.workspaceRoot = core.layout.workspaceRoot;
  context.homeDirectory = core.layout.home;
  context.activeModelName = core.model;
  // The child's calls enter through its own layer, which runs Skill itself and passes the rest to
  // the layers below.
  context.toolSource = layer->get();
  context.executionPolicy = policy;
  // The child watches the Session's own flag, so an abort of the outer Run stops it too.
  context.abortFlag = &core.abortFlag;
  context.abortCause = &core.abortCode;
  context.artifactStoreRoot = core.artifactDirectory;
  context.permissionMode = &core.permissionMode;
  context.agentDepth = request.depth;
  settings.systemPrompt = (*prompt)->assembled.text;
  settings.maxTurns = request.maxTurns;
  settings.stateDirectory = core.layout.stateRoot;
  settings.childRun = true;
  // Every tool call of the child is announced: the collector starts over at each one, and a
  // Skill Run's host follows them.
  settings.announceQueuedCalls = true;
  settings.toolNoticeMode = 1;

  tools::PermissionContext permissions;
  permissions.matchContext.workingDirectory = core.layout.workspaceRoot;
  permissions.mode = &core.permissionMode;
  if (!hookConfigEmpty(core.hooks)) permissions.hooks = &core.hooks;
  installFacadeRoundTrips(session, permissions, context);

  // A Skill Run's child is journaled like a Run: its manifest in run_started, its tool
  // observations and provider attempts, run_finished with its stop reason or error.
  std::unique_ptr<journal::ToolObservationJournal> journal;
  // The executor's dispatch records go to the journal too, so that a call in flight shows there.
  std::optional<journal::JournalDispatchObserver> dispatches;
  // Without the request's wish or a journal directory the child runs unjournaled; the hooks below
  // stay unset and closeJournal has nothing to do.
  if (request.journal && !core.runJournalDirectory.empty()) {
    const journal::PromptManifest manifest = journalManifestOf((*prompt)->assembled);
    auto opened = journal::openToolObservationJournal(core.runJournalDirectory, core.identity, &manifest);
    if (!opened) {
      // The log line keeps the precise cause, since the caller is told only RunJournalFailed.
      support::logCallSite("skill", support::LogLevel::Error, "skill run journal could not be opened: {}",
                           errorName(opened.error()));
      (void)(*layer)->release();
      return std::unexpected(Error::RunJournalFailed);
    }
    journal = std::move(*opened);
    (void)emitPromptManifestEvent(session, core.identity, request.runId, (*prompt)->assembled.digest,
                                  (*prompt)->assembled.manifest);
    // The callbacks move into the agent request while the journal stays here, so they hold a plain
    // pointer; the journal must not be reset before runAgent returns.
    journal::ToolObservationJournal* open = journal.get();
    settings.toolObservationSink = [open](const journal::ToolObservationRecord& record) {
      return journal::journalToolObservation(*open, journal::toolObservationBody(record));
    };
    settings.executionEffect = [open](const journal::ProviderAttemptRecord& record) {
      return journal::journalProviderAttempt(*open, journal::ProviderAttemptNotice{.record = record});
    };
    settings.executionEffectsEnabled = true;
    dispatches.emplace(*open);
    context.dispatchObserver = &*dispatches;
  }
  // Gives true when there is no journal, so callers need not ask first. The reset makes a second
  // call do nothing.
  auto closeJournal = [&](std::string_view reason) -> bool {
    if (!journal) return true;
    const bool closed = static_cast<bool>(journal::closeToolObservationJournal(*journal, reason));
    (void)journal::deinitToolObservationJournal(*journal);
    journal.reset();
    return closed;
  };

  ChildOutputCollector collector(session, request.filterNotices);
  // The child derives its own knowledge-graph transport from the calling run's, a relative store
  // path resolved against the state root.
  loop::AgentRunRequest agent{.ownerKey = runTagOf(core.identity),
                              .loopSettings = std::move(settings),
                              .parentKgTransport = request.parentKgTransport};
  auto ran = loop::runAgent(core.provider.record(), entries, permissions, abort, request.body, std::move(agent),
                            collector.queue());
  // Released before the result is looked at, so that skills the child activated are cleaned up
  // after a failed run as well.
  auto released = (*layer)->release();
  if (!ran) {
    // A journal that failed first withdrew the call that ended the child: the journal's error.
    const bool journalFailed = journal && journal->failed();
    (void)closeJournal(errorName(journalFailed ? Error::RunJournalFailed : ran.error()));
    return std::unexpected(journalFailed ? Error::RunJournalFailed : ran.error());
  }
  auto output = collector.takeOutput();
  // Either error discards the answer, even if the model ended normally. A failed release is
  // reported ahead of a failed collection.
  if (!released || !output) {
    const Error error = !released ? released.error() : output.error();
    (void)closeJournal(errorName(error));
    return std::unexpected(error);
  }
  // The answer counts only once the journal is closed: a run whose end could not be recorded is
  // reported as failed.
  if (!closeJournal(run::stopReasonName(ran->stopReason))) return std::unexpected(Error::RunJournalFailed);
  return ForkedChildResult{.stopReason = ran->stopReason, .output = std::move(*output)};
}

// ---- The layer ----

SkillToolLayer::SkillToolLayer(::Session& session, tools::ToolSource& parent, std::uint8_t depth,
                               std::uint32_t maxTurns, std::uint64_t runId)
    : session_(session), parent_(parent), depth_(depth), maxTurns_(maxTurns), runId_(runId) {}

// A destructor cannot report a failed cleanup, so owners that need to know call release() first;
// this call then does nothing.
SkillToolLayer::~SkillToolLayer() { (void)release(); }

std::expected<std::unique_ptr<SkillToolLayer>, Error> buildSkillToolLayer(
    ::Session& session, tools::ToolSource& parent, std::uint8_t depth, std::uint32_t maxTurns, std::uint64_t runId,
    std::span<const std::string_view> runToolNames) {
  // The layer answers to this name before its parent does, so a Session tool of the same name
  // could no longer be reached.
  for (std::string_view name : runToolNames) {
    if (name == kSkillToolName) return std::unexpected(Error::DuplicateToolName);
  }
  try {
    auto layer = std::make_unique<SkillToolLayer>(session, parent, depth, maxTurns, runId);
    while (parent.toolNameAt(layer->parentCount_)) ++layer->parentCount_;
    const skills::SkillCatalog* catalog = boundSkillCatalog(session);
    layer->offered_ = catalog != nullptr && anyModelInvocableSkill(*catalog, &session.skills.policy, true);
    if (catalog != nullptr) {
      layer->description_ = buildSkillToolDescription(*catalog, &session.skills.policy, true);
      if (auto first = requiredFirstSkill(*catalog, &session.skills.policy, true)) layer->requiredFirst_.emplace(*first);
    }
    layer->schema_ = skillInputSchema();
    layer->required_ = {"name"};
    providers::ToolDefinition& d = layer->definition_;
    d.name = kSkillToolName;
    d.description = layer->description_;
    // The definition points at the layer's own schema_ and required_, so it is valid only while
    // the layer lives and those members stay as they are.
    d.inputSchema.dynamicProperties = &layer->schema_;
    d.inputSchema.required = std::span<const std::string_view>(layer->required_);
    // A single required-first skill becomes a fixed "name" argument in the definition; runEntry
    // gives the same skill in its own fields.
    if (layer->requiredFirst_) {
      d.routeArgKey = "name";
      d.routeArgValue = *layer->requiredFirst_;
      d.routeRequired = true;
    }
    // At first the Session's own policy is the restriction: every tool it shows, no rules.
    if (session.policySnapshot != nullptr) {
      if (auto narrowed = layer->narrowTo(*session.policySnapshot); !narrowed) return std::unexpected(narrowed.error());
    }
    return layer;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Repeats definition_ as a copy that owns its data; a change to the tool's name, schema or
// required list has to be made in both places.
tools::RunToolEntry SkillToolLayer::runEntry() const {
  tools::RunToolEntry entry;
  entry.name = std::string(kSkillToolName);
  entry.description = description_;
  entry.properties = schema_;
  entry.required = {"name"};
  if (requiredFirst_) {
    entry.requiredFirst = true;
    entry.requiredFirstKey = "name";
    entry.requiredFirstValue = *requiredFirst_;
  }
  return entry;
}

// The gate refers to gateContext_ and not to the present restriction, so a gate handed out once
// follows later calls of narrowTo. It must not be used after the layer is gone.
ToolGate SkillToolLayer::gate(ToolGate next) noexcept {
  gateContext_.next = next;
  return ToolGate{.context = &gateContext_, .visible = &skillToolGateB, .call = &skillToolGateA};
}

std::expected<void, Error> SkillToolLayer::narrowTo(PolicySnapshot& snapshot) {
  try {
    // The gate's levels are the snapshot and its parents, outermost first, so that the rules of
    // every Skill above this one still count.
    std::vector<const PolicySnapshot*> chain;
    // Runs from the newest level outward and is walked in reverse below. For an overlay whose
    // parent is the Session's snapshot, the Session's scope is made first, and the overlay's scope
    // then points to it.
    for (const PolicySnapshot* level = &snapshot; level != nullptr; level = level->parent) chain.push_back(level);
    const tools::SkillToolPolicy* parent = nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const PolicySnapshot& level = **it;
      auto scope = std::make_unique<tools::SkillToolPolicy>();
      scope->parent = parent;
      for (std::string_view name : level.visibleToolNames) scope->allowedTools.emplace_back(name);
      scope->allowRules.assign(level.allowRules.begin(), level.allowRules.end());
      scope->denyRules.assign(level.denyRules.begin(), level.denyRules.end());
      scope->matchContext.workingDirectory = std::string(level.workingDirectory);
      scope->matchContext.projectRoot = std::string(level.projectRoot);
      scope->matchContext.home = std::string(level.home);
      for (std::string_view d : level.additionalDirectories) {
        scope->matchContext.additionalWorkingDirectories.emplace_back(d);
      }
      // Taken before the move: the scope lies on the heap, so its address stays good when scopes_
      // takes it over or grows.
      parent = scope.get();
      scopes_.push_back(std::move(scope));
    }
    // Set only after the whole chain is built, so an allocation failure on the way leaves the
    // earlier restriction in force. restriction_ becomes the parent of the next activation's
    // overlay, while the gate decides by the scopes.
    restriction_ = &snapshot;
    gateContext_.restriction = parent;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Only the overlay's address is kept, so its owner has to hold it until the layer is released.
std::expected<void, Error> SkillToolLayer::restrictTo(PolicySnapshot& overlay) { return narrowTo(overlay); }

tools::ToolDescription SkillToolLayer::describeTool(std::string_view name) {
  // While the tool is not offered the name gets no special treatment and the parent decides about
  // it, as in invokeTool.
  if (offered_ && name == kSkillToolName) {
    return tools::ToolDescription{.provenance = kToolOriginEngine, .effect = 0, .flag = false, .found = true};
  }
  tools::ToolDescription parent = parent_.describeTool(name);
  if (parent.found) parent.flag = false;
  return parent;
}

std::optional<std::string> SkillToolLayer::toolNameAt(std::size_t index) {
  // parentCount_ was counted once when the layer was built, so the parent must not gain or lose
  // tools afterwards, or the Skill tool's index would be wrong.
  if (index < parentCount_) return parent_.toolNameAt(index);
  if (offered_ && index == parentCount_) return std::string(kSkillToolName);
  return std::nullopt;
}

std::expected<tools::ToolOutcome, Error> SkillToolLayer::invokeTool(tools::ToolContext& context, std::string_view name,
                                                                    std::string_view input) {
  if (!offered_ || name != kSkillToolName) return parent_.invokeTool(context, name, input);
  // Strings are built all along this path; a failed allocation becomes an error result instead of
  // an exception thrown through the caller.
  try {
    return runSkill(context, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// Owns its strings, because the parsed document they come from ends with parseSkillCallInput.
struct SkillCallInput {
  std::string name;
  std::vector<std::string> values;
};

// Accepts {"name":"x"} and {"name":"x","values":["a"]}; an empty values array gives the same
// result as leaving it out.
std::expected<SkillCallInput, Error> parseSkillCallInput(std::string_view input) {
  // Checked before the text is scanned or parsed, so an oversized input costs no work; it also has
  // an error of its own.
  if (input.size() > kSkillArgumentsMaxBytes) return std::unexpected(Error::ResourceLimit);
  if (!support::isValidUtf8(input)) return std::unexpected(Error::InvalidArguments);
  auto parsed = platform::json::parse(input, platform::json::Limits{.maxBytes = kSkillArgumentsMaxBytes});
  if (!parsed) {
    return std::unexpected(parsed.error().code == platform::json::ParseErrorCode::OutOfMemory ? Error::OutOfMemory
                                                                                             : Error::InvalidArguments);
  }
  const platform::json::Value& value = *parsed;
  if (!value.isObject() || value.size() < 1 || value.size() > 2) return std::unexpected(Error::InvalidArguments);
  const platform::json::Value* name = value.find("name");
  const platform::json::Value* values = value.find("values");
  if (name == nullptr || !name->isString() || name->asString()->empty()) return std::unexpected(Error::InvalidArguments);
  // With two members and no "values", the second key is unknown: {"name":"x","other":1} is refused
  // rather than its extra key ignored.
  if (value.size() == 2 && values == nullptr) return std::unexpected(Error::InvalidArguments);
  SkillCallInput out;
  out.name = std::string(*name->asString());
  if (values != nullptr) {
    const auto* items = values->asArray();
    // A "values" that is not an array, null among them, gives no items and is refused.
    if (items == nullptr || items->size() > kSkillArgumentsMaxValues) return std::unexpected(Error::InvalidArguments);
    for (const platform::json::Value& item : *items) {
      // Values are not converted: {"name":"x","values":[1]} fails, and the number has to be sent
      // as "1".
      if (!item.isString()) return std::unexpected(Error::InvalidArguments);
      out.values.emplace_back(*item.asString());
    }
  }
  return out;
}

}  // namespace

std::expected<tools::ToolOutcome, Error> SkillToolLayer::runSkill(tools::ToolContext& context, std::string_view input) {
  auto call = parseSkillCallInput(input);
  if (!call) return std::unexpected(call.error());
  auto resolved = resolveSkillToolRequest(session_, call->name, std::move(call->values));
  if (!resolved) return std::unexpected(resolved.error());
  const skills::SkillEntry& entry = *resolved->entry;
  // Checked before the activation, so a fork that is too deep runs no shell block and stages no
  // files. Inline skills are still allowed at the limit, as they start no child.
  if (entry.definition.fork && depth_ >= kSkillForkDepthLimit) return std::unexpected(Error::AgentDepthExceeded);
  // Null when the Session had no policy snapshot at build time, or after release(); an activation
  // needs a parent for its overlay.
  if (restriction_ == nullptr) return std::unexpected(Error::InvalidSessionState);

  // The current restriction is the parent, so a skill called after another one is held by the
  // rules of both.
  auto activation = activateSkill(*resolved, sessionActivationContext(session_, *restriction_));
  if (!activation) return std::unexpected(activation.error());

  tools::ToolOutcome outcome;
  if (!entry.definition.fork) {
    outcome.outputText = formatSkillHeader(entry.definition.name, (*activation)->body, false);
    // The reference stays good after the move below: the activation lies on the heap, and only the
    // pointer to it changes hands.
    PolicySnapshot& overlay = *(*activation)->overlay;
    // Room is made before the move, so a failed allocation finds the activation still in its local
    // holder.
    activations_.reserve(activations_.size() + activations_.size() / 2 + 1);
    activations_.push_back(std::move(*activation));
    // From now on the Skill's scope decides the Run's later calls and offers.
    if (auto narrowed = narrowTo(overlay); !narrowed) return std::unexpected(narrowed.error());
    // The activation is not released here: its directory and overlay are needed until the layer's
    // release().
    return outcome;
  }

  auto child = runForkedSkillChild(ForkedChildRequest{.session = &session_,
                                                      .body = (*activation)->body,
                                                      .overlay = (*activation)->overlay,
                                                      .maxTurns = maxTurns_,
                                                      .depth = static_cast<std::uint8_t>(depth_ + 1),
                                                      .filterNotices = true,
                                                      .runId = runId_,
                                                      .parentKgTransport = context.kgTransport});
  // The child borrowed the body and the overlay, so the release has to wait until it has ended,
  // and it happens whether or not the child succeeded.
  auto released = releaseActivation(std::move(*activation));
  if (!child) {
    // With the lowest bit of the flag set the child's failure is taken as the result of the abort,
    // so the call ends with HostFatal and no error for the model to react to.
    if ((session_.core->abortFlag.load(std::memory_order_acquire) & 1) != 0) {
      outcome.hostOutcome = tools::HostOutcome::HostFatal;
      return outcome;
    }
    return std::unexpected(child.error());
  }
  // A failed cleanup outweighs a good answer: the child's output is then dropped.
  if (!released) return std::unexpected(released.error());
  outcome.outputText = formatSkillHeader(entry.definition.name, child->output, true);
  return outcome;
}

// May be called more than once: the layer's user calls it for the result and the destructor calls
// it again. A failure is reported by the first call alone, later ones succeed.
std::expected<void, Error> SkillToolLayer::release() noexcept {
  if (released_) return {};
  released_ = true;
  bool failed = false;
  while (!activations_.empty()) {
    // The newest goes first, because its overlay may have the overlay of an older activation as
    // its parent.
    std::unique_ptr<Activation> last = std::move(activations_.back());
    activations_.pop_back();
    // One failure does not stop the loop; the remaining activations are still released and the
    // error is reported at the end.
    if (!releaseActivation(std::move(last))) failed = true;
  }
  // The overlays went with their activations, so both pointers are dropped. The gate's one is
  // cleared before scopes_, which owns what it points to.
  restriction_ = nullptr;
  gateContext_.restriction = nullptr;
  scopes_.clear();
  mcpRestrictions_.clear();
  if (failed) return std::unexpected(Error::CoreError);
  return {};
}

}  // namespace engine::core
