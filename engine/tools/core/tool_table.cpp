// The 42 rows of the built-in tool table and their texts.
//
// Rows of tools whose code is not built yet carry no handler: a call to them fails with
// NotImplemented. The long descriptions that are built per tool list (description builders)
// belong to the tools themselves and arrive with them; until then the short description is
// what the model sees.
#include <array>

#include "engine/tools/core/tool_contract.h"
#include "engine/tools/core/web_search_tool.h"

namespace engine::tools {
namespace {

using providers::ToolProperty;
using providers::ToolSchema;
using Names = std::span<const std::string_view>;
using Props = std::span<const ToolProperty>;

constexpr ToolProperty prop(std::string_view name, std::string_view type,
                            std::string_view description) {
  return ToolProperty{.name = name, .type = type, .description = description};
}
constexpr ToolProperty str(std::string_view name, std::string_view description) {
  return prop(name, "string", description);
}
constexpr ToolProperty integer(std::string_view name, std::string_view description) {
  return prop(name, "integer", description);
}
constexpr ToolProperty boolean(std::string_view name, std::string_view description) {
  return prop(name, "boolean", description);
}
constexpr ToolProperty choice(std::string_view name, std::string_view description, Names values) {
  ToolProperty p = str(name, description);
  p.enumValues = values;
  return p;
}
constexpr ToolProperty stringList(std::string_view name, std::string_view description) {
  ToolProperty p = prop(name, "array", description);
  p.itemsType = "string";
  return p;
}

constexpr ToolSchema schema(Props properties, Names required) {
  return ToolSchema{.type = "object", .staticProperties = properties, .required = required};
}

constexpr ToolClassFlags kPlain{};
constexpr ToolClassFlags kReadOnly{.observation = ObservationClass::ReadOnly};
constexpr ToolClassFlags kReadOnlySearch{.observation = ObservationClass::ReadOnly, .effect = 2};
constexpr ToolClassFlags kRipgrepSearch{
    .observation = ObservationClass::ReadOnly, .effect = 2, .needsRipgrep = true};
constexpr ToolClassFlags kFileWrite{.effect = 1};
constexpr ToolClassFlags kExecute{.effect = 2};
constexpr ToolClassFlags kKnowledgeGraph{.needsKnowledgeGraph = true};
constexpr ToolClassFlags kDeferredKnowledgeGraph{.deferred = true, .needsKnowledgeGraph = true};
constexpr ToolClassFlags kTeam{.teamTool = true};

constexpr Names kNone{};
constexpr Props kNoProps{};

// ---- Properties and required keys, per tool ----

constexpr std::string_view kReadReq[] = {"file_path"};
constexpr ToolProperty kReadProps[] = {
    str("file_path", "Absolute path of the file to read"),
    integer("offset", "Line number to start reading from (1-based)"),
    integer("limit", "Number of lines to read"),
};

constexpr std::string_view kWriteReq[] = {"file_path", "content"};
constexpr ToolProperty kWriteProps[] = {
    str("file_path", "Absolute path of the file to write"),
    str("content", "The full content to write"),
};

constexpr std::string_view kEditReq[] = {"file_path", "old_string", "new_string"};
constexpr ToolProperty kEditProps[] = {
    str("file_path", "Absolute path of the file to modify"),
    str("old_string", "The exact text to replace"),
    str("new_string", "The replacement text"),
    boolean("replace_all", "Replace every occurrence instead of exactly one"),
};

constexpr std::string_view kPatchReq[] = {"patch"};
constexpr ToolProperty kPatchProps[] = {
    str("patch", "The patch envelope, from \"*** Begin Patch\" to \"*** End Patch\""),
};

constexpr std::string_view kPatternReq[] = {"pattern"};
constexpr ToolProperty kGlobProps[] = {
    str("pattern", "Glob pattern to match file paths against"),
    str("path", "Directory to search in; the working directory when omitted"),
};
constexpr std::string_view kGrepModes[] = {"content", "files_with_matches", "count"};
constexpr ToolProperty kGrepProps[] = {
    str("pattern", "Regular expression to search for"),
    str("path", "File or directory to search, or a tool-result artifact id"),
    str("glob", "Only search files whose path matches this glob"),
    choice("output_mode", "What to report for the matches", kGrepModes),
    boolean("case_insensitive", "Ignore case when matching"),
};

constexpr std::string_view kPathReq[] = {"path"};
constexpr ToolProperty kCodeMapProps[] = {
    str("path", "Source file or directory to outline"),
};

constexpr std::string_view kNameReq[] = {"name"};
constexpr ToolProperty kFindSymbolProps[] = {
    str("name", "Name of the symbol to find"),
    str("path", "File or directory the search starts from"),
};

constexpr std::string_view kCommandReq[] = {"command"};
constexpr ToolProperty kBashProps[] = {
    str("command", "The bash command to run"),
    integer("timeout", "Time limit in milliseconds"),
    str("description", "A short description of what the command does"),
    boolean("run_in_background", "Run the command as a background job"),
};

constexpr std::string_view kJobReq[] = {"job_id"};
constexpr ToolProperty kBashOutputProps[] = {
    str("job_id", "Id of the background job"),
    integer("wait_ms", "How long to wait for new output or the end of the job"),
    str("filter", "Regular expression selecting the output lines to return"),
};
constexpr ToolProperty kKillShellProps[] = {
    str("job_id", "Id of the background job to terminate"),
};

constexpr std::string_view kArtifactReq[] = {"artifact_id"};
constexpr ToolProperty kReadArtifactProps[] = {
    str("artifact_id", "The artifact id, \"sha256:\" followed by 64 hex digits"),
    integer("offset", "Byte offset to start reading at"),
    integer("limit", "Number of bytes to read (at most 32768)"),
};

constexpr std::string_view kMonitorReq[] = {"command", "description"};
constexpr ToolProperty kMonitorProps[] = {
    str("command", "The command whose output lines are monitored"),
    str("description", "What the command watches for"),
};

constexpr std::string_view kNotebookReq[] = {"notebook_path", "new_source"};
constexpr std::string_view kCellTypes[] = {"code", "markdown"};
constexpr std::string_view kEditModes[] = {"replace", "insert", "delete"};
constexpr ToolProperty kNotebookProps[] = {
    str("notebook_path", "Absolute path of the .ipynb file"),
    str("new_source", "The new source of the cell"),
    str("cell_id", "Id of the cell to edit, or after which to insert"),
    choice("cell_type", "Type of the cell", kCellTypes),
    choice("edit_mode", "Replace, insert or delete the cell", kEditModes),
};

constexpr ToolProperty kEnterWorktreeProps[] = {
    str("name", "Name of the worktree to enter or create"),
};
constexpr std::string_view kActionReq[] = {"action"};
constexpr std::string_view kWorktreeActions[] = {"keep", "remove"};
constexpr ToolProperty kExitWorktreeProps[] = {
    choice("action", "Keep the worktree or remove it", kWorktreeActions),
};

constexpr ToolProperty kListMcpProps[] = {
    str("server", "Only list the resources of this server"),
};
constexpr std::string_view kUriReq[] = {"uri"};
constexpr ToolProperty kReadMcpProps[] = {
    str("server", "Name of the MCP server"),
    str("uri", "URI of the resource"),
};

constexpr std::string_view kMessageReq[] = {"message"};
constexpr ToolProperty kPushProps[] = {
    str("message", "The notification text"),
};

constexpr std::string_view kPromptReq[] = {"prompt"};
constexpr ToolProperty kCronCreateProps[] = {
    str("prompt", "The prompt to run"),
    str("cron", "Cron expression of the schedule"),
    integer("delay_seconds", "Run once after this many seconds"),
};
constexpr std::string_view kIdReq[] = {"id"};
constexpr ToolProperty kCronDeleteProps[] = {
    str("id", "Id of the scheduled job"),
};

constexpr std::string_view kUrlReq[] = {"url"};
constexpr ToolProperty kWebFetchProps[] = {
    str("url", "The URL to fetch"),
};

constexpr std::string_view kQuestionsReq[] = {"questions"};
constexpr std::string_view kQuestionReq[] = {"question", "options"};
constexpr ToolProperty kQuestionItemProps[] = {
    str("question", "The question"),
    stringList("options", "The choices offered"),
    boolean("multiSelect", "Several choices may be picked"),
};
constexpr ToolProperty kAskProps[] = {
    ToolProperty{.name = "questions",
                 .type = "array",
                 .description = "The questions to ask",
                 .itemsProperties = Props(kQuestionItemProps),
                 .itemsRequired = Names(kQuestionReq)},
};

constexpr std::string_view kTextReq[] = {"text"};
constexpr ToolProperty kKgRememberProps[] = {
    str("text", "The fact to remember, short and self-contained"),
};
constexpr std::string_view kKgRecallReq[] = {"query", "lexical_plan"};
constexpr ToolProperty kKgRecallProps[] = {
    str("query", "What to recall"),
    stringList("lexical_plan", "Search terms for the lexical (BM25) search"),
};
constexpr std::string_view kNodeReq[] = {"node_id"};
constexpr ToolProperty kKgContextProps[] = {
    str("node_id", "Id of the candidate node"),
};
constexpr std::string_view kRootTaskReq[] = {"root_task_id"};
constexpr ToolProperty kAuditProps[] = {
    str("root_task_id", "Id of the root task of the subgraph to audit"),
};

constexpr std::string_view kTaskCreateReq[] = {"subject", "description"};
constexpr ToolProperty kTaskCreateProps[] = {
    str("subject", "Short title of the task"),
    str("description", "What the task is about"),
};
constexpr std::string_view kTaskIdReq[] = {"taskId"};
constexpr ToolProperty kTaskIdProps[] = {
    str("taskId", "Id of the task"),
};
constexpr std::string_view kTaskStatuses[] = {"pending", "in_progress", "completed"};
constexpr ToolProperty kTaskUpdateProps[] = {
    str("taskId", "Id of the task"),
    choice("status", "New status of the task", kTaskStatuses),
    str("subject", "New title"),
    str("description", "New description"),
};
constexpr std::string_view kAgentJobReq[] = {"agent_job_id"};
constexpr ToolProperty kTaskOutputProps[] = {
    str("agent_job_id", "Id of the background agent job"),
    integer("cursor", "Byte offset of the output already read"),
};
constexpr ToolProperty kTaskProps[] = {
    str("prompt", "The task for the subagent"),
    str("description", "A short description of the task"),
    str("subagent_type", "The type of subagent to launch"),
    boolean("run_in_background", "Run the subagent as a background job"),
};
constexpr std::string_view kTaskBatchReq[] = {"prompt_template", "items"};
constexpr ToolProperty kTaskBatchProps[] = {
    str("prompt_template", "Prompt with {field} placeholders filled from each item"),
    prop("items", "array", "One object per subagent"),
    str("subagent_type", "The type of subagent to launch"),
};
constexpr std::string_view kQueryReq[] = {"query"};
constexpr ToolProperty kToolSearchProps[] = {
    str("query", "Keywords, or \"select:<name>\" for one tool"),
    integer("max_results", "Largest number of tools to return"),
};
constexpr ToolProperty kWebSearchProps[] = {
    str("query", "The search query"),
    stringList("allowed_domains", "Only search these domains"),
    stringList("blocked_domains", "Drop results from these domains"),
};
constexpr ToolProperty kTeamCreateProps[] = {
    str("name", "Name of the team"),
    str("description", "What the team works on"),
};
constexpr std::string_view kSendReq[] = {"to", "message"};
constexpr ToolProperty kSendProps[] = {
    str("to", "Name of the teammate, or \"*\" for everyone"),
    str("message", "The message"),
};

constexpr ToolRecord row(std::string_view name, std::string_view description, Props properties,
                         Names required, CallingForm form, ToolClassFlags flags) {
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

constexpr CallingForm kText = CallingForm::Text;
constexpr CallingForm kWhole = CallingForm::Outcome;

constexpr std::array<ToolRecord, kBuiltinToolCount> kTable{{
    row("Read", "Read a file from the local filesystem.", kReadProps, kReadReq, kText, kReadOnly),
    row("Write", "Write a file to the local filesystem.", kWriteProps, kWriteReq, kText,
        kFileWrite),
    row("Edit", "Performs exact string replacements in files.", kEditProps, kEditReq, kText,
        kFileWrite),
    row("ApplyPatch",
        "Apply a patch to one or more files in a single call. The patch is an envelope that "
        "starts with \"*** Begin Patch\" and ends with \"*** End Patch\"; inside it, \"*** Add "
        "File: <path>\" sections give a new file's lines prefixed with \"+\", \"*** Delete File: "
        "<path>\" removes a file, and \"*** Update File: <path>\" sections (optionally followed by "
        "\"*** Move to: <path>\") hold hunks introduced by \"@@\" with context, \"-\" and \"+\" "
        "lines.",
        kPatchProps, kPatchReq, kText, kFileWrite),
    row("Glob", "Find files matching a glob pattern", kGlobProps, kPatternReq, kWhole,
        kRipgrepSearch),
    row("Grep",
        "Search for patterns in files, or inside a recovered tool-result artifact, using ripgrep",
        kGrepProps, kPatternReq, kWhole, kRipgrepSearch),
    row("CodeMap",
        "Show the structural outline of source files: the functions, types and constants they "
        "define, each with its line number and signature. Use it to find your way around a file "
        "or a directory before reading it in full.",
        kCodeMapProps, kPathReq, kWhole, kReadOnlySearch),
    row("FindSymbol",
        "Find where a symbol (function, type, variable) is defined, using a language server. "
        "Returns the file, line and kind of each definition found.",
        kFindSymbolProps, kNameReq, kWhole, kReadOnlySearch),
    row("Bash", "Execute a bash command", kBashProps, kCommandReq, kWhole, kExecute),
    row("BashOutput",
        "Read the new output and the status of a background Bash job. Returns the output "
        "written since the last read and whether the job is running, exited, killed or failed. "
        "With wait_ms it waits for new output or for the job to end before answering; a job "
        "that is still running may be read again later.",
        kBashOutputProps, kJobReq, kText, kReadOnly),
    row("ReadArtifact",
        "Read a byte range of a stored tool-result artifact named by its id (\"sha256:\" + 64 "
        "hex digits). offset starts at 0; limit is capped at 32768 bytes.",
        kReadArtifactProps, kArtifactReq, kText, kReadOnly),
    row("KillShell", "Terminate a running backgrounded Bash job by job_id", kKillShellProps,
        kJobReq, kText, kPlain),
    row("Monitor",
        "Start a background command whose standard output lines stream into a ring buffer, to "
        "watch a log or a long-running process; read the lines with BashOutput.",
        kMonitorProps, kMonitorReq, kText, kPlain),
    row("NotebookEdit",
        "Replace, insert or delete one cell of a Jupyter notebook (.ipynb) file.",
        kNotebookProps, kNotebookReq, kText, kFileWrite),
    row("EnterWorktree",
        "Enter an existing git worktree, or create one under \".quarniks/worktrees/<name>/\" and "
        "enter it; later calls work inside it.",
        kEnterWorktreeProps, kNone, kText, kPlain),
    row("ExitWorktree", "Leave the current worktree, keeping it or removing it.",
        kExitWorktreeProps, kActionReq, kText, kPlain),
    row("ListMcpResourcesTool", "List the resources offered by the connected MCP servers.",
        kListMcpProps, kNone, kWhole, kExecute),
    row("ReadMcpResourceTool", "Read one resource of a connected MCP server by its URI.",
        kReadMcpProps, kUriReq, kWhole, kExecute),
    row("PushNotification",
        "Send a desktop notification to call the user back when their attention is needed.",
        kPushProps, kMessageReq, kText, kPlain),
    row("CronCreate",
        "Schedule a prompt to run later, by cron expression or after a delay.",
        kCronCreateProps, kPromptReq, kText, kPlain),
    row("CronDelete", "Cancel a scheduled cron job by id.", kCronDeleteProps, kIdReq, kText,
        kPlain),
    row("CronList", "List all scheduled cron jobs in this session.", kNoProps, kNone, kText, kPlain),
    row("WebFetch",
        "Fetch a URL and return its text content (HTML stripped). Use for reading web pages, "
        "API docs, articles.",
        kWebFetchProps, kUrlReq, kWhole, kExecute),
    row("AskUserQuestion",
        "Ask the user one or more multiple-choice questions. The channel to the user may be "
        "unavailable; then the call says so and you continue on your own judgement.",
        kAskProps, kQuestionsReq, kText, kPlain),
    row("KgRemember",
        "Store a short, durable fact in the knowledge graph so that later sessions can recall "
        "it. Keep it self-contained.",
        kKgRememberProps, kTextReq, kText, kKnowledgeGraph),
    row("KgRecall",
        "Search the durable memories of the knowledge graph lexically (BM25) with the terms of "
        "the lexical plan.",
        kKgRecallProps, kKgRecallReq, kText, kKnowledgeGraph),
    row("KgContext",
        "Show one candidate node of the knowledge graph: its text, its neighbourhood and its "
        "governance signals.",
        kKgContextProps, kNodeReq, kText, kKnowledgeGraph),
    row("FormalAuditTask",
        "Run a read-only audit of one task subgraph with the external formal checker.",
        kAuditProps, kRootTaskReq, kText, kDeferredKnowledgeGraph),
    row("TaskCreate",
        "Create a task in the in-session task list. Returns the new task id. Use for multi-step "
        "work you want to track across turns.",
        kTaskCreateProps, kTaskCreateReq, kText, kPlain),
    row("TaskGet", "Fetch a task by id, with its task packet for persistent tasks.",
        kTaskIdProps, kTaskIdReq, kText, kPlain),
    row("TaskList", "List the live task frontier.", kNoProps, kNone, kText, kPlain),
    row("TaskUpdate", "Update a task's status and fields.", kTaskUpdateProps, kTaskIdReq, kText,
        kPlain),
    row("TaskStop",
        "Stop a background agent job, or mark an in-session task completed.", kTaskIdProps,
        kTaskIdReq, kText, kPlain),
    row("TaskOutput",
        "Read the output of a background subagent from a byte cursor.", kTaskOutputProps,
        kAgentJobReq, kText, kPlain),
    row("Task", "Launch a subagent in a fresh context to carry out a task.", kTaskProps,
        kPromptReq, kText, kPlain),
    row("TaskBatch",
        "Fan out one subagent per item; each gets the prompt template with its \"{field}\" "
        "placeholders filled from the item.",
        kTaskBatchProps, kTaskBatchReq, kText, kPlain),
    row("Agent",
        "Alias for Task. Use Task with subagent_type instead. Routes to Task (subagent_type "
        "defaults to general-purpose).",
        kTaskProps, kPromptReq, kText, kPlain),
    row("ToolSearch",
        "Fetch the schemas of deferred tools by keywords, or one tool by \"select:<name>\".",
        kToolSearchProps, kQueryReq, kText, kPlain),
    row("WebSearch",
        "Searches the web and returns matching results. allowed_domains narrows the search "
        "scope; blocked_domains filters final returned results.",
        kWebSearchProps, kQueryReq, kText, kPlain),
    row("TeamCreate", "Create a team of teammate agents that share a mailbox.", kTeamCreateProps,
        kNameReq, kText, kTeam),
    row("TeamDelete", "Delete the current team.", kNoProps, kNone, kText, kTeam),
    row("SendMessage", "Send a message to a teammate, or to every teammate with \"*\".",
        kSendProps, kSendReq, kText, kTeam),
}};

// Rows whose handlers this library itself holds; the tools of other libraries install theirs.
constexpr std::array<ToolRecord, kBuiltinToolCount> withTitles(
    std::array<ToolRecord, kBuiltinToolCount> table) {
  for (ToolRecord& record : table) {
    if (record.name == "WebSearch") {
      record.title = "Web Search";
      record.handler = ToolHandler{.text = webSearchTool};
    }
  }
  return table;
}

constexpr std::array<ToolRecord, kBuiltinToolCount> kBuiltinTable = withTitles(kTable);

}  // namespace

std::span<const ToolRecord, kBuiltinToolCount> builtinTools() noexcept { return kBuiltinTable; }

}  // namespace engine::tools
