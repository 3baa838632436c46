// The 42 rows of the built-in tool table and their texts.
//
// Rows of tools whose code is not built yet carry no handler: a call to them fails with
// NotImplemented. The long descriptions that are built per tool list (description builders)
// belong to the tools themselves and are installed by their libraries beside their handlers;
// without one the short description is what the model sees.
#include <array>
#include <expected>
#include <string>

#include "engine/tools/core/tool_contract.h"
#include "engine/tools/core/web_search_tool.h"

namespace engine::tools {
namespace {

using providers::ToolProperty;
using providers::ToolSchema;
using Names = std::span<const std::string_view>;
using Props = std::span<const ToolProperty>;

// Base of the property helpers below: str, integer, boolean and stringList call it, and choice
// reaches it through str. It sets name, type and description and leaves the other members of
// ToolProperty at their defaults, so a helper that needs enum values or an item type fills them in
// on the returned copy. Being constexpr, it lets the property arrays further down be built at
// compile time.
constexpr ToolProperty prop(std::string_view name, std::string_view type,
                            std::string_view description) {
  return ToolProperty{.name = name, .type = type, .description = description};
}
// Spells the JSON Schema type name once, so a property array cannot drift into a misspelt type on
// one of its many string entries.
constexpr ToolProperty str(std::string_view name, std::string_view description) {
  return prop(name, "string", description);
}
// Sets no numeric range, because the helper has only a name and a description to work with. Limits
// such as "max 600000" for the Bash timeout are therefore prose for the model: the schema itself
// describes 900000 as a valid integer just as well as 1000. When a limit changes, the sentence
// that states it has to change too.
constexpr ToolProperty integer(std::string_view name, std::string_view description) {
  return prop(name, "integer", description);
}
// A default is not recorded as a schema value; it lives in the description text. This matters
// where leaving the key out does not mean false, as with BashOutput's stdout and stderr, whose
// text says they default to true.
constexpr ToolProperty boolean(std::string_view name, std::string_view description) {
  return prop(name, "boolean", description);
}
// Builds a string property limited to a closed list of values. The list arrives as a span, which
// refers to the caller's array and does not own it, so pass a named array at namespace scope.
// kGrepModes, for instance, yields a string whose permitted values are content, files_with_matches
// and count.
constexpr ToolProperty choice(std::string_view name, std::string_view description, Names values) {
  ToolProperty p = str(name, description);
  p.enumValues = values;
  return p;
}
// Describes an array whose elements are plain strings, such as the task ids in addBlocks. Arrays
// of objects are not built here: they set itemsProperties and itemsRequired by hand, as the
// questions, options and variants properties do.
constexpr ToolProperty stringList(std::string_view name, std::string_view description) {
  ToolProperty p = prop(name, "array", description);
  p.itemsType = "string";
  return p;
}

// Joins a tool's property array and its required keys into the top-level object schema. Both are
// spans over arrays that must outlive the table. The two lists are not compared with each other
// here, so when a property is renamed its entry in the matching Req array has to be renamed with
// it, or the schema demands a key it no longer describes.
constexpr ToolSchema schema(Props properties, Names required) {
  return ToolSchema{.type = "object", .staticProperties = properties, .required = required};
}

// Flag sets shared by the rows of kTable, so that tools of one kind are classified alike and a
// changed constant reclassifies each row that uses it. This one keeps every default of
// ToolClassFlags and is given to rows such as KillShell, CronCreate and TaskUpdate that claim no
// special trait.
constexpr ToolClassFlags kPlain{};
// Marks a tool as an observation while leaving effect at its default. Read, BashOutput and
// ReadArtifact use it; the read-only tools that search take the next two sets instead.
constexpr ToolClassFlags kReadOnly{.observation = ObservationClass::ReadOnly};
// Read-only like the set above, but with an explicit effect equal to that of kExecute. CodeMap and
// FindSymbol use it, so being an observation and having a raised effect are independent traits: do
// not infer one from the other.
constexpr ToolClassFlags kReadOnlySearch{.observation = ObservationClass::ReadOnly, .effect = 2};
// Repeats kReadOnlySearch and adds the ripgrep requirement, for Glob and Grep. The shared fields
// are written out again, not derived, so a change to the effect of one search set has to be made
// in both if they are to stay equal.
constexpr ToolClassFlags kRipgrepSearch{
    .observation = ObservationClass::ReadOnly, .effect = 2, .needsRipgrep = true};
// Given to the rows that change files by path or patch: Write, Edit, ApplyPatch and NotebookEdit.
// The observation class stays at its default, and the effect differs from the one used for
// searches and execution.
constexpr ToolClassFlags kFileWrite{.effect = 1};
// Used by Bash and also by WebFetch and the two MCP resource tools. Those three read from outside
// the process, yet they are not marked ReadOnly here, so code that selects by observation class
// does not group them with Read.
constexpr ToolClassFlags kExecute{.effect = 2};
// Marks KgRemember, KgRecall and KgContext as depending on the knowledge graph. It says nothing
// about reading or writing: KgRemember, which stores facts, and KgRecall, which searches them,
// carry the same set.
constexpr ToolClassFlags kKnowledgeGraph{.needsKnowledgeGraph = true};
// The knowledge-graph set with deferred turned on as well, used by FormalAuditTask alone. Deferred
// tools are the ones whose schemas the ToolSearch row offers to fetch by keyword or by exact name.
constexpr ToolClassFlags kDeferredKnowledgeGraph{.deferred = true, .needsKnowledgeGraph = true};
// Groups TeamCreate, TeamDelete and SendMessage. Task can also spawn a teammate through its name
// property, but its row stays kPlain because it works as a one-shot subagent launcher without a
// team.
constexpr ToolClassFlags kTeam{.teamTool = true};

// An empty required list, for tools that may be called with no arguments at all. It does not mean
// that the tool has no properties: EnterWorktree and ListMcpResourcesTool pair it with optional
// ones.
constexpr Names kNone{};
// For CronList, TaskList and TeamDelete, which take no input. Their schema is still an object,
// just one with an empty property list, so a call carries an empty argument object in the usual
// shape.
constexpr Props kNoProps{};

// ---- Properties and required keys, per tool ----

constexpr std::string_view kReadReq[] = {"file_path"};
constexpr ToolProperty kReadProps[] = {
    str("file_path", "The absolute path to the file to read"),
    integer("offset", "The line number to start reading from (1-based)"),
    integer("limit", "The number of lines to read"),
    boolean("outline",
            "Return a symbol outline (functions/types with line numbers) instead of file "
            "contents. Requires an installed language server for the file's language; falls "
            "back to normal reading otherwise, naming the reason when the language server is "
            "unavailable."),
};

// Both keys are required, so an empty file is requested by passing an empty content string, not by
// leaving content out.
constexpr std::string_view kWriteReq[] = {"file_path", "content"};
// The path is described as absolute, as for Read, Edit and NotebookEdit. The search tools differ:
// their path is optional and defaults to the current directory.
constexpr ToolProperty kWriteProps[] = {
    str("file_path", "The absolute path to the file to write"),
    str("content", "The content to write to the file"),
};

// An edit names the text before and after the change; replace_all stays out of this list because
// its text gives it a default of false. Deleting a passage still needs new_string, passed as an
// empty string.
constexpr std::string_view kEditReq[] = {"file_path", "old_string", "new_string"};
// These property texts give the short form of the rules; describeEditRow explains them at length.
// Keep the two in step, above all the rule that old_string must match exactly once unless
// replace_all is set. With three occurrences and no replace_all, the documented result is a
// failure, not one replacement.
constexpr ToolProperty kEditProps[] = {
    str("file_path", "The absolute path to the file to modify"),
    str("old_string", "The text to replace"),
    str("new_string", "The text to replace it with (must differ from old_string)"),
    boolean("replace_all", "Replace all occurrences of old_string (default false)"),
};

// Edit's long description is one fixed text; the row carries its builder itself.
std::expected<std::string, Error> describeEditRow(const ToolSetOptions& /*options*/) {
  // Builds a new string on each call and never takes the error path of the return type, which
  // exists because the signature is that of a description builder. The text relies on Read's
  // output form of line number, tab, content: for a line shown as 12, a tab, then two spaces and
  // "return x;", old_string starts with the two spaces. If Read's prefix changes, this passage has
  // to change as well. Neighbouring literals are joined with nothing between them, so each piece
  // carries its own trailing space or newline.
  return std::string(
      "Performs exact string replacements in files.\n"
      "\n"
      "Usage:\n"
      "- You must have used the `Read` tool on the file at least once in this conversation "
      "before editing it. An edit of a file that was never read fails with an error.\n"
      "- When you take text from Read output, keep the indentation (tabs and spaces) exactly as "
      "it appears AFTER the line number prefix. That prefix is the line number followed by a "
      "tab; everything after the tab is the file content to match. No part of the line number "
      "prefix may appear in old_string or new_string.\n"
      "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless "
      "they are explicitly required.\n"
      "- Only use emojis if the user explicitly asks for them. Do not add emojis to files "
      "unless asked.\n"
      "- The edit FAILS when `old_string` is not unique in the file. Either give a longer "
      "string with more surrounding context so that it matches exactly once, or set "
      "`replace_all` to change every occurrence of `old_string`.\n"
      "- Use `replace_all` to replace or rename a string throughout the file, for example "
      "when renaming a variable.");
}

// One string holds the entire patch, including its file names, so there is no separate path key
// for a caller to read from the arguments.
constexpr std::string_view kPatchReq[] = {"patch"};
// The begin and end markers named here are part of the value. kApplyPatchDescription gives the
// format of the sections between them; keep the marker spelling equal in both places.
constexpr ToolProperty kPatchProps[] = {
    str("patch", "The full patch text, from '*** Begin Patch' to '*** End Patch'."),
};

// Shared by Glob and Grep although pattern means a glob for one and a regular expression for the
// other. Adding a required key for either tool calls for a list of its own, since a change here
// alters both schemas.
constexpr std::string_view kPatternReq[] = {"pattern"};
constexpr ToolProperty kGlobProps[] = {
    str("pattern", "The glob pattern to match files against (e.g. **/*.kiln)"),
    str("path", "The directory to search in (defaults to cwd)"),
};
// The closed set of Grep output modes. The property text of artifact_id refers to two of them by
// name: an artifact is one body of text, so files_with_matches is ruled out there. Renaming a mode
// means updating that sentence too.
constexpr std::string_view kGrepModes[] = {"content", "files_with_matches", "count"};
// The keys "-i" and "-n" include the dash as part of the name, and the arguments have to use
// exactly that spelling. Path and artifact_id exclude each other, but a plain required list cannot
// express this; the rule stands in the description, while the schema lists both as optional.
constexpr ToolProperty kGrepProps[] = {
    str("pattern", "The regular expression pattern to search for in file contents"),
    str("path", "File or directory to search in (defaults to cwd)"),
    str("artifact_id",
        "Search a recovered tool-result artifact instead of a path. Use the sha256 artifact_id "
        "from a truncated result to find the part you need in one call, rather than paging it "
        "with ReadArtifact. Mutually exclusive with path; output_mode must be content or count"),
    str("glob", "Glob pattern to filter files (e.g. *.kiln)"),
    choice("output_mode", "Output mode", kGrepModes),
    boolean("-i", "Case insensitive search"),
    boolean("-n", "Show line numbers (content mode)"),
};

// Makes path mandatory for CodeMap, whereas Glob, Grep and FindSymbol accept a call without it and
// search from the current directory.
constexpr std::string_view kPathReq[] = {"path"};
constexpr ToolProperty kCodeMapProps[] = {
    str("path", "A file path OR a glob pattern (e.g. src/**/*)"),
};

// Used by FindSymbol for the symbol name and by TeamCreate for the team name. The two tools share
// the key by coincidence of spelling, so split the list before changing it for one of them.
constexpr std::string_view kNameReq[] = {"name"};
// Kinds cover several languages at once, so some, such as interface or union, do not occur in
// every language. Keep the comma after each entry: two neighbouring literals without one compile
// into a single merged value, for example "enumunion", and the list silently gets shorter.
constexpr std::string_view kSymbolKinds[] = {"function", "method",   "struct",   "enum",
                                              "union",    "type",     "constant", "variable",
                                              "class",    "interface"};
// Kind and path narrow the search and are both optional. With name alone the whole current
// directory is searched for definitions of any kind.
constexpr ToolProperty kFindSymbolProps[] = {
    str("name", "The symbol name to find the definition of"),
    choice("kind", "Optional kind filter", kSymbolKinds),
    str("path", "Optional directory/glob to scope the search (defaults to cwd)"),
};

// The description property of Bash is optional because it is absent from this list, while Monitor,
// which also runs a shell command, requires its description.
constexpr std::string_view kCommandReq[] = {"command"};
// The timeout is in milliseconds, so its stated maximum of 600000 is ten minutes. With
// run_in_background the output is not read from this call but through BashOutput and a job_id,
// which is also the key KillShell takes to end the job.
constexpr ToolProperty kBashProps[] = {
    str("command", "The command to execute"),
    str("description", "Clear, concise description of what this command does in 5-10 words"),
    integer("timeout", "Optional timeout in milliseconds (max 600000)"),
    boolean("run_in_background", "Set to true to run this command in the background"),
};

// Shared by BashOutput and KillShell, which both address a background job by the same id. Monitor
// jobs use it too, as the Monitor text sends the model to these two tools.
constexpr std::string_view kJobReq[] = {"job_id"};
// The order puts exit, the default mode, first. The until property explains each mode, and quiet
// and pattern each have a companion property, quiet_ms and pattern, which implies its mode when
// given alone. A new mode therefore needs an entry here, a clause in that text and a mention in
// kBashOutputDescription.
constexpr std::string_view kUntilModes[] = {"exit", "output", "quiet", "pattern"};
// Each channel has its own byte cursor, since stdout and stderr grow separately. To resume, use
// the next offset and not the total: if stdout holds 10000 bytes and a call returned the first
// 4000, the next cursor is 4000, and passing the total of 10000 would skip the remaining 6000.
// Omitting a cursor continues from the last read. The wait limits appear here in milliseconds and
// in kBashOutputDescription in seconds (30000 and 30, 600000 and 600), so change both together.
constexpr ToolProperty kBashOutputProps[] = {
    str("job_id", "The id of the backgrounded Bash job to read"),
    boolean("stdout", "Include stdout (default true)"),
    boolean("stderr", "Include stderr (default true)"),
    integer("stdout_since_byte", "Read stdout starting at this byte offset"),
    integer("stderr_since_byte", "Read stderr starting at this byte offset"),
    integer("wait_ms",
            "How long a call on a running job may wait (default 30000 ms, 0 for an immediate "
            "snapshot, maximum 600000 ms); until decides what else ends the wait, and poll_guard "
            "may extend it"),
    choice("until",
           "What ends the wait besides job exit and wait_ms: exit (default) waits for the job to "
           "finish; output returns on any unread byte; quiet returns once there is output and it "
           "has paused for quiet_ms; pattern returns once output past the cursor contains "
           "pattern. Giving only quiet_ms or only pattern implies its mode",
           kUntilModes),
    integer("quiet_ms",
            "With until quiet: how long output must pause before the call returns (default 2000 "
            "ms, minimum 200 ms, maximum 600000 ms)"),
    str("pattern",
        "With until pattern: literal text (not a regex, at most 256 bytes) to wait for in "
        "stdout/stderr past the read cursor; the result's pattern_match gives where it matched"),
    integer("max_bytes",
            "Maximum bytes per selected channel (1..262144). There is no fixed default: omit it "
            "and the cap is derived from the remaining context budget (24488 bytes on a 200K "
            "window, 7680 at the floor), which is usually what you want; a result carrying "
            "poll_guard reserves room for it and gets a little less. An explicit value is still "
            "capped at 262144 and is not raised above the budget-derived allowance"),
};
// Takes the job id alone, with no choice of signal or grace period. The row is separate from
// TaskStop, which deals with task ids and backgrounded agent jobs.
constexpr ToolProperty kKillShellProps[] = {
    str("job_id", "The id of the backgrounded Bash job to terminate"),
};

// Required for ReadArtifact only. Grep accepts the same id as an optional alternative to its path,
// which suits finding a passage, while ReadArtifact suits reading a known range.
constexpr std::string_view kArtifactReq[] = {"artifact_id"};
// An id consists of the prefix "sha256:" and 64 hex digits, 71 characters in total. Offsets are
// bytes from 0. At the full limit of 32768, an artifact of 100000 bytes is read from 0, 32768,
// 65536 and 98304, the last page holding 1696 bytes. The context budget can shorten any page, so
// continue from the returned next_offset and do not compute offsets in advance.
constexpr ToolProperty kReadArtifactProps[] = {
    str("artifact_id", "Content-addressed id in sha256:<64 lowercase hex> form"),
    integer("offset", "Zero-based byte offset (default 0)"),
    integer("limit",
            "Maximum bytes to return. Omit it to get as much as the context budget allows; an "
            "explicit value is capped at 32768 and may still be reduced to fit that budget. "
            "Either way next_offset carries whatever did not fit"),
};

// Description is mandatory here, unlike for Bash: a monitor keeps running beside the conversation,
// and the text tells the user or model which one an event belongs to.
constexpr std::string_view kMonitorReq[] = {"command", "description"};
// Events follow lines of stdout, so a command that prints without newlines gives no event until a
// line ends. Omitting persistent means false, in which case a timeout applies; true lets the
// monitor run for the life of the session.
constexpr ToolProperty kMonitorProps[] = {
    str("command", "Shell command to run; each stdout line becomes an event"),
    str("description", "Short description of what is being monitored"),
    boolean("persistent", "If true, run with no timeout for the session lifetime"),
};

// The descriptions the model is given for the shell tools without builders.
constexpr std::string_view kBashOutputDescription =
    "A backgrounded job's exit is announced to you automatically; you do not need to call this "
    "in a loop. Read stdout/stderr and status of a backgrounded Bash job by job_id. Returns "
    "stdout/stderr chunks plus status (running|exited|killed). On a running job the call waits "
    "(default 30 seconds, maximum 600 seconds) until the job exits, or returns at once when "
    "unread output already fills the result (returned_on \"backlog\": page on with the "
    "cursors). until=\"output\" returns on the first unread byte instead (to stream a "
    "Monitor), until=\"quiet\" once output pauses for quiet_ms, until=\"pattern\" once output "
    "past the cursor contains pattern (pattern_match gives the channel and byte offset; pass it "
    "as *_since_byte to read from there; if the search could not reach the end in time, "
    "pattern_searched_to says where to resume it). Set wait_ms to 0 for a snapshot. returned_on "
    "names what ended the call. Back-to-back waiting polls that keep returning only a few bytes "
    "of a still-running job (a progress ticker) engage poll_guard: later waits ignore progress "
    "output and may run up to poll_guard.min_wait_ms even when wait_ms is shorter, and a page "
    "smaller than 256 bytes (a tiny max_bytes) no longer counts as full; page through a backlog "
    "with wait_ms 0. A pattern match ends any wait, guarded or not, and clears the guard's "
    "count. Omit stdout_since_byte/stderr_since_byte to continue from the last read, or pass an "
    "explicit offset to override it. Do not re-poll in a loop or sleep between polls: one "
    "BashOutput call waits for it. max_bytes caps a single read; omit it to get as much as the "
    "context budget allows (maximum 262144, and a large explicit value may still be reduced to "
    "fit that budget). To follow a long job, pass the previous "
    "stdout_next_offset/stderr_next_offset as the next stdout_since_byte/stderr_since_byte \u2014 "
    "those are the resume cursors. stdout_total_bytes/stderr_total_bytes report the file's "
    "current size, NOT a cursor: using them as one skips everything between what was shown and "
    "the end of the file. NOTE: if the command used shell redirection (>/>>/2>), the redirected "
    "output went to the file you named and BashOutput will not show it \u2014 Read that file "
    "directly.";

// Explains to the model how to recover output that was cut off. The cap of 32768 is stated here
// and again in the limit property of kReadArtifactProps, so the two have to move together. The
// recovery allowance per turn appears only in this text, together with the result name
// recovery_allowance_exhausted that signals its end and gives the offset for the next turn.
constexpr std::string_view kReadArtifactDescription =
    "Read a bounded byte range from a recoverable tool-result artifact. Use this whenever a tool "
    "result reports it was truncated and names an artifact_id \u2014 re-running the tool costs a "
    "full round-trip and still will not return the omitted bytes. offset is zero-based bytes; "
    "limit is capped at 32768 and may be reduced further to fit the context budget, in which "
    "case next_offset carries the remainder. The result is always bounded and never spills "
    "recursively. A turn has a recovery allowance of half its result budget; calls beyond it "
    "return recovery_allowance_exhausted with the offset to resume from in the next turn.";

// The Monitor description (the shell library's kMonitorToolDescription holds the same text).
constexpr std::string_view kMonitorDescription =
    "Start a background monitor that runs a command and streams stdout line-by-line. Its exit "
    "is announced to you automatically. Use to watch logs, poll status, or react to file "
    "changes mid-conversation. Each stdout line is collected into a ring buffer readable via "
    "BashOutput(job_id, until=\"output\") as lines arrive; a plain BashOutput waits up to "
    "wait_ms for the monitor to exit. Stop with KillShell(job_id). Args: command (required), "
    "description (required, e.g. 'errors in /var/log/app.log'). Optional: persistent (default "
    "false; if true, no timeout).";

// New_source is required in every edit mode, including delete, where an empty string is accepted.
// The cell id is left out of this list because an insert at the start of the notebook has no
// target cell.
constexpr std::string_view kNotebookReq[] = {"notebook_path", "new_source"};
// The two cell types an edit can name. The property is needed for insert, where there is no
// existing cell to take a type from.
constexpr std::string_view kCellTypes[] = {"code", "markdown"};
// Replace comes first and is the default named in kNotebookEditDescription. The modes differ in
// which other keys they need, as the property texts below state.
constexpr std::string_view kEditModes[] = {"replace", "insert", "delete"};
// Conditional needs are given in words because the required list is the same for each mode:
// cell_id belongs to replace and delete, cell_type to insert. For example, an insert with a
// cell_type and no cell_id adds a cell at the start, while a delete needs cell_id and an empty
// new_source.
constexpr ToolProperty kNotebookProps[] = {
    str("notebook_path", "The absolute path to the .ipynb file"),
    str("new_source", "The new source for the cell (may be empty for delete)"),
    str("cell_id", "Target cell id (required for replace/delete)"),
    choice("cell_type", "Cell type (required for insert)", kCellTypes),
    choice("edit_mode", "Edit mode", kEditModes),
};

// Path and name are alternatives, one entering an existing worktree and the other creating a new
// one, so neither can be listed as required and the row uses kNone. Base has a meaning only along
// with name, since an existing worktree already has its branch.
constexpr ToolProperty kEnterWorktreeProps[] = {
    str("name", "Name for a new worktree to create"),
    str("path", "Path of an existing worktree to switch into"),
    str("base", "Base branch for a newly created worktree"),
};
// Leaving a worktree has no default action: the caller must say whether the directory is to
// survive, so a removal is always asked for explicitly.
constexpr std::string_view kActionReq[] = {"action"};
// The two outcomes of ExitWorktree. Only remove deletes anything, which is why discard_changes has
// no bearing on keep.
constexpr std::string_view kWorktreeActions[] = {"keep", "remove"};
// Discard_changes is a separate switch so that asking for remove does not by itself ask for
// uncommitted work to be thrown away.
constexpr ToolProperty kExitWorktreeProps[] = {
    choice("action", "keep leaves worktree intact; remove deletes it", kWorktreeActions),
    boolean("discard_changes", "Force-remove even with uncommitted changes"),
};

// The descriptions of the patch, notebook and worktree tools, which have no builders.
constexpr std::string_view kApplyPatchDescription =
    "Apply a patch envelope to add/delete/update/rename one or more files in a single call. "
    "Format: '*** Begin Patch' / '*** End Patch' with '*** Add File:', '*** Delete File:', "
    "'*** Update File:' (and optional '*** Move to:') sections, one per file operation. Update "
    "hunks use '@@' context markers plus ' '/'-'/'+' lines (no line numbers \u2014 context is "
    "located fuzzily). Transactional: if any hunk fails to apply, no files are written.";

// The modes and cell types are repeated here from kEditModes and kCellTypes, together with the
// rules on which key each mode needs. Keep this text and those arrays in agreement, as the model
// sees both.
constexpr std::string_view kNotebookEditDescription =
    "Modify a Jupyter notebook (.ipynb) cell. Modes: replace (default) overwrites the cell's "
    "source; insert adds a new cell after target (or at start if no cell_id); delete removes "
    "the target cell. Args: notebook_path (required), new_source (required, may be empty for "
    "delete), cell_id (required for replace/delete; optional for insert), cell_type ('code' or "
    "'markdown', required for insert), edit_mode.";

// States in words that path and name are alternatives, which the schema with its empty required
// list does not show. It also warns that the session's working directory changes, so relative
// paths used afterwards resolve inside the worktree.
constexpr std::string_view kEnterWorktreeDescription =
    "Enter an isolated git worktree. Pass `path` to switch into an existing worktree, OR pass "
    "`name` (and optional `base` branch) to create a new worktree under "
    ".quarniks/worktrees/<name>/. Changes the session's working directory. Returns {worktree, "
    "branch, entered, created}.";

// Describes the counterpart of EnterWorktree. Both action values are spelled out here as well as
// in kWorktreeActions, so renaming one means editing both.
constexpr std::string_view kExitWorktreeDescription =
    "Exit the current worktree and return to the original directory. Args: action='keep' "
    "(leaves worktree and branch intact) or 'remove' (also deletes the worktree). Optional "
    "discard_changes=true to force-remove even with uncommitted changes.";

// The server filter is optional; without it the listing covers the connected servers together, and
// each entry names the server it came from.
constexpr ToolProperty kListMcpProps[] = {
    str("server", "Optional: filter to a single MCP server name"),
};
// A resource is identified by its URI alone. The server is merely a hint and so is not required.
constexpr std::string_view kUriReq[] = {"uri"};
// The server given here decides which one is asked first and is not a filter as it is in
// kListMcpProps. Without it, the row's text says that the servers are tried in turn.
constexpr ToolProperty kReadMcpProps[] = {
    str("uri", "The URI of the MCP resource to read"),
    str("server", "Optional: hint for which server to query first"),
};

// Used by PushNotification alone. SendMessage also has a message key but requires a recipient with
// it, hence its separate list kSendReq.
constexpr std::string_view kMessageReq[] = {"message"};
// The length of under 200 characters and the single line are requests to the model in the text;
// the schema carries a plain string. The row's description repeats the same limit.
constexpr ToolProperty kPushProps[] = {
    str("message", "The notification body, under 200 chars, one line"),
};

// Shared by CronCreate, Task and Agent, whose one mandatory input is a prompt. A further required
// key for one of them needs a new list, or the other two schemas change with it.
constexpr std::string_view kPromptReq[] = {"prompt"};
// Timing is given by cron or by delaySeconds, and since either will do, neither is in the required
// list. The fields are minute, hour, day of month, month and day of week: "30 9 * * 1" fires on
// Mondays at 9:30, whereas a delaySeconds of 90 fires once after a minute and a half.
constexpr ToolProperty kCronCreateProps[] = {
    str("prompt", "The prompt to enqueue at each fire time"),
    str("cron", "5-field cron expression 'M H DoM Mon DoW'"),
    integer("delaySeconds", "One-shot delay in seconds (alternative to cron)"),
    boolean("recurring", "Fire repeatedly (default true) vs once"),
};
// Used by CronDelete, whose id is the one that CronCreate returns.
constexpr std::string_view kIdReq[] = {"id"};
// One job is cancelled per call. CronList takes no arguments and is the way to look up an id that
// is no longer at hand.
constexpr ToolProperty kCronDeleteProps[] = {
    str("id", "The id of the cron job to cancel"),
};

// The address is the sole requirement of WebFetch; the prompt is an optional note.
constexpr std::string_view kUrlReq[] = {"url"};
// The prompt text tells the model plainly that the page is not filtered by it, so the model
// expects the full text and does its own reading. If the note ever starts to shape the result,
// this sentence has to change with it.
constexpr ToolProperty kWebFetchProps[] = {
    str("url", "The URL to fetch content from"),
    str("prompt",
        "Optional note about what you're looking for (currently NOT applied server-side — the "
        "full page text is returned for you to analyze directly)."),
};

// The first of three nested levels for AskUserQuestion: this list applies to the call,
// kQuestionReq to each question, and kOptionReq to each option within a question.
constexpr std::string_view kQuestionsReq[] = {"questions"};
// Preview is missing from this list on purpose of use: its text limits it to single-select
// questions, so many options come without one.
constexpr std::string_view kOptionReq[] = {"label", "description"};
// The innermost level of the question schema. It is declared before kQuestionItemProps because
// that array holds a span over it and both are evaluated at compile time.
constexpr ToolProperty kOptionProps[] = {
    str("label", "Display text the user selects. Concise (1-5 words)."),
    str("description", "Explanation of what this option means / its trade-offs."),
    str("preview",
        "Optional ASCII/markdown mockup shown side-by-side when this option is focused "
        "(single-select only). Use for layouts/code/diagram comparisons."),
};
// Each question needs its own options; multiSelect is left out because its text gives it a default
// of false.
constexpr std::string_view kQuestionReq[] = {"question", "header", "options"};
// The options entry is written out field by field because it is an array of objects, which the
// helpers do not build. ItemsProperties describes one option and itemsRequired names the keys each
// option must have. The 2-4 choices and the 12 characters for the header are stated in words, with
// no count limit set in the schema.
constexpr ToolProperty kQuestionItemProps[] = {
    str("question", "The complete question to ask. Clear, specific, ends with '?'."),
    str("header", "Very short label/chip for the question (max 12 chars)."),
    ToolProperty{.name = "options",
                 .type = "array",
                 .description = "The available choices (2-4). Each a distinct option object.",
                 .itemsProperties = Props(kOptionProps),
                 .itemsRequired = Names(kOptionReq)},
    boolean("multiSelect", "Allow selecting multiple options instead of one. Default false."),
};
// The outermost level, holding one array even for a single question. A call thus has the shape
// questions, then options, then label: asking one question with two choices sends an array of one
// question whose options array has two objects.
constexpr ToolProperty kAskProps[] = {
    ToolProperty{.name = "questions",
                 .type = "array",
                 .description = "List of questions to ask the user (1-9). Prefer multiSelect when "
                                "the user can pick several options for one question, rather than "
                                "splitting into many single-select questions.",
                 .itemsProperties = Props(kQuestionItemProps),
                 .itemsRequired = Names(kQuestionReq)},
};

// Kind and scope can be left out of a KgRemember call; their texts name observation and project as
// the defaults.
constexpr std::string_view kTextReq[] = {"text"};
// Kind and scope are plain strings made with str, not choice, so their permitted values stand in
// the description and not in an enum. The memory types named here are the ones the type filter of
// kKgRecallProps lists, so a new type has to be added in both texts to be stored and found under
// the same name.
constexpr ToolProperty kKgRememberProps[] = {
    str("text", "The fact to remember. Short, self-contained; include Why when it is a correction "
                "or decision."),
    str("kind", "Memory type: decision | user_preference | module (a code module/component's "
                "responsibility or structure) | bug (a defect / wrong behavior) | observation "
                "(default, use only when none of the specific types fit). PREFER a specific type "
                "over observation — specific types make the memory retrievable by type."),
    str("scope", "project (default) | global — global only for cross-project user preferences"),
};
// KgRecall's schema requires lexical_plan while its handler also answers a call without one.
constexpr std::string_view kKgRecallReq[] = {"query", "lexical_plan"};
// With a single entry, the enum works as a fixed version tag: a plan has to say
// lexical-query-plan-v3 exactly. The version is also written into the texts of KgRecall and its
// properties, so a new version touches those too.
constexpr std::string_view kPlanVersions[] = {"lexical-query-plan-v3"};
// Enumeration has special weight among the intents: the texts tie it to batch coverage and to the
// host-generated auto_context. Other takes questions that fit none of the named intents.
constexpr std::string_view kPlanIntents[] = {"fact_lookup", "procedure_reuse", "task_recovery",
                                             "enumeration",  "temporal",        "causal",
                                             "entity",       "other"};
// The stages follow the course of a search: seed starts with one exact or alias variant,
// semantic_expansion sends a batch of 2-4 others, and focused_refinement narrows a later call.
constexpr std::string_view kPlanStages[] = {"seed", "semantic_expansion", "focused_refinement"};
// Each variant states how it relates to the user's wording. The stage rules in the lexical_plan
// text depend on this: exact and alias belong to the seed, while an expansion batch is made of
// non-exact kinds.
constexpr std::string_view kVariantKinds[] = {"exact",   "alias",    "synonym",  "paraphrase",
                                              "mechanism", "symptom", "outcome",  "broader",
                                              "narrower", "relation", "type",     "time"};
// Both keys are needed on each variant, so a bare search text without its kind does not fit the
// schema.
constexpr std::string_view kVariantReq[] = {"kind", "text"};
// One entry of the variants array. The length limit counts UTF-8 bytes and not characters: Chinese
// characters usually take three bytes each, so 400 bytes hold about 133 of them.
constexpr ToolProperty kVariantProps[] = {
    choice("kind", "", kVariantKinds),
    str("text", "One compact lexical probe, 1-400 UTF-8 bytes."),
};
// Required inside lexical_plan, one level below kKgRecallReq. These keys matter whenever a plan
// object is present.
constexpr std::string_view kPlanReq[] = {"schema_version", "intent", "stage", "variants"};
// The body of lexical_plan. Variants is an array of objects described by kVariantProps, and its
// order counts: the texts say that variants[0] is the effective query and that the host runs the
// variants in order. A seed plan would hold one variant of kind exact; an expansion might hold
// three, for example a synonym, a symptom and a broader term.
constexpr ToolProperty kPlanProps[] = {
    choice("schema_version", "", kPlanVersions),
    choice("intent",
           "Use enumeration for count/cardinality, exhaustive-list, all/every-match, or absence "
           "questions; one positive hit is not complete coverage.",
           kPlanIntents),
    choice("stage", "", kPlanStages),
    ToolProperty{.name = "variants",
                 .type = "array",
                 .itemsProperties = Props(kVariantProps),
                 .itemsRequired = Names(kVariantReq)},
};
// The plan is a nested object, so it uses properties and required directly, whereas arrays of
// objects use itemsProperties and itemsRequired. The top-level query sits beside variants[0];
// where the two disagree, the text gives precedence to the variant. Type is a later narrowing step
// and is to be left out of the seed call.
constexpr ToolProperty kKgRecallProps[] = {
    str("query",
        "FIRST inspect automatic recall. Seed with one untyped exact/alias variant. If "
        "insufficient, declare 2-4 separate semantic variants in one v3 batch: "
        "synonym/paraphrase; Chinese/English alias, abbreviation, old/new name, or code "
        "identifier; mechanism/symptom/outcome/nearby implementation; broader/narrower "
        "concept. Never combine variants into a keyword bag. query is a legacy compatibility "
        "field; v3 uses variants[0] as its effective anchor, the host executes all members, "
        "and it audits any stale-query normalization. Count/list/all questions use "
        "intent=enumeration and require batch coverage before completeness. A lexical miss "
        "does not prove absence."),
    str("type",
        "Optional facet filter: decision | user_preference | module | bug | observation. Omit "
        "on the exact/high-precision seed because a bridge to the final decision may itself be "
        "an observation or module. Use only on a later focused call when an earlier untyped "
        "hit explicitly justifies the facet."),
    ToolProperty{.name = "lexical_plan",
                 .type = "object",
                 .description =
                     "Governed lexical-query-plan-v3 artifact. Seed: one exact/alias variant, no "
                     "type. Semantic expansion: one fixed 2-4 member non-exact batch. Omit "
                     "variant_index and seen_node_ids. The host treats variants[0] as the "
                     "effective query anchor, audits normalization of a stale redundant top-level "
                     "query, executes all variants in order, caps the run at four semantic "
                     "probes, merges by node_id, emits each node body once, and returns "
                     "replayable per-variant receipts. For count/list/all/absence use "
                     "intent=enumeration; a non-empty batch includes one host-generated "
                     "auto_context for graph-scope verification. Vexlin remains lexical BM25 only.",
                 .properties = Props(kPlanProps),
                 .required = Names(kPlanReq)},
};
// The id comes from a KgRecall hit or an earlier KgContext graph, so this tool normally follows
// one of those calls.
constexpr std::string_view kNodeReq[] = {"node_id"};
// Two separate limits apply: limit bounds the neighbouring edges and text_limit the bytes of node
// text. Text of 15000 bytes at the default of 6000 takes three pages, of about 6000, 6000 and 3000
// bytes. Follow next_text_offset between them. The lower bound is 4 because a UTF-8 codepoint can
// take four bytes, and a smaller page might not hold even one.
constexpr ToolProperty kKgContextProps[] = {
    integer("node_id", "Candidate node_id returned by KgRecall or a prior KgContext graph."),
    integer("limit",
            "Bounded neighboring-edge limit, 1-20 (default 12); the graph also includes the root "
            "node."),
    integer("text_offset",
            "Byte offset for paging long authoritative node text (default 0; use "
            "next_text_offset)."),
    integer("text_limit",
            "Maximum authoritative text bytes for this page, 4-12000 (default 6000; minimum fits "
            "one UTF-8 codepoint)."),
};
// The audit starts from one root task, so its subgraph is chosen by this id and not by a search.
constexpr std::string_view kRootTaskReq[] = {"root_task_id"};
// The id is an integer, as node_id is for KgContext, while the taskId of the other task tools is a
// string. The checker's path and hash are deliberately not properties here: the row's text calls
// them host configuration that the model does not supply.
constexpr ToolProperty kAuditProps[] = {
    integer("root_task_id", "Vexlin root task id whose bounded task subgraph will be audited"),
};

// Both the title and the work to be done are required; activeForm only affects how a task in
// progress is displayed.
constexpr std::string_view kTaskCreateReq[] = {"subject", "description"};
// Status is not among these properties. It is changed afterwards through TaskUpdate with the id
// that TaskCreate returns.
constexpr ToolProperty kTaskCreateProps[] = {
    str("subject", "A brief title for the task"),
    str("description", "What needs to be done"),
    str("activeForm", "Present-continuous form shown while in progress (e.g. 'Running tests')"),
};
// Shared by TaskGet, TaskUpdate and TaskStop. TaskOutput does not use it, because it addresses a
// backgrounded agent job through agent_job_id.
constexpr std::string_view kTaskIdReq[] = {"taskId"};
// The id is a string, which leaves room for prefixed forms such as the kg-* ids of persistent
// tasks.
constexpr ToolProperty kTaskIdProps[] = {
    str("taskId", "The id of the task to fetch"),
};
constexpr ToolProperty kTaskStopProps[] = {
    str("taskId", "The task id (todo id or agent_* job id) to stop"),
    str("agent_job_id", "Alternative: the backgrounded agent job id to terminate"),
};
// The persistent list; a tool set without the persistent task store shows the in-session one
// (tool shaping).
constexpr std::string_view kTaskStatuses[] = {"pending", "in_progress", "completed", "failed",
                                              "deleted"};
// Only taskId is required, so a call can change a title or an owner without touching the status.
// AddBlocks and addBlockedBy state the same relation from opposite ends: if task 1 must finish
// before task 2, either task 1 gets addBlocks with 2, or task 2 gets addBlockedBy with 1. The
// conclusion and the acts_on, uses and produces lists are meant for the call that completes a
// task.
constexpr ToolProperty kTaskUpdateProps[] = {
    str("taskId", "The id of the task to update"),
    choice("status", "New status; failed is for persistent KG tasks", kTaskStatuses),
    str("subject", "New subject (title)"),
    str("description", "New description"),
    str("activeForm", "New present-continuous form"),
    str("owner", "New owner (agent name)"),
    stringList("addBlocks", "Task ids that this task blocks"),
    stringList("addBlockedBy", "Task ids that block this task"),
    str("conclusion",
        "On completion: one-line summary of what this task accomplished (used as closure "
        "evidence)."),
    stringList("acts_on",
               "On completion: objects/files/modules this task actually acted on (KG projection)."),
    stringList("uses",
               "On completion: methods/concepts/tools this task actually used (KG projection)."),
    stringList("produces", "On completion: artifacts/outputs this task produced (KG projection)."),
};
// Names the job that Task returns when run_in_background is true.
constexpr std::string_view kAgentJobReq[] = {"agent_job_id"};
// Works as a byte cursor: omit since_byte to start at 0, then pass the previous
// output_next_offset. After a first call that ends at offset 5000, for example, the next one with
// since_byte 5000 waits for newer output only.
constexpr ToolProperty kTaskOutputProps[] = {
    str("agent_job_id", "The backgrounded agent job id to read"),
    integer("since_byte", "Byte offset to poll from (previous output_next_offset)"),
    integer("max_bytes", "Max bytes to return this call (1..262144)"),
};
// Name changes what the call does: without it a one-shot subagent runs, with it a persistent
// teammate joins an active team, so TeamCreate has to come first. The prompt carries all that the
// subagent knows, as it does not see the conversation. Run_in_background returns an id to be used
// with TaskOutput and TaskStop.
constexpr ToolProperty kTaskProps[] = {
    str("prompt", "The task/delegation message for the subagent"),
    str("subagent_type",
        "Agent type (Explore/Plan/general-purpose/custom); defaults to general-purpose"),
    str("description", "3-5 word UI label for the task"),
    integer("max_turns", "Max agent loop turns"),
    str("model", "Model override for the subagent"),
    boolean("run_in_background", "Run async; returns agent_job_id immediately"),
    str("name",
        "Spawn a persistent teammate with this name (requires an active team via TeamCreate) "
        "instead of a one-shot subagent. The teammate joins the team, works, then idles waiting "
        "for SendMessage."),
};
// A reduced copy of kTaskProps for the alias tool: it leaves out max_turns, model,
// run_in_background and name. A caller who needs a background run or a teammate has to use Task
// itself.
constexpr ToolProperty kAgentProps[] = {
    str("prompt", "The task/delegation message for the subagent"),
    str("subagent_type", "Agent type; defaults to general-purpose"),
    str("description", "3-5 word UI label for the task"),
};
// The template and the items are useless without each other, so both are required.
constexpr std::string_view kTaskBatchReq[] = {"prompt_template", "items"};
// Items is built with prop and not stringList, since its elements are objects whose keys depend on
// the template and cannot be listed in advance. With the template "Review {path} for {concern}",
// each item supplies path and concern, and two items start two subagents. Doubled braces stand for
// literal ones, which matters when a prompt contains code or JSON.
constexpr ToolProperty kTaskBatchProps[] = {
    str("prompt_template",
        "Prompt with {field} placeholders substituted per item. {{ }} are literal braces."),
    prop("items", "array",
         "Array of objects; each spawns one subagent with the template filled from its fields."),
    str("subagent_type",
        "Agent type for all items (Explore/Plan/general-purpose/custom); defaults to "
        "general-purpose"),
    integer("max_turns", "Max agent loop turns per subagent (default 20)"),
};
// Shared by ToolSearch and WebSearch. KgRecall has its own list because it asks for a plan in
// addition to the query.
constexpr std::string_view kQueryReq[] = {"query"};
// The query has two forms: free keywords, or "select:" followed by a tool name.
// "select:FormalAuditTask" asks for that one schema, while "audit task" is a keyword search.
constexpr ToolProperty kToolSearchProps[] = {
    str("query", "Keywords, or \"select:<name>\" for one tool"),
    integer("max_results", "Largest number of tools to return"),
};
// The two domain lists act at different points according to the row's text: allowed_domains
// narrows the search itself, and blocked_domains removes entries from the results. Blocking can
// therefore leave fewer results than the search found.
constexpr ToolProperty kWebSearchProps[] = {
    str("query", "The search query"),
    stringList("allowed_domains", "Only search these domains"),
    stringList("blocked_domains", "Drop results from these domains"),
};
// Paired with kNameReq, so the team description is optional. There is no list of members:
// teammates are added one by one through Task with its name property.
constexpr ToolProperty kTeamCreateProps[] = {
    str("name", "Team name"),
    str("description", "Optional team description"),
};
// A recipient is always named, even for a broadcast, which uses "*" in place of a teammate's name.
constexpr std::string_view kSendReq[] = {"to", "message"};
// Because "*" means everyone, it cannot serve as the address of a single teammate. The summary is
// for the user interface; the recipient is sent the message.
constexpr ToolProperty kSendProps[] = {
    str("to", "Recipient teammate name, or \"*\" to broadcast"),
    str("message", "The message text"),
    str("summary", "Optional 5-10 word preview shown in the UI"),
};

// Builds one record with neither builder, handler nor title; withBuilder and withTitles add those
// where needed. The required span is passed on twice, into the schema the model is shown and into
// the record itself, so both views of the required keys come from one argument and cannot differ.
constexpr ToolRecord row(std::string_view name, std::string_view description, Props properties,
                         Names required, CallingForm form, ToolClassFlags flags) {
  // The initialisers name their fields and have to follow the order in which ToolRecord declares
  // its members, so reordering that struct makes this statement fail to compile.
  return ToolRecord{.name = name,
                    .shortDescription = description,
                    .descriptionBuilder = nullptr,
                    .schema = schema(properties, required),
                    .required = required,
                    .handler = {},
                    .form = form,
                    .flags = flags,
                    .title = {}};
}

// Takes the record by value and returns the changed copy, so it can wrap a row call inside the
// table's initialiser. The short description stays in the record beside the builder.
constexpr ToolRecord withBuilder(ToolRecord record, DescriptionBuilder builder) {
  record.descriptionBuilder = builder;
  return record;
}

// Short names for the two calling forms used in the table. A row's form has to fit the kind of
// handler it is given: WebSearch is a kText row, and withTitles sets the text member of its
// handler.
constexpr CallingForm kText = CallingForm::Text;
// Used by Glob, Grep, CodeMap, FindSymbol, Bash, WebFetch and the two MCP resource tools, whose
// form is Outcome and not Text.
constexpr CallingForm kWhole = CallingForm::Outcome;

// The rows before titles and handlers are added; builtinTools exposes the finished copy,
// kBuiltinTable. Adding a tool means adding a row and raising kBuiltinToolCount: too many rows
// fail to compile, but too few leave value-initialised records at the end without an error.
// Arguments of row go by position, and the name and description are both string views, so swapping
// them compiles. Several texts refer to other tools by name, as Agent does to Task, so renaming a
// row calls for a search through the descriptions as well.
constexpr std::array<ToolRecord, kBuiltinToolCount> kTable{{
    row("Read", "Read a file from the local filesystem.", kReadProps, kReadReq, kText, kReadOnly),
    row("Write", "Write a file to the local filesystem.", kWriteProps, kWriteReq, kText,
        kFileWrite),
    withBuilder(row("Edit", "Performs exact string replacements in files.", kEditProps,
                    kEditReq, kText, kFileWrite),
                &describeEditRow),
    row("ApplyPatch", kApplyPatchDescription, kPatchProps, kPatchReq, kText, kFileWrite),
    row("Glob", "Find files matching a glob pattern", kGlobProps, kPatternReq, kWhole,
        kRipgrepSearch),
    row("Grep",
        "Search for patterns in files, or inside a recovered tool-result artifact, using ripgrep",
        kGrepProps, kPatternReq, kWhole, kRipgrepSearch),
    row("CodeMap",
        "Produce a structural outline of source code: functions, types, classes, constants with "
        "line numbers and signatures. Operates on SOURCE CODE only (not plain-text, config, JSON, "
        "or docs). Pass a file path for one file, or a glob (e.g. src/**/*) to map many files. "
        "Far cheaper than reading whole files when you only need to find where things are "
        "defined. Requires an installed language server (kls, pyright, "
        "typescript-language-server, gopls, rust-analyzer, clangd); when one is unavailable the "
        "output says so instead of appearing empty.",
        kCodeMapProps, kPathReq, kWhole, kReadOnlySearch),
    row("FindSymbol",
        "Find where a symbol is DEFINED across the codebase (SOURCE CODE only). Unlike Grep "
        "(which returns all occurrences), this returns only definitions, with file:line and "
        "signature. Use this to jump to a function/type/class definition by name when you don't "
        "know which file it lives in. Requires an installed language server (kls, pyright, "
        "typescript-language-server, gopls, rust-analyzer, clangd); an empty result is "
        "qualified when one is unavailable, so `[]` alone means not defined.",
        kFindSymbolProps, kNameReq, kWhole, kReadOnlySearch),
    row("Bash", "Execute a bash command", kBashProps, kCommandReq, kWhole, kExecute),
    row("BashOutput", kBashOutputDescription, kBashOutputProps, kJobReq, kText, kReadOnly),
    row("ReadArtifact", kReadArtifactDescription, kReadArtifactProps, kArtifactReq, kText,
        kReadOnly),
    row("KillShell", "Terminate a running backgrounded Bash job by job_id", kKillShellProps,
        kJobReq, kText, kPlain),
    row("Monitor", kMonitorDescription, kMonitorProps, kMonitorReq, kText, kPlain),
    row("NotebookEdit", kNotebookEditDescription, kNotebookProps, kNotebookReq, kText,
        kFileWrite),
    row("EnterWorktree", kEnterWorktreeDescription, kEnterWorktreeProps, kNone, kText, kPlain),
    row("ExitWorktree", kExitWorktreeDescription, kExitWorktreeProps, kActionReq, kText,
        kPlain),
    row("ListMcpResourcesTool",
        "List resources exposed by all connected MCP servers. Optional server arg to filter to a "
        "single server. Returns aggregated list of {server, uri, name, description, mimeType}. A "
        "server whose listing exceeds the result budget appears as {server, "
        "resource_list_artifact}, carrying the artifact envelope.",
        kListMcpProps, kNone, kWhole, kExecute),
    row("ReadMcpResourceTool",
        "Read a specific MCP resource by URI. Required: uri. Optional: server (hint for which "
        "connected server to query first; otherwise tries all). Returns the resource content as "
        "JSON. Content above the result budget is returned as an artifact envelope rather than "
        "inline; local storage failures (for example, a full session quota) are returned as "
        "structured errors with category `system_error` instead of `resource_not_found`. A "
        "`resource_not_found` response carries `last_err` plus a bounded `last_error_detail` from "
        "the last server.",
        kReadMcpProps, kUriReq, kWhole, kExecute),
    row("PushNotification",
        "Send a desktop notification to pull the user's attention back to the session — e.g. a "
        "long task finished, or you need a decision before continuing. Use sparingly: only when "
        "there's a real chance the user stepped away. Keep message under 200 chars, one line. "
        "Args: message (required).",
        kPushProps, kMessageReq, kText, kPlain),
    row("CronCreate",
        "Schedule a prompt to fire at a future time. Recurring (cron) or one-shot (delaySeconds). "
        "Args: cron (5-field 'M H DoM Mon DoW') OR delaySeconds; prompt (required); recurring "
        "(default true). Session-scoped, fires when you return to the prompt. Returns job id.",
        kCronCreateProps, kPromptReq, kText, kPlain),
    row("CronDelete", "Cancel a scheduled cron job by id.", kCronDeleteProps, kIdReq, kText,
        kPlain),
    row("CronList", "List all scheduled cron jobs in this session.", kNoProps, kNone, kText, kPlain),
    row("WebFetch",
        "Fetch a URL and return its text content (HTML stripped). Use for reading web pages, "
        "API docs, articles.",
        kWebFetchProps, kUrlReq, kWhole, kExecute),
    row("AskUserQuestion",
        "Ask the user a multiple-choice question. This is a possibly-unavailable interactive "
        "channel; if it fails, continue with a sensible default and explain. Use only when a "
        "decision genuinely belongs to the user and cannot be inferred from the request, code, "
        "or a reasonable default.",
        kAskProps, kQuestionsReq, kText, kPlain),
    row("KgRemember",
        "Persist a durable memory into the knowledge graph (survives across sessions). Use for "
        "SHORT ATOMIC facts: decisions made, user preferences/corrections, non-obvious project "
        "facts. Keep it short and structured; do NOT log transient task state. For long-form "
        "narrative use a memory markdown file instead (auto-imported into the same graph) — "
        "never store the same content both ways. Memories written while a task is in_progress "
        "are automatically linked to that task (provenance). The type taxonomy is a living "
        "ontology: as your understanding of the project deepens, prefer recording sharper "
        "type-specific facts over piling generic observations.",
        kKgRememberProps, kTextReq, kText, kKnowledgeGraph),
    row("KgRecall",
        "Search the knowledge graph for durable memories (decisions, preferences, project "
        "facts) from this and past sessions. Use when the user refers to prior "
        "decisions/context or when continuing cross-session work. Retrieval is LEXICAL BM25: "
        "Vexlin has no embeddings and computes no vector distance. Start exact; if "
        "insufficient, declare 2-4 separate compact semantic variants in one host-executed "
        "batch, never one combined keyword bag. Attach lexical_plan (lexical-query-plan-v3). "
        "The host executes every declared variant, merges node ids, emits each node body once, "
        "and returns per-variant receipts. Count/list/all questions use intent=enumeration and "
        "require batch coverage before claiming completeness. Deduplicate node_id values "
        "across calls. A non-empty enumeration batch attaches one host-generated auto_context; "
        "inspect it instead of repeating KgContext unless it reports incomplete or conflicting "
        "evidence. Otherwise use KgContext to read authoritative node text and structured "
        "evidence/freshness/supersession signals. Memory hits are candidates, never "
        "automatically current facts. Hits carrying a \"source\" field come from a memory "
        "markdown file; update that file instead of KgRemembering a duplicate.",
        kKgRecallProps, kKgRecallReq, kText, kKnowledgeGraph),
    row("KgContext",
        "Read one Vexlin candidate's authoritative node text, bounded local graph neighborhood, "
        "and structured knowledge_governance signals. Use after KgRecall to verify the selected "
        "node; inspect verified_by/evidences provenance plus deprecated_by/resolved_by/"
        "contradiction signals. For a bounded enumeration obligation, one best-node KgContext "
        "call is sufficient; inspect another connected node only when the first result "
        "explicitly signals contradiction, supersession, truncation, or missing evidence. Page "
        "long node text with text_offset/text_limit. Time-sensitive claims still require "
        "current code/git/test/external-state verification. This is deterministic graph "
        "traversal, not semantic or vector search.",
        kKgContextProps, kNodeReq, kText, kKnowledgeGraph),
    row("FormalAuditTask",
        "Run a read-only, machine-checked audit of one bounded Vexlin task subgraph. Kiln "
        "validates and hashes the real snapshot, invokes the deployment-pinned precompiled Lean "
        "kernel, verifies every verdict binding, and persists an engineering receipt. This does "
        "not mutate the graph and does not claim that reobserve/CAS/rollback are implemented. "
        "The checker path and SHA-256 are host configuration, never model arguments.",
        kAuditProps, kRootTaskReq, kText, kDeferredKnowledgeGraph),
    row("TaskCreate",
        "Create a task in the in-session task list. Returns the new task id. Use for multi-step "
        "work you want to track across turns.",
        kTaskCreateProps, kTaskCreateReq, kText, kPlain),
    row("TaskGet",
        "Fetch a task by id. For persistent kg-* tasks this also returns a bounded Vexlin "
        "task_packet with parent objective, dependencies, evidence, truncation diagnostics and "
        "continuations. Call it after restart/compaction or whenever claim could not return a "
        "packet; do not work from the title alone.",
        kTaskIdProps, kTaskIdReq, kText, kPlain),
    row("TaskList",
        "List the live task frontier. For kg-* tasks select only an open, ready, unclaimed leaf; "
        "then claim it with TaskUpdate status=in_progress before work. This is a "
        "summary/projection, so use TaskGet/task_packet for full recovery context.",
        kNoProps, kNone, kText, kPlain),
    row("TaskUpdate",
        "Update a task's status (pending/in_progress/completed/failed/deleted) and/or fields. For "
        "persistent kg-* tasks: claim with in_progress before work (the successful response "
        "contains the bounded task_packet); completed/failed are terminal while preserving the "
        "stable id; deleted is only a compatibility alias for failed. Close every claimed task "
        "with a verified conclusion and actual acts_on/uses/produces when known, then inspect the "
        "returned frontier.",
        kTaskUpdateProps, kTaskIdReq, kText, kPlain),
    row("TaskStop",
        "Stop a task by id. For a backgrounded agent job (agent_* id, or agent_job_id arg), "
        "requests termination of the running subagent. For a todo task id, marks it completed "
        "(shortcut for TaskUpdate status=completed).",
        kTaskStopProps, kTaskIdReq, kText, kPlain),
    row("TaskOutput",
        "Read a backgrounded Task subagent by agent_job_id. Omit since_byte to start at offset 0 "
        "and wait up to 30 seconds for the first output or terminal status; pass since_byte = "
        "previous output_next_offset to wait for incremental output. output_total_bytes is "
        "retained as the next cursor for compatibility; output_size_bytes reports the current "
        "total. When done, returns final_text + stop_reason. Args: agent_job_id (required), "
        "since_byte, max_bytes (optional).",
        kTaskOutputProps, kAgentJobReq, kText, kPlain),
    row("Task",
        "Launch a subagent in an isolated context to handle a side task. Each subagent starts "
        "with a fresh context \u2014 it cannot see this conversation, only the prompt you pass. "
        "Use for: high-volume operations (running tests, processing logs), parallel research, "
        "isolating exploration that would flood your context. Args: subagent_type "
        "(Explore/Plan/general-purpose/<custom>), description (3-5 word UI label), prompt (the "
        "delegation message). Optional: max_turns, model, run_in_background (true returns an "
        "agent_job_id immediately; poll with TaskOutput, stop with TaskStop).",
        kTaskProps, kPromptReq, kText, kPlain),
    row("TaskBatch",
        "Fan out a batch of subagents in parallel: one subagent per item, each running the same "
        "prompt template with the item's fields substituted. Use `{field}` placeholders in "
        "prompt_template (e.g. \"Review the file {path} for {concern}\") and pass items as an "
        "array of objects. Prefer this over emitting many individual Task calls when running the "
        "SAME task over a list of inputs \u2014 it guarantees parallel fan-out, avoids repeating "
        "the prompt, and returns aggregated results. Runs up to 8 concurrently; max 32 items. "
        "Results are returned inline (not persisted); for long-running detached work use Task "
        "with run_in_background.",
        kTaskBatchProps, kTaskBatchReq, kText, kPlain),
    row("Agent",
        "Alias for Task. Use Task with subagent_type instead. Routes to Task (subagent_type "
        "defaults to general-purpose).",
        kAgentProps, kPromptReq, kText, kPlain),
    row("ToolSearch",
        "Fetch the schemas of deferred tools by keywords, or one tool by \"select:<name>\".",
        kToolSearchProps, kQueryReq, kText, kPlain),
    row("WebSearch",
        "Searches the web and returns matching results. allowed_domains narrows the search "
        "scope; blocked_domains filters final returned results.",
        kWebSearchProps, kQueryReq, kText, kPlain),
    row("TeamCreate",
        "Create a team so you can delegate work to teammate agents that run in parallel and "
        "coordinate through a shared task list and mailbox. You become the team lead (not a "
        "teammate). One team per lead. After creating a team, spawn a teammate by calling the Task "
        "tool with a `name` argument (the team is implicit — one team per lead), then talk to "
        "teammates with SendMessage. Args: name (team name), description (optional).",
        kTeamCreateProps, kNameReq, kText, kTeam),
    row("TeamDelete",
        "Delete the current team and clean up its directory. Refuses while any teammate is still "
        "active — shut teammates down first (SendMessage a shutdown request and wait for "
        "approval). Takes no arguments.",
        kNoProps, kNone, kText, kTeam),
    row("SendMessage",
        "Send a message to a teammate (or the team lead). Plain prose is delivered to the "
        "recipient's mailbox and injected into their turn. Args: to (teammate name, or \"*\" to "
        "broadcast to all teammates), message (the text), summary (optional 5-10 word preview). "
        "Your plain assistant text is NOT visible to teammates — you MUST use this tool to "
        "communicate with them.",
        kSendProps, kSendReq, kText, kTeam),
}};

// Rows whose handlers this library itself holds; the tools of other libraries install theirs.
constexpr std::array<ToolRecord, kBuiltinToolCount> withTitles(
    std::array<ToolRecord, kBuiltinToolCount> table) {
  // Iterates by reference so that the changes land in the by-value parameter, which is this
  // function's own copy. Iterating by value would drop them, and kTable, being constexpr, could
  // not be modified at all.
  for (ToolRecord& record : table) {
    // Compares the characters of the name, so the literal has to match the row in kTable exactly.
    // If the row is renamed without this line, nothing fails to compile: the row simply keeps an
    // empty title and no handler.
    if (record.name == "WebSearch") {
      record.title = "Web Search";
      // Sets the text member, in line with the row's kText form. The function's address is a
      // constant expression, which lets the whole table still be computed at compile time; a
      // handler type that needs run-time construction would break that.
      record.handler = ToolHandler{.text = webSearchTool};
    }
  }
  // Returns the modified copy by value; the number and order of the rows are those of the input.
  return table;
}

// The finished table, evaluated at compile time. It therefore exists before any dynamic
// initialisation runs, and code in the constructors of other static objects can already read it.
constexpr std::array<ToolRecord, kBuiltinToolCount> kBuiltinTable = withTitles(kTable);

}  // namespace

// Hands out a view of the static table, with no copy and no ownership, valid for the life of the
// program. The elements are const, so a library that installs a handler or a builder has to do so
// in records of its own and cannot write through this span. The extent is part of the type, so a
// mismatch with the array's size is a compile error. Records appear in the order of the rows in
// kTable.
std::span<const ToolRecord, kBuiltinToolCount> builtinTools() noexcept { return kBuiltinTable; }

}  // namespace engine::tools
