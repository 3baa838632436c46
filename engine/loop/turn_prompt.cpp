/*
 * Rewrites a base system prompt for one turn so that its tool-related sections match the tools the
 * turn offers. Each section is assembled as a list of views onto constant texts, compared with the
 * stretch of prompt between its heading and a terminator, and a new string is built only when the
 * two differ. The edits run in sequence, each on the result of the one before, through a working
 * view that points at either the base prompt or the caller's storage string. Apart from the team
 * text, which is appended first, a section the prompt lacks is not added. The same piece lists
 * also serve the functions that write a section from tool names alone.
 */
#include "engine/loop/turn_prompt.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

namespace engine::loop {
namespace {

// ---- The texts ----

constexpr std::string_view kToolUsageHeading = "# Using your tools\n";
// The marker must stay equal to the text that follows the heading in kToolUsageIntro. If they
// drift apart, a section written here is no longer found on the next pass and keeps its old tool
// lines.
constexpr std::string_view kToolUsageMarker =
    " - Use only tools present in the current API tool list.";
// Holds heading and marker in one piece, because the replaced range starts at the heading and the
// new text has to bring it back.
constexpr std::string_view kToolUsageIntro =
    "# Using your tools\n - Use only tools present in the current API tool list. Tool "
    "availability is scoped to this Run and may differ between Sessions.";

// One line per tool, in the order the section lists them.
struct ToolUsageLine {
  std::string_view tool;
  std::string_view text;
};
// Each text opens with its own newline and ends without one, so any subset joins cleanly and no
// trailing newline is left. None may contain a blank line: the section is taken to end at the
// first one, so the part after it would survive a replacement as leftover text.
constexpr std::array<ToolUsageLine, 7> kToolUsageLines{{
    {"Read", "\n  - To read files use Read instead of cat, head, tail, or sed"},
    {"Edit", "\n  - To edit files use Edit instead of sed or awk"},
    {"Write", "\n  - To create files use Write instead of cat with heredoc or echo redirection"},
    {"Glob", "\n  - To search for files use Glob instead of find or ls"},
    {"Grep", "\n  - To search the content of files, use Grep instead of grep or rg"},
    {"CodeMap",
     "\n  - To locate where functions/types/classes are DEFINED, use CodeMap (a structural "
     "outline) instead of reading whole files"},
    {"Bash",
     "\n  - Reserve Bash for system commands and terminal operations that do not have a "
     "relevant dedicated tool."},
}};
// Has no leading newline because it continues the CodeMap line instead of starting its own.
constexpr std::string_view kFindSymbolSuffix =
    "; reach for FindSymbol to jump to a single named definition";
constexpr std::string_view kTaskCreateLine =
    "\n - Break down and manage your work with the TaskCreate tool. These tools are helpful for "
    "planning your work and helping the user track your progress. Mark each task as completed "
    "as soon as you are done with the task. Do not batch up multiple tasks before marking them "
    "as completed.";
constexpr std::string_view kTodoWriteLine =
    "\n - Break down and manage your work with TodoWrite. Mark each item completed as soon as it "
    "is done; do not batch status updates.";
// Added last, and only when more than one tool is offered, since a single tool gives little to run
// side by side.
constexpr std::string_view kParallelLine =
    "\n - You can call multiple tools in one response. Run independent calls in parallel; keep "
    "dependent calls sequential.";

constexpr std::string_view kSkillsHeading = "# Available skills\n";
// Starts with a newline because the heading already ends its own line, so the two match a heading
// followed by one blank line and then the body.
constexpr std::string_view kSkillsMarker = "\nYou have access to the following skills.";
constexpr std::string_view kSubagentsHeading = "# Available subagents\n";
constexpr std::string_view kSubagentsMarker =
    "\nYou can delegate side tasks to subagents using the `Task` tool.";
constexpr std::string_view kKnowledgeGraphHeading = "# Knowledge Graph\n";
// Kept this short so that it matches both openings, the one in kKg1 for the full tool set and the
// one in kKg5 for a partial set. Either form can then be found and turned into the other.
constexpr std::string_view kKnowledgeGraphMarker = "A persistent ";

// The knowledge-graph section's pieces.
constexpr std::string_view kKg1 =
    "# Knowledge Graph\nA persistent knowledge graph stores durable memory and the cross-sessio"
    "n task graph. It outlives this session: decisions, user corrections, and plan progress "
    "recorded there will be visible to future sessions.\n\nWhen to KgRecall: the user "
    "refers to prior decisions or past work; you are continuing cross-session work; an "
    "ambiguous request likely depends on earlier project choices. Skip it for self-contained "
    "tasks.\n";

// Tells the model to call KgContext and relies on its results, so it is used only when KgRecall
// and KgContext are both offered. With KgRecall alone, kKg7 takes its place.
constexpr std::string_view kKg2 =
    "Lexical retrieval algorithm (mandatory whenever KgRecall is warranted; follow in "
    "order):\n- Vexlin uses lexical BM25 and computes no embeddings or vector distance. "
    "A lexical miss is not proof that the knowledge is absent; BM25 hits are candidates, "
    "not facts.\n- Step 1 — SCAN FIRST: inspect any automatically recalled memory lines "
    "before forming a query. The host tracks node_id values and information gain; lexical_plan "
    "carries only the semantic choice fields in its schema.\n- Step 2A — ALIAS BRANCH "
    "HAS PRIORITY: if an automatic hit contains an exact canonical alias or code symbol, "
    "the first explicit query MUST contain only that exact term plus field names already "
    "requested by the user, and MUST omit `type`. This focused alias lookup is the high-precisi"
    "on fast path; do not widen before reading it.\n- Step 2B — EXACT/HIGH-PRECISION "
    "SEED: if no alias was exposed, first issue one compact, untyped KgRecall using the "
    "user's exact wording and discriminating field names. Do not mix speculative semantic "
    "variants into this seed.\n- Step 2C — RECORD THE PLAN: attach `lexical_plan` with "
    "schema_version lexical-query-plan-v3 to every normal KgRecall. A seed has one exact/alias "
    "variant. If the seed is insufficient, declare one fixed 2-4 member non-exact semantic "
    "batch. The host executes every declared member in order inside this single tool "
    "call, merges by node_id, exposes each node body at most once, and returns a stable "
    "plan_sha256 plus per-variant receipts. `query` is only a required legacy compatibility "
    "field; v3 deterministically executes variants[0] as its anchor and records an audited "
    "rewrite if `query` is stale. Do not spend another model turn repairing only this "
    "redundant field. The run-scoped host ledger owns seen state; omit variant_index "
    "and seen_node_ids. Query-only and v1/v2 calls remain compatibility paths.\n- Step "
    "3 — BOUNDED SEMANTIC NEIGHBORHOOD: only if the seed is insufficient, infer 2-4 separate "
    "compact probes for this intent and submit them together once. Never concatenate "
    "them into a keyword bag. Choose useful dimensions rather than filling a quota: synonym/par"
    "aphrase; Chinese/English alias, abbreviation, old/new name, or code identifier; "
    "mechanism, symptom, outcome, or nearby implementation; one plausible broader/narrower "
    "concept. For enumeration, preserve the user's relation or action (for example attended, "
    "went to, joined, or received) in at least one probe while varying the event noun "
    "(for example commencement, degree conferral, convocation, or graduation); avoid "
    "bare one-word probes that drop the counted relation. The host executes at most four "
    "semantic probes per run.\n- Step 3E — ENUMERATION REQUIRES COVERAGE: for count/cardinality"
    ", exhaustive-list, all/every, or negative/absence questions set intent=`enumeration`. "
    "One positive hit proves existence, never completeness. Unless the seed returns an "
    "authoritative aggregate, submit a 2-4 member semantic batch; a successful v3 receipt "
    "proves every member ran. Batch execution is necessary, not sufficient: when the "
    "governed batch has candidates, the host deterministically runs one real KgContext "
    "re-observation and attaches it as auto_context in the same tool result. Inspect "
    "that authoritative text, graph scope, evidence, freshness, and supersession receipt "
    "before concluding a count, exhaustive list, or absence. Do not issue another KgContext "
    "unless auto_context explicitly signals contradiction, supersession, truncation, "
    "or missing evidence. The host rejects premature final answers until the available "
    "obligations commit; a zero-candidate batch does not create an impossible KgContext "
    "obligation.\n- Step 4 — MERGE AND VERIFY: semantically judge hits. Deduplicate candidates "
    "by node_id across every call. Memory is a candidate, not a current fact. Prefer "
    "exact aliases and authoritative nodes, but never treat score or wording overlap "
    "as correctness. Use a valid host-generated auto_context when present; otherwise "
    "call KgContext on the best seed to read its authoritative node text and bounded "
    "graph neighborhood.\n- Step 5 — GOVERN EVIDENCE AND FRESHNESS: inspect verified_by "
    "or evidences links, provenance, and any deprecated_by, resolved_by, and contradiction "
    "signal exposed by KgContext. A current-generation node with connected evidence is "
    "still only a candidate: Vexlin has no universal freshness clock. If evidence is "
    "missing, the graph is truncated, the node is superseded/conflicted, or the claim "
    "is time-sensitive, do not use memory as a current fact; verify it against current "
    "code, git, tests, or external state.\n- Step 6 — STOP OR REPORT UNCERTAINTY: For "
    "non-enumeration lookups, stop as soon as authoritative evidence and any required "
    "current-state check are sufficient. For enumeration, the Step 3E coverage condition "
    "is part of sufficiency. If the bounded variants and graph inspection remain insufficient, "
    "say so; do not infer absence from lexical misses and do not invent a fact.";

// Covers creating, listing, getting and updating tasks in one procedure, so it needs all four task
// tools. A smaller set gets kKg9 with one line for each tool it has.
constexpr std::string_view kKg3 =
    "Persistent task control-plane algorithm:\n- Treat Vexlin as the workflow source "
    "of truth. TaskStore, transcript summaries, startup text and Markdown are projections/cache"
    "s; refresh live state with TaskList.\n- ACTIVATE: when a user task has multiple "
    "phases, is likely to cross compaction/restart, or explicitly asks you to preserve "
    "state for later phases, create exactly one persistent lifecycle anchor with TaskCreate "
    "before finishing the first phase. Require its result to contain a `kg-*` id and "
    "`persisted: true`; an in-session fallback is not equivalent. Immediately claim that "
    "same id with TaskUpdate `status: in_progress`, then use it throughout the task. "
    "Do not create duplicate anchors on later phases or after compaction.\n- SELECT: "
    "choose only a `kg-*` leaf whose `kg_status` is `open`, `readiness` is `ready`, and "
    "`claimed_by` is absent. Never steal or work a task held by another identity.\n- "
    "CLAIM: before doing work, call TaskUpdate with `status: in_progress`. The host injects "
    "the lease identity; never invent one. A successful claim returns a bounded `task_packet`.\n"
    "- RECOVER: read the packet before acting. It carries the parent objective, dependencies, "
    "claim state, evidence links, truncation diagnostics and continuations. `KgTaskPacketUnavai"
    "lable` makes claim fail closed and normally releases the new lease; refresh TaskList "
    "and retry. If TaskGet returns `task_packet_unavailable`, stop and retry TaskGet. "
    "A title or compact summary alone is insufficient.\n- EXPERIENCE: a successful claim, "
    "or TaskGet recovery of a claimed task, may also return an `experience_packet` built "
    "from verified completed tasks and their execution-grounded ontology edges. Inspect "
    "it before any work. It is one bounded exact lexical probe, not proof of completeness; "
    "preserve tentative/confirmed state, follow evidence ids when relevant, and verify "
    "current reality before reusing prior behavior.\n- LEXICAL EXPANSION: Vexlin has "
    "no vectors. If the exact experience packet is insufficient, before work actively "
    "infer 2-4 separate compact semantic variants from this task (synonym/paraphrase, "
    "Chinese/English alias, mechanism, symptom, desired outcome, or nearby implementation "
    "term) and declare them once in lexical-query-plan-v3. The host executes the fixed "
    "batch and deduplicates node ids; never combine the neighborhood into one keyword "
    "bag.\n- WORK: preserve the stable `kg-*` id through tools, compaction and resume. "
    "After compaction or process restart, run TaskList and TaskGet again instead of trusting "
    "old conversational state. A resumed session may receive its live packet automatically.\n"
    "- CLOSE: after verifying the final artifacts or other completion evidence, every "
    "claimed task must end with TaskUpdate `completed` plus a concise verified `conclusion`, "
    "or `failed` plus evidence explaining the terminal failure. Include actual `acts_on` "
    "/ `uses` / `produces` when known. Never use `deleted` for a persistent task and "
    "never leave finished work claimed/open.\n- CONTINUE: after close, inspect the returned "
    "frontier; dependencies unlock only from `completed`, never from `failed`. Terminal "
    "tasks keep kind `task` and remain inspectable by the same id through TaskGet/task "
    "packet.";

constexpr std::string_view kKg4 =
    "\nWhen to KgRemember: a decision was made and confirmed; the user corrected you "
    "(record the rule + why); you learned a non-obvious project fact. Write short, structured "
    "facts — never transient task chatter or raw logs.\nDivision of labor: KgRemember "
    "is for short atomic facts. For long-form narrative (investigation writeups, multi-step "
    "lessons) write a memory markdown file instead (see # Memory) — those files are auto-import"
    "ed into this same graph and recalled through the same path, so never store the same "
    "content both ways.";

// Opens each partial set with the same heading as kKg1 but promises only the operations in the
// tool list.
constexpr std::string_view kKg5 =
    "# Knowledge Graph\nA persistent Vexlin store exposes only the durable-memory and "
    "task operations present in the current API tool list.\n";

// Ends with a blank line, so the retrieval rules that follow start a paragraph of their own.
constexpr std::string_view kKg6 =
    "\nUse KgRecall when prior decisions, cross-session work, or ambiguous project choices "
    "matter.\n\n";

// The retrieval rules for KgRecall without KgContext; it names no other tool, so the model is not
// sent to one it cannot call.
constexpr std::string_view kKg7 =
    "Lexical retrieval algorithm for the currently available KgRecall tool:\n- Vexlin "
    "uses lexical BM25 and computes no embeddings or vector distance. A lexical miss "
    "is not proof that the knowledge is absent; hits are candidates, not facts.\n- Start "
    "with one compact, untyped exact or canonical-alias seed. If that is insufficient, "
    "submit one fixed lexical-query-plan-v3 semantic_expansion batch containing 2-4 separate "
    "compact probes; never concatenate them into a keyword bag.\n- Deduplicate by node_id "
    "and inspect evidence, freshness, supersession, and current code/tests/external state "
    "before treating a hit as current. If the bounded search is insufficient, report "
    "uncertainty rather than inventing a fact.";

// Used only when KgContext is offered without KgRecall. The model cannot search then, so the text
// limits it to node ids it was already given.
constexpr std::string_view kKg8 =
    "Use KgContext only with a node_id already supplied by an authoritative Vexlin result "
    "or task packet. Inspect the node text, bounded graph, evidence, freshness, supersession, "
    "contradiction, and truncation signals. A graph edge or remembered statement alone "
    "is not proof of current reality; verify time-sensitive claims against code, tests, "
    "or external state.";

constexpr std::string_view kKg9 =
    "Persistent task control-plane rules for the currently available task tools:\n- Vexlin "
    "is the workflow source of truth; task summaries and transcript text are projections, "
    "not authoritative live state.";

// This line and the next three each speak of one task tool and end with a newline, so they can be
// picked independently. At most three of them appear together, because all four tools select kKg3
// instead.
constexpr std::string_view kKg10 =
    "- Use TaskCreate once for a durable multi-phase lifecycle anchor; require a persisted "
    "kg-* id instead of treating an in-session fallback as equivalent.\n";

constexpr std::string_view kKg11 =
    "- Use TaskList to refresh the live frontier; select only an open, ready, unclaimed "
    "leaf.\n";

constexpr std::string_view kKg12 =
    "- Use TaskGet to recover the authoritative task packet after compaction/restart "
    "or whenever a compact summary is insufficient.\n";

constexpr std::string_view kKg13 =
    "- Use TaskUpdate status=in_progress to claim before work, and close every claimed "
    "task with completed/failed plus verified evidence and a concise conclusion.\n";

// Needs TaskUpdate and KgRecall together: the experience packet comes with a claimed task, while
// the query plan is something KgRecall takes.
constexpr std::string_view kKg14 =
    "- LEXICAL EXPANSION: if the exact experience packet is insufficient, declare 2-4 "
    "separate compact semantic variants once in lexical-query-plan-v3; the host executes "
    "the fixed batch and deduplicates node ids.\n";

// Brings its own blank line in front, so it can follow whichever paragraph came last.
constexpr std::string_view kKg15 =
    "\n\nUse KgRemember only for short atomic confirmed decisions, user corrections, "
    "preferences, or non-obvious project facts. Never store transient task chatter or "
    "duplicate a long-form memory markdown file.";

// Starts with a blank line and a top-level heading, so it can be appended to a base prompt as it
// is. That opening also matches the section terminators, which keeps a section at the end of the
// base prompt from swallowing the team text.
constexpr std::string_view kTeamText =
    "\n\n# Team collaboration (active team)\nYou are part of a team. Your plain assistant "
    "text is NOT visible to your teammates or the\nteam lead — the only way to communicate "
    "is the SendMessage tool. To hand off a result,\nask a question, or coordinate, you "
    "MUST call SendMessage; narrating in prose sends it\nnowhere. As team lead, spawn "
    "teammates with the Task tool (pass a `name`) and talk to them\nwith SendMessage(to: "
    "\"<name>\"). As a teammate, report progress and final results to the\nlead with "
    "SendMessage(to: \"team-lead\"). \"Idle\" notifications only signal turn-end, not\n"
    "completion — deliver actual work products explicitly via SendMessage.\nWhile a team "
    "is active, tasks you create with TaskCreate become the team's SHARED backlog:\nidle "
    "teammates automatically claim ready, unblocked tasks and work on them. Use TaskCreate\n"
    "to hand out delegatable work; if a task is NOT meant for a teammate, don't create "
    "it while\nthe team is active. A teammate that claims a task MUST close it with TaskUpdate("
    "status:\n\"completed\") when done, or it stays locked to that teammate.";

// Found in the prompt byte for byte, so a prompt has to carry exactly this text for its block to
// be kept in step. It ends with a blank line of its own, which the search for the block's end has
// to step over.
constexpr std::string_view kDeferredHeaderText =
    "# Deferred tools\nThe tools below are available but their parameter schemas are "
    "not loaded yet, so you cannot call them directly. To use one, first call ToolSearch "
    "with `select:<name>` (or keywords) to fetch its schema; after that it is callable "
    "like any other tool.\n\n";

// Pins the lengths in bytes, so an accidental change to either text, such as a lost space where
// two literals join, stops the build. A deliberate edit has to update the number too.
static_assert(kTeamText.size() == 1061);
static_assert(kDeferredHeaderText.size() == 267);

// ---- Sections as pieces ----

// A section's text as a short list of constant pieces, so that it can be compared with the
// prompt's old section before anything is allocated.
class Pieces {
 public:
  // Stores only the view, so the text behind it must outlive the list. A piece past the sixteenth
  // is ignored, so the array has to stay larger than the longest section. That is now the tool
  // section with 11: the intro, seven tool lines, the FindSymbol suffix, one task line and the
  // parallel line.
  void add(std::string_view piece) noexcept {
    if (count_ < parts_.size()) parts_[count_++] = piece;
  }
  // Goes by bytes and not by the number of pieces. A list holding one empty view, as made for an
  // empty new section, therefore counts as empty and leads to removal.
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::size_t size() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += parts_[i].size();
    return n;
  }
  [[nodiscard]] bool equals(std::string_view text) const noexcept {
    // With equal total lengths, the offset below cannot run past the end of the text, so substr
    // cannot throw inside this noexcept function.
    if (text.size() != size()) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (text.substr(at, parts_[i].size()) != parts_[i]) return false;
      at += parts_[i].size();
    }
    return true;
  }
  void appendTo(std::string& out) const {
    for (std::size_t i = 0; i < count_; ++i) out += parts_[i];
  }
  [[nodiscard]] std::string text() const {
    std::string out;
    // Reserving the summed size first means the pieces are appended with a single allocation at
    // most.
    out.reserve(size());
    appendTo(out);
    return out;
  }

 private:
  std::array<std::string_view, 16> parts_{};
  std::size_t count_ = 0;
};

// Takes the lookup as a callable so that plain names and tool definitions share one set of rules.
// The count is passed separately because tools without a line here still count: Read plus an
// unlisted tool gives the intro, the Read line and the parallel line.
template <class Has>
Pieces toolUsagePieces(const Has& has, std::size_t nameCount) {
  Pieces p;
  // No tools means no pieces, which the splice treats as a request to remove the whole section.
  if (nameCount == 0) return p;
  p.add(kToolUsageIntro);
  for (const ToolUsageLine& line : kToolUsageLines) {
    if (!has(line.tool)) continue;
    p.add(line.text);
    // FindSymbol has no line of its own, so it is mentioned only when CodeMap is offered as well.
    if (line.tool == "CodeMap" && has("FindSymbol")) p.add(kFindSymbolSuffix);
  }
  // TaskCreate wins when both are offered, so the model is told of one way to track its work and
  // not two.
  if (has("TaskCreate")) {
    p.add(kTaskCreateLine);
  } else if (has("TodoWrite")) {
    p.add(kTodoWriteLine);
  }
  if (nameCount != 1) p.add(kParallelLine);
  return p;
}

// Chooses between three outcomes: the full text for all seven tools, nothing for none of them, and
// otherwise a text built up from the tools that are there. The longest partial list has 10 pieces,
// for example with every tool except TaskGet, which is within the capacity of Pieces.
template <class Has>
Pieces knowledgeGraphPieces(const Has& has) {
  const bool recall = has("KgRecall");
  const bool context = has("KgContext");
  const bool remember = has("KgRemember");
  const bool create = has("TaskCreate");
  const bool list = has("TaskList");
  const bool get = has("TaskGet");
  const bool update = has("TaskUpdate");
  Pieces p;
  if (recall && context && remember && create && list && get && update) {
    p.add(kKg1);
    p.add(kKg2);
    p.add(kKg3);
    p.add(kKg4);
    return p;
  }
  // An empty list makes the caller cut the section, heading included.
  if (!recall && !context && !remember && !create && !list && !get && !update) return p;
  p.add(kKg5);
  if (recall) {
    p.add(kKg6);
    // KgContext gets no paragraph of its own here, since kKg2 already explains when to call it.
    p.add(context ? kKg2 : kKg7);
  } else if (context) {
    // kKg5 ends its line already, so one more newline makes the blank line before the paragraph.
    p.add("\n");
    p.add(kKg8);
  }
  if (create || list || get || update) {
    // The text before this ends without a newline when a retrieval or KgContext paragraph was
    // added, so two are needed to start a new paragraph.
    p.add("\n\n");
    if (create && list && get && update) {
      p.add(kKg3);
    } else {
      p.add(kKg9);
      if (create) p.add(kKg10);
      if (list) p.add(kKg11);
      if (get) p.add(kKg12);
      if (update) p.add(kKg13);
      if (update && recall) p.add(kKg14);
    }
  }
  if (remember) p.add(kKg15);
  return p;
}

// The lambda copies the span, so it stays usable after this function returns, but not the names
// themselves; their array must outlive the lambda. Names must match exactly, case included.
auto hasName(std::span<const std::string_view> names) {
  return [names](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
}

// The counterpart of hasName for tool definitions, under the same lifetime rule for the array
// behind the span.
auto hasTool(std::span<const providers::ToolDefinition> tools) {
  return [tools](std::string_view name) {
    return std::any_of(tools.begin(), tools.end(),
                       [name](const providers::ToolDefinition& t) { return t.name == name; });
  };
}

// ---- Cutting sections ----

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The range a removed section takes with it: the blank line before it, else the one after it.
Range withAdjacentBlankLine(std::string_view prompt, Range section) noexcept {
  if (section.begin >= 2 && prompt.substr(section.begin - 2, 2) == "\n\n") {
    return {section.begin - 2, section.end};
  }
  if (prompt.substr(section.end, 2) == "\n\n") return {section.begin, section.end + 2};
  return section;
}

// The prompt with `range` replaced by the pieces (removed with a blank line when they are
// empty).
std::string spliceSection(std::string_view prompt, Range section, const Pieces& replacement) {
  const Range cut = replacement.empty() ? withAdjacentBlankLine(prompt, section) : section;
  std::string out;
  // The exact final length, so the appends below do not allocate again.
  out.reserve(prompt.size() - (cut.end - cut.begin) + replacement.size());
  out.append(prompt.substr(0, cut.begin));
  replacement.appendTo(out);
  out.append(prompt.substr(cut.end));
  return out;
}

// The section of a heading followed by its body marker, up to the first `terminator` at or
// after the heading's end, or the prompt's end.
std::optional<Range> findSection(std::string_view prompt, std::string_view heading,
                                 std::string_view bodyMarker, std::string_view terminator) noexcept {
  // Only the first occurrence of the heading is considered; if the marker does not follow it
  // directly, the prompt counts as having no such section.
  const std::size_t at = prompt.find(heading);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t bodyStart = at + heading.size();
  if (!prompt.substr(bodyStart).starts_with(bodyMarker)) return std::nullopt;
  // The terminator stays outside the range, so the blank line before the next section survives a
  // replacement. For heading "# H\n" in "# H\nx\n\n# B" with terminator "\n\n", the range is [0,
  // 5).
  const std::size_t stop = prompt.find(terminator, bodyStart);
  return Range{at, stop == std::string_view::npos ? prompt.size() : stop};
}

// Replaces the section with the pieces; none when it is missing or already equal.
std::optional<std::string> replaceWithPieces(std::string_view prompt, std::string_view heading,
                                             std::string_view bodyMarker,
                                             std::string_view terminator, const Pieces& pieces) {
  const std::optional<Range> section = findSection(prompt, heading, bodyMarker, terminator);
  if (!section) return std::nullopt;
  // Comparing before splicing keeps the common case free of a copy: when the tools have not
  // changed the section, the caller goes on with the text it has.
  if (pieces.equals(prompt.substr(section->begin, section->end - section->begin))) {
    return std::nullopt;
  }
  return spliceSection(prompt, *section, pieces);
}

// ---- The deferred-tools block ----

// The tool a "- " line names: the text after "- " up to the first space or the line's end.
std::string_view listedToolName(std::string_view line) noexcept {
  const std::string_view rest = line.substr(2);
  return rest.substr(0, rest.find(' '));
}

// Passes lines without their newline and also passes empty ones, so joining them with newlines
// gives the block back unchanged. "a\n" yields "a" and then an empty line.
template <class Fn>
void forEachLine(std::string_view block, const Fn& fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = block.find('\n', start);
    fn(block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// The block's tool lines stay while ToolSearch is offered and the tool is a deferred one of
// the reference list; every other line stays.
std::optional<std::string> syncDeferredToolsBlock(std::string_view prompt,
                                                  const TurnPromptInputs& inputs) {
  const std::size_t at = prompt.find(kDeferredHeaderText);
  if (at == std::string_view::npos) return std::nullopt;
  // Starts after the header, because the header's own closing blank line would otherwise end the
  // block before its first tool.
  const std::size_t stop = prompt.find("\n\n", at + kDeferredHeaderText.size());
  const Range block{at, stop == std::string_view::npos ? prompt.size() : stop};
  const std::string_view text = prompt.substr(block.begin, block.end - block.begin);

  const bool toolSearch = hasTool(inputs.tools)("ToolSearch");
  // Only lines starting with "- " can be dropped, so the heading, the explanation and the empty
  // line after them stay. The name is looked up in the reference list, not among the offered
  // tools, and an entry there that is no longer deferred drops its line too.
  const auto keeps = [&](std::string_view line) {
    if (!line.starts_with("- ")) return true;
    if (!toolSearch) return false;
    const std::string_view name = listedToolName(line);
    return std::any_of(inputs.deferredReferenceTools.begin(), inputs.deferredReferenceTools.end(),
                       [name](const providers::ToolDefinition& t) {
                         return t.deferred && t.name == name;
                       });
  };
  // A first pass only counts, so an unchanged block costs no allocation.
  std::size_t dropped = 0;
  std::size_t keptToolLines = 0;
  forEachLine(text, [&](std::string_view line) {
    if (!keeps(line)) {
      ++dropped;
    } else if (line.starts_with("- ")) {
      ++keptToolLines;
    }
  });
  if (toolSearch && dropped == 0) return std::nullopt;
  // Without ToolSearch every tool line is dropped, so this is also the way out for that case. The
  // header goes with the lines, as it would introduce an empty list and a tool that is not
  // offered.
  if (keptToolLines == 0) return spliceSection(prompt, block, Pieces{});

  std::string out;
  // Lines are only ever dropped, so the old length is enough.
  out.reserve(prompt.size());
  out.append(prompt.substr(0, block.begin));
  // A flag is needed because the output already holds the text before the block, so its being
  // empty would not show whether a line was written. Newlines go between kept lines only: with B
  // dropped from "- A\n- B", the block ends in "- A" with nothing after it.
  bool first = true;
  forEachLine(text, [&](std::string_view line) {
    if (!keeps(line)) return;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  });
  out.append(prompt.substr(block.end));
  return out;
}

// Moves a changed prompt into the storage and points the working view at it.
void adopt(std::optional<std::string>&& changed, std::string_view& working, std::string& storage) {
  if (!changed) return;
  storage = std::move(*changed);
  working = storage;
}

}  // namespace

const std::string_view kTeamCollaborationText = kTeamText;
const std::string_view kDeferredToolsHeader = kDeferredHeaderText;

// Gives an empty string for no names. Repeated names do not repeat a line, but they do count
// towards the parallel line.
std::string writeToolUsagePromptSection(std::span<const std::string_view> names) {
  return toolUsagePieces(hasName(names), names.size()).text();
}

// The section runs to the next top-level heading after a blank line, so blank lines and "##"
// headings inside it belong to it. The new text has to include the heading, and an empty one
// removes the section together with a blank line. Returns nothing when the section is missing or
// already the same.
std::optional<std::string> replacePromptSection(std::string_view prompt, std::string_view heading,
                                                std::string_view bodyMarker,
                                                std::string_view newSection) {
  Pieces pieces;
  pieces.add(newSection);
  return replaceWithPieces(prompt, heading, bodyMarker, "\n\n# ", pieces);
}

// Uses the same pieces as the per-turn rewrite, so a section written here for a set of tools
// compares equal when a turn offers that set.
std::string buildKnowledgeGraphSection(std::span<const std::string_view> names) {
  return knowledgeGraphPieces(hasName(names)).text();
}

// The result views either the base prompt or the storage, so both must stay alive and unchanged
// while it is in use. Moving the storage string can also invalidate it, since short strings live
// inside the object.
std::optional<std::string_view> deriveTurnSystemPrompt(const TurnPromptInputs& inputs,
                                                       std::string& storage) {
  std::string_view working = inputs.basePrompt;
  bool present = !inputs.basePrompt.empty();
  if (!inputs.teamName.empty()) {
    // The team text is the one part a turn can go without: lack of memory here keeps the base
    // prompt alone.
    try {
      std::string withTeam;
      // The full size is reserved up front, so this is where memory can run out. The storage is
      // assigned only once the copy is complete, so a failure leaves it and the working view
      // untouched.
      withTeam.reserve(inputs.basePrompt.size() + kTeamText.size());
      withTeam.append(inputs.basePrompt);
      withTeam.append(kTeamText);
      storage = std::move(withTeam);
      working = storage;
      present = true;
    } catch (const std::bad_alloc&) {
    }
  }
  // Decided before the edits: with no base prompt and no team text there is no prompt at all,
  // while a prompt that the edits empty out comes back as an empty view.
  if (!present) return std::nullopt;

  const auto has = hasTool(inputs.tools);
  // This section holds no blank line, so the first one ends it. Each edit gets the working view
  // and not the base prompt, or it would undo the edits before it. Running out of memory from here
  // on is passed to the caller.
  adopt(replaceWithPieces(working, kToolUsageHeading, kToolUsageMarker, "\n\n",
                          toolUsagePieces(has, inputs.tools.size())),
        working, storage);
  adopt(syncDeferredToolsBlock(working, inputs), working, storage);
  // The skills and subagents sections are only cut, never rebuilt, because their contents are not
  // known here. A prompt that has already lost one cannot get it back, so the base prompt passed
  // in should still hold both.
  if (!has("Skill")) {
    adopt(replacePromptSection(working, kSkillsHeading, kSkillsMarker, {}), working, storage);
  }
  if (!has("Task")) {
    adopt(replacePromptSection(working, kSubagentsHeading, kSubagentsMarker, {}), working,
          storage);
  }
  // The replacement would find out by itself that the heading is missing; asking first saves seven
  // tool lookups. The terminator includes a heading here because this section has blank lines of
  // its own.
  if (working.find(kKnowledgeGraphHeading) != std::string_view::npos) {
    adopt(replaceWithPieces(working, kKnowledgeGraphHeading, kKnowledgeGraphMarker, "\n\n# ",
                            knowledgeGraphPieces(has)),
          working, storage);
  }
  return working;
}

}  // namespace engine::loop
