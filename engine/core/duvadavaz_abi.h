/* The engine's one door, "DuvadAvaz ABI v1": getDuvadAvazAbi returns a constant table of entry
 * groups, and every other engine operation is a function pointer inside it. This header is the
 * whole contract between a host and the engine; it is plain C11 (only <stdint.h> and <stddef.h>)
 * so that a host may be written in C.
 *
 * Records: natural alignment, little-endian, 64-bit pointers; every layout is asserted at the end.
 * Each host record opens with struct_size, which must equal the record's size, and a 32-bit word
 * that must be 0 (where a record gives that word a meaning, its comment says so), and ends with
 * reserved words that must be 0. A text is an AbiText: UTF-8, not NUL-terminated, a length of 0
 * means absent and ignores the pointer, a non-zero length with a null pointer is refused. The
 * engine reads a host record during the call and keeps nothing that points into it, unless the
 * record's comment says otherwise.
 *
 * Calling convention of every entry:
 *  - out_error (an AbiBuffer*) is the last parameter and may be null; every output the entry was
 *    given is cleared before any check (out-pointers to null, buffers to {null, 0}, result
 *    records to zeros);
 *  - the result is an AbiStatus; 0 is success and leaves out_error empty (one exception: a Run
 *    that startRun ends with RUN_STOP_API_ERROR gets the provider's failure in words, such as
 *    "The provider answered 500: Internal server error"); a failure writes a text
 *    into out_error: either a fixed text ("runtime is required") or the status text, ": " and the
 *    name of the engine error behind it ("busy: SessionBusy");
 *  - every buffer the engine fills was allocated with malloc and belongs to the host, which gives
 *    it back with the table's freeAbiBuffer; an empty buffer has length 0 and is never freed;
 *  - entries may be called from any thread at once; a Runtime or Session refuses with 3 (busy) or
 *    6 (invalid state) what it cannot take at that moment.
 *
 * Use:
 *   const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
 *   Runtime* runtime = NULL;
 *   AbiBuffer error = {0};
 *   AbiStatus status = abi->runtime->createRuntime(&config, NULL, &runtime, &error);
 *   if (status != DUVADAVAZ_OK) { report(error.bytes, error.length); abi->freeAbiBuffer(&error); }
 */
#ifndef ORVANE_ENGINE_CORE_DUVADAVAZ_ABI_H
#define ORVANE_ENGINE_CORE_DUVADAVAZ_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Table identity and status values ---------------------------------------------------- */

enum {
  DUVADAVAZ_ABI_VERSION = 1,
  DUVADAVAZ_ABI_REVISION = 19,
  DUVADAVAZ_ABI_SIZE = 64
};

/* The result of every entry. Values 1 to 25 have texts of their own; 7, 9, 28 and every value
 * without a text read "DuvadAvaz error". */
typedef uint32_t AbiStatus;

enum {
  DUVADAVAZ_OK = 0,
  DUVADAVAZ_INVALID_ARGUMENT = 1,
  DUVADAVAZ_OUT_OF_MEMORY = 2,
  DUVADAVAZ_BUSY = 3,
  DUVADAVAZ_STALE_RUN = 4,
  DUVADAVAZ_ABORT_TOO_LATE = 5,
  DUVADAVAZ_INVALID_STATE = 6,
  DUVADAVAZ_ENGINE_ERROR = 7,
  DUVADAVAZ_CALLBACK_FAILED = 8,
  DUVADAVAZ_RUN_INTERNAL_ERROR = 9,
  DUVADAVAZ_RESOURCE_LIMIT = 10,
  DUVADAVAZ_SKILL_CATALOG_INVALID = 11,
  DUVADAVAZ_STALE_SKILL_CATALOG = 12,
  DUVADAVAZ_SKILL_NOT_FOUND = 13,
  DUVADAVAZ_INVALID_SKILL_ARGUMENTS = 14,
  DUVADAVAZ_SKILL_POLICY_VIOLATION = 15,
  DUVADAVAZ_SKILL_UNAVAILABLE = 16,
  DUVADAVAZ_STALE_COMPACT_OPERATION = 17,
  DUVADAVAZ_CHECKPOINT_BUDGET_REQUIRED = 18,
  DUVADAVAZ_CHECKPOINT_CORRUPT = 19,
  DUVADAVAZ_CHECKPOINT_UNSUPPORTED = 20,
  DUVADAVAZ_CHECKPOINT_INCOMPATIBLE = 21,
  DUVADAVAZ_CHECKPOINT_IO_FAILED = 22,
  DUVADAVAZ_LOGICAL_SESSION_CONFLICT = 23,
  DUVADAVAZ_MCP_CATALOG_NOT_REFRESHED = 24,
  DUVADAVAZ_INVALID_MCP_SELECTION = 25,
  DUVADAVAZ_IMAGE_INPUT_UNSUPPORTED = 28
};

/* ---- Texts and buffers -------------------------------------------------------------------- */

/* A UTF-8 text the host lends for one call; not NUL-terminated. */
typedef struct AbiText {
  const uint8_t* bytes;
  uint64_t length;
} AbiText;

/* Bytes the engine hands out: allocated with malloc, owned by the host from then on and given
 * back with the table's freeAbiBuffer. An empty output has length 0 (its pointer may be a
 * non-null dummy) and is never freed. */
typedef struct AbiBuffer {
  uint8_t* bytes;
  uint64_t length;
} AbiBuffer;

/* ---- Opaque engine objects ---------------------------------------------------------------- */

typedef struct Runtime Runtime;
typedef struct Session Session;
/* One reference to a Skill catalog, handed out by querySkillCatalog and given back with
 * releaseSkillCatalog. A box counts against its Runtime: destroyRuntime is refused while one
 * is unreleased. */
typedef struct DuvadAvazSkillCatalog DuvadAvazSkillCatalog;

/* ---- Records of later entries, defined with them ------------------------------------------ */

typedef struct SessionConfig SessionConfig;
typedef struct SessionCallbacks SessionCallbacks;
typedef struct RunInputV1 RunInputV1;
typedef struct RunOptionsV1 RunOptionsV1;
typedef struct RunResultV1 RunResultV1;
typedef struct RestoreConfigV1 RestoreConfigV1;
typedef struct PermissionRulesV1 PermissionRulesV1;
typedef struct SessionHooksV1 SessionHooksV1;
typedef struct CompactResultV1 CompactResultV1;
typedef struct CheckpointExportConfigV1 CheckpointExportConfigV1;
typedef struct CheckpointExportResultV1 CheckpointExportResultV1;
typedef struct PromptProfileV1 PromptProfileV1;
typedef struct McpServerEntryV1 McpServerEntryV1;
typedef McpServerEntryV1 McpServerV1; /* createRuntime's initial servers */
typedef struct McpConfigurationV1 McpConfigurationV1;
typedef struct McpApplyReportV1 McpApplyReportV1;
typedef struct McpSelectionV1 McpSelectionV1;

/* ---- Runtime records ---------------------------------------------------------------------- */

enum {
  RUNTIME_CONFIG_V1_SIZE = 96,
  RUNTIME_EXTENSIONS_V1_SIZE = 72,
  PLUGIN_ROOT_V1_SIZE = 48,
  RUNTIME_LIMITS_V1_SIZE = 64,
  HOST_TOOL_V1_SIZE = 96,
  HOST_STREAM_TOOL_V1_SIZE = 96,
  HOST_CALL_HEADER_V1_SIZE = 56,
  HOST_ARTIFACT_WRITER_V1_SIZE = 56,
  /* Built-in, host and host stream tools of one Runtime together, and each list alone. */
  DUVADAVAZ_MAX_RUNTIME_TOOLS = 1024,
  DUVADAVAZ_MAX_PLUGIN_ROOTS = 64
};

typedef struct HostToolV1 HostToolV1;
typedef struct HostStreamToolV1 HostStreamToolV1;

/* RuntimeLimitsV1: limits the MCP manager works within. Without the record: 64, 24, 4,096. */
typedef struct RuntimeLimitsV1 {
  uint32_t struct_size; /* 64 */
  uint32_t reserved0;
  uint64_t mcp_server_max;      /* 1 to 64 */
  uint64_t mcp_server_name_max; /* 1 to 24 bytes */
  uint64_t mcp_third_limit;     /* 1 to 4,096 */
  uint64_t reserved1[4];
} RuntimeLimitsV1;

/* The first argument of createRuntime: the tools the Runtime offers and its MCP servers. */
typedef struct RuntimeConfigV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved0;
  const AbiText* builtin_tools; /* names of built-in tools ("Read", "Bash", ...) */
  uint64_t builtin_tool_count;  /* at most 1,024 */
  const HostToolV1* host_tools;
  uint64_t host_tool_count; /* built-in + host + host stream tools: at most 1,024 */
  const McpServerV1* mcp_servers;
  uint64_t mcp_server_count; /* at most 64 and at most the limits' server maximum */
  const RuntimeLimitsV1* limits; /* may be null */
  uint64_t reserved1[4];
} RuntimeConfigV1;

/* A folder of plugin packages and the layer (1 to 5) they compose at. */
typedef struct PluginRootV1 {
  uint32_t struct_size; /* 48 */
  uint32_t layer;       /* 1 to 5 */
  AbiText path;         /* absolute (a leading "/"), 1 to 98,301 bytes */
  uint64_t reserved[3];
} PluginRootV1;

/* The second argument of createRuntime; null means no plugin roots and no host stream tools. */
typedef struct RuntimeExtensionsV1 {
  uint32_t struct_size; /* 72 */
  uint32_t reserved0;
  const PluginRootV1* plugin_roots;
  uint64_t plugin_root_count; /* at most 64 */
  const HostStreamToolV1* host_stream_tools;
  uint64_t host_stream_tool_count; /* at most 1,024 */
  uint64_t reserved1[4];
} RuntimeExtensionsV1;

/* ---- Host tools --------------------------------------------------------------------------- */

/* What every call into a host tool (and every run event and host request) carries: the Session
 * and Run it belongs to. Valid only during the callback. */
typedef struct HostCallHeaderV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  Session* session;          /* the handle the host received for the Session */
  uint64_t run_id;
  const uint8_t* session_id; /* 24 bytes */
  uint64_t session_id_length; /* 24 */
  uint64_t reserved1[2];
} HostCallHeaderV1;

/* The reply a host callback fills: a UTF-8 text of at most 16 MiB that stays the host's until the
 * engine gives it back through the tool's release callback (exactly once, when either word is
 * non-zero). The engine zeroes it before the call. */
typedef struct HostReplyV1 {
  const uint8_t* bytes;
  uint64_t length;
} HostReplyV1;

/* write answers: */
enum {
  HOST_ARTIFACT_WRITE_OK = 0,
  HOST_ARTIFACT_WRITE_ABORTED = 1,
  HOST_ARTIFACT_WRITE_TOO_LARGE = 2,
  HOST_ARTIFACT_WRITE_FAILED = 3,
  HOST_ARTIFACT_WRITE_CLOSED = 4
};

/* Where a host stream tool writes its output, in pieces; a zero length writes nothing. */
typedef uint32_t (*HostArtifactWriteFn)(void* context, const uint8_t* bytes, uint64_t length);

typedef struct HostArtifactWriterV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  void* context;
  HostArtifactWriteFn write;
  uint64_t max_bytes; /* 134,217,728: the most the host should write */
  uint64_t reserved1[3];
} HostArtifactWriterV1;

/* Invoke statuses: 0 success, 1 failed, 2 rejected; any other value is fatal. input is the tool
 * call's JSON text (null when input_length is 0). The callbacks may be called from several threads
 * at once on one user_data. */
typedef uint32_t (*HostToolInvokeFn)(void* user_data, const HostCallHeaderV1* header, const uint8_t* input,
                                     uint64_t input_length, HostReplyV1* reply);
/* A stream tool writes its output through writer and, on success, leaves reply empty and sets
 * *media to 1, 2 or 3. */
typedef uint32_t (*HostStreamToolInvokeFn)(void* user_data, const HostCallHeaderV1* header, const uint8_t* input,
                                           uint64_t input_length, const HostArtifactWriterV1* writer,
                                           uint32_t* media, HostReplyV1* reply);
typedef void (*HostReplyReleaseFn)(void* user_data, HostReplyV1* reply);

/* A tool the host implements. name: 1 to 64 bytes, an ASCII letter or "_" first, then letters,
 * digits, "_" or "-"; not "Skill". input_schema: a JSON object {"type":"object", ...} of at most
 * 1 MiB. The callbacks and user_data must stay valid until the Runtime is destroyed. */
struct HostToolV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved0;
  void* user_data;
  AbiText name;
  AbiText description; /* optional, at most 1 MiB */
  AbiText input_schema;
  HostToolInvokeFn invoke;    /* required */
  HostReplyReleaseFn release; /* required */
  uint64_t reserved1[2];
};

/* The same declaration for a tool whose output is written through the artifact writer. */
struct HostStreamToolV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved0;
  void* user_data;
  AbiText name;
  AbiText description;
  AbiText input_schema;
  HostStreamToolInvokeFn invoke;
  HostReplyReleaseFn release;
  uint64_t reserved1[2];
};

/* ---- Skill records ------------------------------------------------------------------------ */

enum {
  SKILL_CATALOG_QUERY_V1_SIZE = 80,
  SKILL_CATALOG_SOURCE_V1_SIZE = 64,
  SKILL_POLICY_V1_SIZE = 56,
  SKILL_SOURCE_SCOPE_USER = 1,
  SKILL_SOURCE_SCOPE_WORKSPACE = 2
};

/* One skill root the host adds to a query. Its second word is the scope kind, not a reserved 0. */
typedef struct SkillCatalogSourceV1 {
  uint32_t struct_size; /* 64 */
  uint32_t scope_kind;  /* SKILL_SOURCE_SCOPE_USER or SKILL_SOURCE_SCOPE_WORKSPACE */
  AbiText path;         /* an absolute directory, 1 byte to 1 MiB */
  AbiText source_id;    /* 1 to 128 bytes of ASCII letters, digits, "-", ".", "_", ":" */
  uint64_t reserved[3];
} SkillCatalogSourceV1;

/* The question "which skills does this workspace have". */
typedef struct SkillCatalogQueryV1 {
  uint32_t struct_size; /* 80 */
  uint32_t reserved0;
  AbiText workspace_root;      /* required, at most 1 MiB */
  AbiText home;                /* empty: the workspace root; at most 1 MiB */
  AbiText host_revision_token; /* opaque, folded into the catalog revision; at most 1 MiB */
  const SkillCatalogSourceV1* sources; /* may be null when source_count is 0 */
  uint64_t source_count;               /* at most 64 */
  uint64_t reserved1;
} SkillCatalogQueryV1;

/* The skills a Session may run: an allow-list of skill_id texts of 64 bytes each. */
typedef struct SkillPolicyV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  const AbiText* entries; /* may be null when entry_count is 0 */
  uint64_t entry_count;   /* at most 1,024 */
  uint64_t reserved1[4];
} SkillPolicyV1;

/* A Session's prompt profile: at most 64 operations on the system prompt, applied in order when
 * the next Run assembles its prompt. Ids are "quarniks:<name>" (kernel sections) or
 * "host:<name>"; a name is 1 to 64 bytes of [a-z0-9._-] beginning with a letter or digit. */
enum {
  PROMPT_PROFILE_OP_ADD = 1,     /* a host section, placed by order */
  PROMPT_PROFILE_OP_REPLACE = 2, /* new text for a replaceable or removable kernel section */
  PROMPT_PROFILE_OP_REMOVE = 3   /* drops a removable kernel section; no text, order 0 */
};

typedef struct PromptProfileEntryV1 {
  uint32_t struct_size; /* 72 */
  uint32_t op;          /* PROMPT_PROFILE_OP_* */
  AbiText id;           /* at most 74 bytes */
  int64_t order;        /* sort key of an added section; 0 for replace and remove */
  AbiText text;         /* at most 65,536 bytes, 262,144 over the profile */
  uint32_t interpolate; /* 1: "{{model}}", "{{workspace_root}}" and "{{platform}}" are filled in */
  uint32_t reserved0;
  uint64_t reserved1[2];
} PromptProfileEntryV1;

struct PromptProfileV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  const PromptProfileEntryV1* entries; /* null when count is 0 */
  uint64_t count;                      /* at most 64 */
  uint64_t reserved1[4];
};

/* A Session's permission rules: three lists of rule texts ("Bash(git status:*)", "Read(./src/main.c)",
 * "mcp__server"), at most 1,024 rules and 1 MiB of text in all, each rule 1 to 65,536 bytes. */
typedef struct PermissionRulesV1 {
  uint32_t struct_size; /* 88 */
  uint32_t reserved0;
  const AbiText* allow; /* may be null when allow_count is 0 */
  uint64_t allow_count;
  const AbiText* ask; /* may be null when ask_count is 0 */
  uint64_t ask_count;
  const AbiText* deny; /* may be null when deny_count is 0 */
  uint64_t deny_count;
  uint64_t reserved1[4];
} PermissionRulesV1;

/* ---- Session records ---------------------------------------------------------------------- */

/* The hook commands a Session's Runs run at their events (SessionHostConfig.hooks), as the user
 * declared them in settings files. A group names its event, a tool matcher for the tool events
 * ("" or "*" every tool, else a name or "A|B" alternatives) and its commands in order. Each command
 * runs through the shell in the workspace with the event's JSON document on its standard input;
 * exit status 2, or a "decision" of "block", blocks a tool call. At most 256 groups, 64 commands
 * a group, each command 1 to 65,536 bytes and each matcher at most 4,096 bytes of UTF-8; a
 * time-out of 0 means 5,000 ms, and at most 600,000 ms are kept. */
enum {
  SESSION_HOOKS_V1_SIZE = 40,
  SESSION_HOOK_GROUP_V1_SIZE = 48,
  SESSION_HOOK_PRE_TOOL_USE = 1,
  SESSION_HOOK_POST_TOOL_USE = 2,
  SESSION_HOOK_STOP = 3,
  SESSION_HOOK_PRE_COMPACT = 4,
  SESSION_HOOK_POST_COMPACT = 5
};

typedef struct SessionHookGroupV1 {
  uint32_t struct_size; /* 48 */
  uint32_t event;       /* SESSION_HOOK_... */
  AbiText matcher;
  const AbiText* commands;     /* command_count entries, each required */
  const uint32_t* timeouts_ms; /* null, or command_count entries */
  uint64_t command_count;
} SessionHookGroupV1;

struct SessionHooksV1 {
  uint32_t struct_size; /* 40 */
  uint32_t reserved0;
  const SessionHookGroupV1* groups; /* null when group_count is 0 */
  uint64_t group_count;
  uint64_t reserved1[2];
};

enum {
  SESSION_CONFIG_SIZE = 64,
  SESSION_HOST_CONFIG_SIZE = 168,
  SESSION_CALLBACKS_SIZE = 72
};

typedef struct RunEventHeaderV1 RunEventHeaderV1;
typedef struct HostRequestV1 HostRequestV1;

/* The header passed with every run event, valid only during the callback (as are the Session id
 * it points to and the JSON text). */
struct RunEventHeaderV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  Session* session;           /* the handle the host received for the Session */
  uint64_t run_id;
  const uint8_t* session_id;  /* 24 bytes */
  uint64_t session_id_length; /* 24 */
  uint64_t reserved1[2];
};

/* The header passed with every question and permission request, in the same layout; valid only
 * during the callback. */
struct HostRequestV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  Session* session;           /* the handle the host received for the Session */
  uint64_t run_id;            /* the active Run */
  const uint8_t* session_id;  /* 24 bytes */
  uint64_t session_id_length; /* 24 */
  uint64_t reserved1[2];
};

/* Run events: the JSON document of one event with its header, valid only during the call; a
 * non-zero answer (a C bool) accepts the event. */
typedef uint8_t (*SessionEventFn)(void* user_data, const RunEventHeaderV1* header, const uint8_t* json,
                               uint64_t json_length);
/* Questions and permission requests to the user; the answer stays the host's until the engine
 * gives it back through releaseHostResponse. */
typedef uint32_t (*HostRequestFn)(void* user_data, const HostRequestV1* request, const uint8_t* document,
                                  uint64_t document_length, HostReplyV1* out_response);
typedef void (*HostResponseReleaseFn)(void* user_data, HostReplyV1* response);

/* Provider, permission mode, policies and the workspace of one Session. Texts of at most 1 MiB
 * each, 4 MiB in all with the model, the Session tool names and the MCP selection's names. */
typedef struct SessionHostConfig {
  uint32_t struct_size;     /* 168 */
  uint32_t provider;        /* 1 messages API, 2 OpenAI-style, 3 Gemini */
  uint32_t permission_mode; /* 1 default, 2 accept_edits, 3 auto, 4 dont_ask, 5 full_access */
  uint32_t shell_policy;    /* 1 no shell, 2 (refused on this system), 3 shell */
  AbiText api_key;          /* required */
  AbiText endpoint;         /* optional provider base URL */
  AbiText workspace_root;   /* required, an existing directory */
  AbiText workspace_home;   /* optional, an existing directory */
  const AbiText* tool_names; /* Runtime tools the Session offers; "ReadArtifact" is always added */
  uint64_t tool_name_count;
  DuvadAvazSkillCatalog* skill_catalog; /* optional; given exactly when skill_policy is */
  const SkillPolicyV1* skill_policy;
  const PermissionRulesV1* permission_rules;    /* optional */
  const McpSelectionV1* mcp_selection;          /* optional */
  const void* checkpoint_budget;                /* optional 112-byte record */
  uint32_t run_journal_mode; /* 0 none, 1 in the Session's own directory */
  uint32_t protocol;         /* 0, or 1 with provider 2 */
  const SessionHooksV1* hooks; /* optional: the user's hook commands */
  uint32_t image_input;        /* 0 as the engine knows the model, 1 it takes images, 2 it takes none */
  uint32_t reserved0;
  uint64_t reserved[1];
} SessionHostConfig;

struct SessionConfig {
  uint32_t struct_size; /* 64 */
  uint32_t reserved0;
  const SessionHostConfig* host;
  AbiText model; /* required */
  const PromptProfileV1* prompt_profile; /* optional */
  uint64_t reserved1[3];
};

/* Kept by the engine for the Session's lifetime: the functions and user_data must stay valid
 * until the Session is destroyed. */
struct SessionCallbacks {
  uint32_t struct_size; /* 72 */
  uint32_t reserved0;
  void* user_data;
  SessionEventFn on_event;                   /* required */
  HostRequestFn hostRequest;                 /* optional */
  HostResponseReleaseFn releaseHostResponse; /* required when hostRequest is given */
  uint64_t reserved1[4];
};

/* ---- Checkpoint records ------------------------------------------------------------------- */

/* The budget a Session's checkpoint image is held to (SessionHostConfig.checkpoint_budget; null
 * gives the defaults, listed per field). Settings changes and Runs that would pass it are refused
 * with 18 "checkpoint budget required". */
typedef struct CheckpointBudgetV1 {
  uint32_t struct_size; /* 112 */
  uint32_t reserved0;
  uint64_t budget_total;         /* 64 MiB: the largest image */
  uint64_t budget_threshold;     /* 48 MiB: Run results flag an image at or above it */
  uint64_t max_message_bytes;    /* 8 MiB: the largest user message or tool-call reservation */
  uint64_t max_turn_bytes;       /* 16 MiB: the largest model-turn reservation */
  uint64_t turn_reserve;         /* 4 MiB */
  uint64_t tool_reserve;         /* 2 MiB */
  uint64_t engine_tool_reserve;  /* 2 MiB */
  uint64_t reservation_overhead; /* 4096 */
  uint64_t final_reserve;        /* 1024, more than 92 */
  uint64_t reserved1[4];
} CheckpointBudgetV1;

/* Limits of one image written or read. */
typedef struct CheckpointLimitsV1 {
  uint32_t struct_size; /* 88 */
  uint32_t reserved0;
  uint64_t total_bytes;      /* 225 .. 1 GiB */
  uint64_t transcript_bytes; /* 1 .. 1 GiB */
  uint64_t text_bytes;       /* 1 .. transcript_bytes */
  uint64_t max_items;        /* at least 1 */
  uint64_t max_blocks;       /* at least 1 */
  uint32_t chunk_bytes;      /* the largest single write, 1 .. 1 MiB */
  uint32_t reserved1;
  uint64_t reserved2[4];
} CheckpointLimitsV1;

/* Takes the next piece of an image (length at least 1): 0 accepts it, anything else fails the
 * export, after which the bytes taken so far are a prefix to discard. */
typedef int (*CheckpointWriteFn)(void* user_data, const uint8_t* bytes, uint64_t length);

typedef struct CheckpointSinkV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  void* user_data;
  CheckpointWriteFn write; /* required */
  uint64_t reserved1[4];
} CheckpointSinkV1;

struct CheckpointExportConfigV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  const CheckpointLimitsV1* limits; /* required */
  const CheckpointSinkV1* sink;     /* required */
  uint64_t reserved1[4];
};

/* Written by exportCheckpoint; all zero when it fails. */
struct CheckpointExportResultV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved0;
  uint64_t checkpoint_generation; /* the Session's, after this export */
  uint64_t image_bytes;
  uint64_t write_calls;
  uint8_t image_digest[32]; /* SHA-256 of the image before its trailer, equal to the trailer */
  uint64_t reserved1[4];
};

/* Gives the next bytes of an image: 0 with *out_read set (at most capacity; 0 is the end of the
 * image), anything else fails the restore. */
typedef int (*CheckpointReadFn)(void* user_data, uint8_t* buffer, uint64_t capacity, uint64_t* out_read);

typedef struct CheckpointSourceV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  void* user_data;
  CheckpointReadFn read; /* required */
  uint64_t reserved1[4];
} CheckpointSourceV1;

/* restoreSession's record: the Host config as for createSession (the model and the prompt profile
 * come from the image), where the image is read from and the limits it is read within. */
struct RestoreConfigV1 {
  uint32_t struct_size; /* 64 */
  uint32_t reserved0;
  const SessionHostConfig* host;    /* required */
  const CheckpointSourceV1* source; /* required */
  const CheckpointLimitsV1* limits; /* required */
  uint64_t reserved1[4];
};

/* ---- Run records -------------------------------------------------------------------------- */

enum {
  RUN_INPUT_V1_SIZE = 104,
  RUN_OPTIONS_V1_SIZE = 40,
  CONTEXT_BLOCK_V1_SIZE = 56,
  RUN_INPUT_PART_V1_SIZE = 72,
  RUN_RESULT_V1_SIZE = 72,
  RUN_INPUT_TEXT = 1,
  RUN_INPUT_SKILL_INVOCATION = 2,
  RUN_INPUT_MULTIMODAL = 3,
  RUN_INPUT_PART_TEXT = 1,
  RUN_INPUT_PART_IMAGE = 2,
  /* The largest prompt, Skill arguments, max_turns and context block lists startRun takes. */
  DUVADAVAZ_MAX_PROMPT_BYTES = 16777216,
  DUVADAVAZ_MAX_TURNS = 1000,
  DUVADAVAZ_MAX_CONTEXT_BLOCKS = 32,
  DUVADAVAZ_MAX_INPUT_PARTS = 64
};

typedef struct ContextBlockV1 ContextBlockV1;
typedef struct RunInputPartV1 RunInputPartV1;

/* What a Run starts from. Each kind uses its own fields; every field of another kind must be
 * empty (null pointer and length 0). */
struct RunInputV1 {
  uint32_t struct_size; /* 104 */
  uint32_t kind;        /* RUN_INPUT_TEXT, RUN_INPUT_SKILL_INVOCATION or RUN_INPUT_MULTIMODAL */
  const uint8_t* prompt; /* text input: at most 16 MiB; may be empty */
  uint64_t prompt_length;
  const uint8_t* skill_id; /* Skill invocation: at most 64 bytes */
  uint64_t skill_id_length;
  const uint8_t* catalog_revision; /* Skill invocation: at most 64 bytes */
  uint64_t catalog_revision_length;
  const uint8_t* skill_arguments; /* Skill invocation: at most 1 MiB */
  uint64_t skill_arguments_length;
  const RunInputPartV1* parts; /* multimodal input: 1 to 64 parts */
  uint64_t part_count;
  uint64_t reserved[2];
};

/* One piece of context the host adds to a Run, framed into the first user message. label: 1 to
 * 64 bytes of [A-Za-z0-9 ._:/-] beginning with a letter or digit; text: 1 to 65,536 bytes, no
 * system-reminder tag; labels and texts together at most 262,144 bytes. */
struct ContextBlockV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  const uint8_t* label;
  uint64_t label_length;
  const uint8_t* text;
  uint64_t text_length;
  uint64_t reserved1[2];
};

struct RunOptionsV1 {
  uint32_t struct_size; /* 40 */
  uint32_t max_turns;   /* 1 to 1,000 */
  const ContextBlockV1* context_blocks; /* may be null when the count is 0 */
  uint64_t context_block_count;         /* at most 32 */
  uint64_t reserved[2];
};

/* One part of a multimodal input: a text, or an image ("image/png", "image/jpeg", "image/gif" or
 * "image/webp") as standard base64 of at most 5,000,000 bytes. All parts together at most
 * 16 MiB. */
struct RunInputPartV1 {
  uint32_t struct_size; /* 72 */
  uint32_t part_kind;   /* RUN_INPUT_PART_TEXT or RUN_INPUT_PART_IMAGE */
  const uint8_t* text;
  uint64_t text_length;
  const uint8_t* media_type;
  uint64_t media_type_length;
  const uint8_t* data;
  uint64_t data_length;
  uint64_t reserved[2];
};

/* ABI stop reasons: */
enum {
  RUN_STOP_END_TURN = 1,
  RUN_STOP_MAX_TURNS = 2,
  RUN_STOP_ABORTED = 3,
  RUN_STOP_TOOL_ERROR = 4,
  RUN_STOP_API_ERROR = 5,
  RUN_STOP_TOOL_LOOP = 6,
  RUN_STOP_CHECKPOINT_BUDGET_EXHAUSTED = 7,
  RUN_STOP_CHECKPOINT_PAYLOAD_LIMIT = 8
};

/* How a Run ended, written by startRun: all zero when nothing was written, else struct_size 72.
 * checkpoint_state: 0 within budget, 1 a larger budget is required, 2 the Run stopped because
 * the budget was exhausted, 3 a checkpoint payload hit its limit. */
struct RunResultV1 {
  uint32_t struct_size; /* 72 */
  uint32_t stop_reason; /* RUN_STOP_*; 0 when the Run failed */
  uint32_t turns;
  uint32_t tool_calls;
  uint32_t checkpoint_state;
  uint32_t checkpoint_threshold_reached; /* 1: the estimate is at or above the budget threshold */
  uint64_t checkpoint_size_estimate;
  uint64_t required_checkpoint_budget; /* 0 unless the checkpoint state asks for more */
  uint64_t reserved[4];
};

/* What compactSession did, written on success (struct_size 88), otherwise all zero. outcome:
 * 1 compacted, 2 nothing compacted, 3 compacted from the user's requests alone (no model
 * summary), 4 aborted. The counters: messages before the new active start, active messages
 * afterwards, the summary's tokens, elapsed milliseconds. */
struct CompactResultV1 {
  uint32_t struct_size; /* 88 */
  uint32_t outcome;
  uint64_t tokens_before;
  uint64_t tokens_after;
  uint64_t dropped_messages;
  uint64_t active_messages;
  uint64_t summary_tokens;
  uint64_t elapsed_ms;
  uint64_t reserved[4];
};

/* ---- The entries -------------------------------------------------------------------------- */

typedef void (*FreeAbiBufferFn)(AbiBuffer* buffer);

/* Runtime group: the process-wide engine object. */
typedef AbiStatus (*CreateRuntimeFn)(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions,
                                     Runtime** out_runtime, AbiBuffer* out_error);
typedef AbiStatus (*DestroyRuntimeFn)(Runtime* runtime, AbiBuffer* out_error);

/* Session group: one conversation per Session, one Run at a time. */
typedef AbiStatus (*CreateSessionFn)(Runtime* runtime, const SessionConfig* config,
                                     const SessionCallbacks* callbacks, Session** out_session,
                                     AbiBuffer* out_error);
typedef AbiStatus (*DestroySessionFn)(Session* session, AbiBuffer* out_error);
typedef AbiStatus (*StartRunFn)(Session* session, uint64_t run_id, const RunInputV1* input,
                                const RunOptionsV1* options, RunResultV1* out_result, AbiBuffer* out_error);
typedef AbiStatus (*AbortRunFn)(Session* session, uint64_t run_id, uint32_t abort_reason, AbiBuffer* out_error);

/* Settings group. */
typedef AbiStatus (*RestoreSessionFn)(Runtime* runtime, const RestoreConfigV1* config,
                                      const SessionCallbacks* callbacks, Session** out_session,
                                      AbiBuffer* out_restore_report_json, AbiBuffer* out_error);
typedef AbiStatus (*DescribeSessionFn)(Session* session, AbiBuffer* out_description_json, AbiBuffer* out_error);
typedef AbiStatus (*SetSessionModelFn)(Session* session, const uint8_t* model, uint64_t model_length,
                                       AbiBuffer* out_error);
typedef AbiStatus (*SetPermissionRulesFn)(Session* session, const PermissionRulesV1* rules, AbiBuffer* out_error);
typedef AbiStatus (*CompactSessionFn)(Session* session, uint64_t operation_id, CompactResultV1* out_result,
                                      AbiBuffer* out_error);
typedef AbiStatus (*AbortCompactFn)(Session* session, uint64_t operation_id, AbiBuffer* out_error);
typedef AbiStatus (*ExportCheckpointFn)(Session* session, const CheckpointExportConfigV1* config,
                                        CheckpointExportResultV1* result, AbiBuffer* out_error);
typedef AbiStatus (*SetPromptProfileFn)(Session* session, const PromptProfileV1* profile, AbiBuffer* out_error);
typedef AbiStatus (*SetPermissionModeFn)(Session* session, uint32_t permission_mode, AbiBuffer* out_error);

/* Skill group. */
typedef AbiStatus (*QuerySkillCatalogFn)(Runtime* runtime, const SkillCatalogQueryV1* query,
                                         DuvadAvazSkillCatalog** out_catalog, AbiBuffer* out_descriptor_json,
                                         AbiBuffer* out_error);
typedef AbiStatus (*ReleaseSkillCatalogFn)(DuvadAvazSkillCatalog* catalog, AbiBuffer* out_error);
typedef AbiStatus (*BindSkillCatalogFn)(Session* session, DuvadAvazSkillCatalog* catalog,
                                        const SkillPolicyV1* policy, AbiBuffer* out_error);

/* ---- MCP configuration records ------------------------------------------------------------- */

enum {
  MCP_CONFIGURATION_V1_SIZE = 64,
  MCP_SERVER_ENTRY_V1_SIZE = 232,
  MCP_CONNECTOR_V1_SIZE = 88,
  MCP_SERVER_LIMITS_V1_SIZE = 96,
  MCP_APPLY_REPORT_V1_SIZE = 64,
  MCP_CONNECTOR_RESPONSE_V1_SIZE = 40,
  MCP_CANCEL_CHECK_V1_SIZE = 40,
  MCP_MESSAGE_SINK_V1_SIZE = 56,
  DUVADAVAZ_MAX_MCP_SERVERS = 64
};

/* What send_request delivers: the engine presets struct_size 40 and everything else 0. status is
 * the HTTP status (200 to 599) on streamable HTTP and 0 on stdio; body carries a pointer exactly
 * when its length is not 0, and is handed back through release_response. */
typedef struct McpConnectorResponseV1 {
  uint32_t struct_size; /* 40 */
  int32_t status;
  AbiText body;
  uint64_t reserved[2];
} McpConnectorResponseV1;

/* The host calls check(context) while it waits: 1 asks it to abandon the request. */
typedef struct McpCancelCheckV1 {
  uint32_t struct_size; /* 40 */
  uint32_t reserved0;
  void* context;
  uint32_t (*check)(void* context);
  uint64_t reserved1[2];
} McpCancelCheckV1;

/* Streamed messages of send_streaming_request: on_message answers 0 accepted, 1 cancelled,
 * 2 resource limit, 3 failure, 4 closed. */
typedef struct McpMessageSinkV1 {
  uint64_t struct_size; /* 56 */
  void* context;
  uint32_t (*on_message)(void* context, const uint8_t* bytes, uint64_t length);
  uint64_t total_byte_limit; /* 135,266,304 */
  uint64_t reserved[3];
} McpMessageSinkV1;

/* Host statuses of the callbacks: 0 success; 1 timeout, 2 network error, 3 authorization error,
 * 4 server error, 5 child exited, 6 cancelled, 7 indeterminate, 8 fatal. open_connection answers
 * only 0 to 5. Purpose 1 is a one-shot probe channel, 2 a session; protocol 1 "2026-07-28",
 * 2 "2025-11-25", 3 "2025-06-18". A handle is never 0. */
typedef struct McpConnectorV1 {
  uint32_t table_size; /* 88 */
  uint32_t reserved0;
  void* context;
  uint32_t (*open_connection)(void* context, uint32_t purpose, uint32_t protocol, uint32_t request_timeout_ms,
                              uint64_t* out_handle);
  uint32_t (*send_request)(void* context, uint64_t handle, AbiText request, uint32_t request_timeout_ms,
                           const McpCancelCheckV1* cancel, McpConnectorResponseV1* out_response);
  uint32_t (*send_streaming_request)(void* context, uint64_t handle, AbiText request, uint32_t request_timeout_ms,
                                     const McpCancelCheckV1* cancel, const McpMessageSinkV1* sink);
  uint32_t (*send_notification)(void* context, uint64_t handle, AbiText notification, uint32_t request_timeout_ms,
                                const McpCancelCheckV1* cancel);
  void (*close_connection)(void* context, uint64_t handle);
  void (*release_response)(void* context, uint64_t handle, McpConnectorResponseV1* response);
  void (*retain)(void* context);
  void (*release)(void* context);
  uint64_t reserved1;
} McpConnectorV1;

/* A server's message and JSON limits; every value 1 to its maximum. */
typedef struct McpServerLimitsV1 {
  uint32_t struct_size; /* 96 */
  uint32_t reserved0;
  uint64_t max_response_bytes;     /* to 8,388,608 (the default) */
  uint64_t max_tools;              /* to 1,024 (the default) */
  uint64_t max_tool_name_bytes;    /* to 256 (the default) */
  uint64_t max_text_bytes;         /* to 65,536 (the default) */
  uint64_t max_schema_bytes;       /* to 1,048,576 (the default), not above max_response_bytes */
  uint64_t max_json_depth;         /* to 65,535; default 64 */
  uint64_t max_json_values;        /* to 4,294,967,295; default 131,072 */
  uint64_t max_cursor_bytes;       /* to 16,384 (the default) */
  uint64_t max_supported_versions; /* to 16 (the default) */
  uint64_t reserved1[2];
} McpServerLimitsV1;

/* One MCP server as the host reaches it. Texts are UTF-8, at most 1 MiB each and 16 MiB over all
 * entries of one configuration. */
struct McpServerEntryV1 {
  uint32_t struct_size; /* 232 */
  uint32_t transport;   /* 1 stdio, 2 streamable HTTP */
  uint32_t negotiation; /* 1 automatic, 2 modern only, 3 compatible only, 4 "2025-06-18" only */
  uint32_t reserved0;
  uint8_t binding_identity[32]; /* not all zero; unique within a configuration */
  AbiText name_space;           /* the <server> part of "mcp__<server>__<tool>" */
  AbiText client_name;          /* not empty */
  AbiText client_version;       /* not empty */
  uint32_t request_timeout_ms;  /* not 0 */
  uint32_t reserved1;
  McpConnectorV1 connector;
  const McpServerLimitsV1* limits; /* null: the defaults */
  uint8_t connection_fingerprint[32]; /* not all zero */
};

/* The input of applyMcpConfiguration: a numbered set of servers. */
struct McpConfigurationV1 {
  uint32_t struct_size; /* 64 */
  uint32_t reserved0;
  uint64_t desired_revision; /* not 0 */
  const McpServerEntryV1* servers; /* may be null only without servers */
  uint64_t server_count;           /* 0 to 64, and at most the Runtime's server maximum */
  uint64_t reserved1[4];
};

enum { MCP_APPLY_APPLIED = 1, MCP_APPLY_STALE = 2, MCP_APPLY_REJECTED = 3 };

struct McpApplyReportV1 {
  uint32_t struct_size; /* 64 */
  uint32_t outcome;     /* MCP_APPLY_* */
  uint64_t desired_revision;
  uint64_t active_revision;
  uint64_t catalog_generation; /* 0 while no catalog exists */
  uint64_t reserved[4];
};

/* A Session's MCP selection: the tools it may call, each named by its server's binding identity
 * (from the MCP configuration; never all zero) and the server's own tool name (1 to 256 bytes of
 * UTF-8, 4 MiB over all names). At most 1,024 entries; none clears a selection that exists. */
enum { MCP_SELECTION_V1_SIZE = 56, MCP_SELECTION_ENTRY_V1_SIZE = 80, DUVADAVAZ_MAX_MCP_SELECTION = 1024 };

typedef struct McpSelectionEntryV1 {
  uint32_t struct_size; /* 80 */
  uint32_t reserved0;
  uint8_t server_binding_id[32];
  AbiText tool_name;
  uint64_t reserved1[3];
} McpSelectionEntryV1;

struct McpSelectionV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  const McpSelectionEntryV1* entries; /* may be null only without entries */
  uint64_t entry_count;
  uint64_t reserved1[4];
};

/* MCP group. */
typedef AbiStatus (*ApplyMcpConfigurationFn)(Runtime* runtime, const McpConfigurationV1* config,
                                             McpApplyReportV1* out_apply_report, AbiBuffer* out_error);
typedef AbiStatus (*RefreshMcpCatalogFn)(Runtime* runtime, uint64_t* out_catalog_generation, AbiBuffer* out_error);
typedef AbiStatus (*DescribeMcpCatalogFn)(Runtime* runtime, AbiBuffer* out_description_json, AbiBuffer* out_error);
typedef AbiStatus (*SetMcpSelectionFn)(Session* session, const McpSelectionV1* selection, AbiBuffer* out_error);

/* Each group: its size in bytes (8 + 8 per entry), a zero word, then its entries in slot order.
 * No entry is null; one whose work is not built yet answers 7 "DuvadAvaz error: NotImplemented"
 * and touches nothing. */
enum {
  DUVADAVAZ_RUNTIME_GROUP_SIZE = 24,
  DUVADAVAZ_SESSION_GROUP_SIZE = 40,
  DUVADAVAZ_SETTINGS_GROUP_SIZE = 80,
  DUVADAVAZ_SKILL_GROUP_SIZE = 32,
  DUVADAVAZ_MCP_GROUP_SIZE = 40
};

typedef struct DuvadAvazRuntimeGroup {
  uint32_t size; /* 24 */
  uint32_t reserved;
  CreateRuntimeFn createRuntime;
  DestroyRuntimeFn destroyRuntime;
} DuvadAvazRuntimeGroup;

typedef struct DuvadAvazSessionGroup {
  uint32_t size; /* 40 */
  uint32_t reserved;
  CreateSessionFn createSession;
  DestroySessionFn destroySession;
  StartRunFn startRun;
  AbortRunFn abortRun;
} DuvadAvazSessionGroup;

typedef struct DuvadAvazSettingsGroup {
  uint32_t size; /* 80 */
  uint32_t reserved;
  RestoreSessionFn restoreSession;
  DescribeSessionFn describeSession;
  SetSessionModelFn setSessionModel;
  SetPermissionRulesFn setPermissionRules;
  CompactSessionFn compactSession;
  AbortCompactFn abortCompact;
  ExportCheckpointFn exportCheckpoint;
  SetPromptProfileFn setPromptProfile;
  SetPermissionModeFn setPermissionMode;
} DuvadAvazSettingsGroup;

typedef struct DuvadAvazSkillGroup {
  uint32_t size; /* 32 */
  uint32_t reserved;
  QuerySkillCatalogFn querySkillCatalog;
  ReleaseSkillCatalogFn releaseSkillCatalog;
  BindSkillCatalogFn bindSkillCatalog;
} DuvadAvazSkillGroup;

typedef struct DuvadAvazMcpGroup {
  uint32_t size; /* 40 */
  uint32_t reserved;
  ApplyMcpConfigurationFn applyMcpConfiguration;
  RefreshMcpCatalogFn refreshMcpCatalog;
  DescribeMcpCatalogFn describeMcpCatalog;
  SetMcpSelectionFn setMcpSelection;
} DuvadAvazMcpGroup;

/* The descriptor: a constant, never freed. A host checks, before it uses it, that it is non-null
 * and 8-byte aligned, that size is 64, version 1 and revision 19, that freeAbiBuffer and every
 * group are present, and that each group has its exact size, a zero second word and no null
 * entry. */
typedef struct DuvadAvazAbi {
  uint32_t size;    /* 64 */
  uint32_t version; /* 1 */
  uint64_t revision; /* 19 */
  /* Frees the bytes of a non-empty buffer and zeroes both words; null does nothing. */
  FreeAbiBufferFn freeAbiBuffer;
  const DuvadAvazRuntimeGroup* runtime;
  const DuvadAvazSessionGroup* session;
  const DuvadAvazSettingsGroup* settings;
  const DuvadAvazSkillGroup* skill;
  const DuvadAvazMcpGroup* mcp;
} DuvadAvazAbi;

/* The engine's one exported function: the table for version 1 (always the same pointer, from any
 * thread), null for every other version. */
const DuvadAvazAbi* getDuvadAvazAbi(uint32_t version);

/* ---- Layouts ------------------------------------------------------------------------------ */

#ifdef __cplusplus
#define DUVADAVAZ_ABI_ASSERT static_assert
#define DUVADAVAZ_ABI_ALIGNOF alignof
#else
#define DUVADAVAZ_ABI_ASSERT _Static_assert
#define DUVADAVAZ_ABI_ALIGNOF _Alignof
#endif

DUVADAVAZ_ABI_ASSERT(sizeof(void*) == 8 && sizeof(void (*)(void)) == 8, "the records assume 64-bit pointers");
DUVADAVAZ_ABI_ASSERT(sizeof(AbiText) == 16 && offsetof(AbiText, length) == 8, "AbiText layout");
DUVADAVAZ_ABI_ASSERT(sizeof(AbiBuffer) == 16 && offsetof(AbiBuffer, length) == 8, "AbiBuffer layout");
DUVADAVAZ_ABI_ASSERT(sizeof(CompactResultV1) == 88 && offsetof(CompactResultV1, dropped_messages) == 24,
                     "CompactResultV1 layout");

DUVADAVAZ_ABI_ASSERT(sizeof(DuvadAvazAbi) == 64 && DUVADAVAZ_ABI_ALIGNOF(DuvadAvazAbi) == 8, "DuvadAvazAbi is 64 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(DuvadAvazAbi, version) == 4 && offsetof(DuvadAvazAbi, revision) == 8 &&
                         offsetof(DuvadAvazAbi, freeAbiBuffer) == 16 && offsetof(DuvadAvazAbi, runtime) == 24 &&
                         offsetof(DuvadAvazAbi, session) == 32 && offsetof(DuvadAvazAbi, settings) == 40 &&
                         offsetof(DuvadAvazAbi, skill) == 48 && offsetof(DuvadAvazAbi, mcp) == 56,
                     "DuvadAvazAbi layout");
DUVADAVAZ_ABI_ASSERT(sizeof(DuvadAvazRuntimeGroup) == 24 && offsetof(DuvadAvazRuntimeGroup, createRuntime) == 8,
                     "runtime group layout");
DUVADAVAZ_ABI_ASSERT(sizeof(DuvadAvazSessionGroup) == 40 && offsetof(DuvadAvazSessionGroup, createSession) == 8 &&
                         offsetof(DuvadAvazSessionGroup, abortRun) == 32,
                     "session group layout");
DUVADAVAZ_ABI_ASSERT(sizeof(DuvadAvazSettingsGroup) == 80 && offsetof(DuvadAvazSettingsGroup, restoreSession) == 8 &&
                         offsetof(DuvadAvazSettingsGroup, setPermissionMode) == 72,
                     "settings group layout");
DUVADAVAZ_ABI_ASSERT(sizeof(DuvadAvazSkillGroup) == 32 && offsetof(DuvadAvazSkillGroup, querySkillCatalog) == 8 &&
                         offsetof(DuvadAvazSkillGroup, bindSkillCatalog) == 24,
                     "skill group layout");
DUVADAVAZ_ABI_ASSERT(sizeof(DuvadAvazMcpGroup) == 40 && offsetof(DuvadAvazMcpGroup, applyMcpConfiguration) == 8 &&
                         offsetof(DuvadAvazMcpGroup, setMcpSelection) == 32,
                     "MCP group layout");

DUVADAVAZ_ABI_ASSERT(sizeof(RuntimeConfigV1) == 96, "RuntimeConfigV1 is 96 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(RuntimeConfigV1, builtin_tools) == 8 && offsetof(RuntimeConfigV1, builtin_tool_count) == 16 &&
                         offsetof(RuntimeConfigV1, host_tools) == 24 && offsetof(RuntimeConfigV1, host_tool_count) == 32 &&
                         offsetof(RuntimeConfigV1, mcp_servers) == 40 && offsetof(RuntimeConfigV1, mcp_server_count) == 48 &&
                         offsetof(RuntimeConfigV1, limits) == 56 && offsetof(RuntimeConfigV1, reserved1) == 64,
                     "RuntimeConfigV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(RuntimeExtensionsV1) == 72, "RuntimeExtensionsV1 is 72 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(RuntimeExtensionsV1, plugin_roots) == 8 &&
                         offsetof(RuntimeExtensionsV1, plugin_root_count) == 16 &&
                         offsetof(RuntimeExtensionsV1, host_stream_tools) == 24 &&
                         offsetof(RuntimeExtensionsV1, host_stream_tool_count) == 32 &&
                         offsetof(RuntimeExtensionsV1, reserved1) == 40,
                     "RuntimeExtensionsV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(PluginRootV1) == 48 && offsetof(PluginRootV1, layer) == 4 &&
                         offsetof(PluginRootV1, path) == 8 && offsetof(PluginRootV1, reserved) == 24,
                     "PluginRootV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(RuntimeLimitsV1) == 64 && offsetof(RuntimeLimitsV1, mcp_server_max) == 8 &&
                         offsetof(RuntimeLimitsV1, mcp_server_name_max) == 16 &&
                         offsetof(RuntimeLimitsV1, mcp_third_limit) == 24 && offsetof(RuntimeLimitsV1, reserved1) == 32,
                     "RuntimeLimitsV1 layout");

DUVADAVAZ_ABI_ASSERT(sizeof(HostToolV1) == 96 && sizeof(HostStreamToolV1) == 96, "host tool records are 96 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(HostToolV1, user_data) == 8 && offsetof(HostToolV1, name) == 16 &&
                         offsetof(HostToolV1, description) == 32 && offsetof(HostToolV1, input_schema) == 48 &&
                         offsetof(HostToolV1, invoke) == 64 && offsetof(HostToolV1, release) == 72 &&
                         offsetof(HostToolV1, reserved1) == 80,
                     "HostToolV1 layout");
DUVADAVAZ_ABI_ASSERT(offsetof(HostStreamToolV1, user_data) == 8 && offsetof(HostStreamToolV1, name) == 16 &&
                         offsetof(HostStreamToolV1, description) == 32 &&
                         offsetof(HostStreamToolV1, input_schema) == 48 && offsetof(HostStreamToolV1, invoke) == 64 &&
                         offsetof(HostStreamToolV1, release) == 72 && offsetof(HostStreamToolV1, reserved1) == 80,
                     "HostStreamToolV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(HostCallHeaderV1) == 56 && offsetof(HostCallHeaderV1, session) == 8 &&
                         offsetof(HostCallHeaderV1, run_id) == 16 && offsetof(HostCallHeaderV1, session_id) == 24 &&
                         offsetof(HostCallHeaderV1, session_id_length) == 32 &&
                         offsetof(HostCallHeaderV1, reserved1) == 40,
                     "HostCallHeaderV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(RunEventHeaderV1) == 56 && offsetof(RunEventHeaderV1, session) == 8 &&
                         offsetof(RunEventHeaderV1, run_id) == 16 && offsetof(RunEventHeaderV1, session_id) == 24 &&
                         offsetof(RunEventHeaderV1, session_id_length) == 32 &&
                         offsetof(RunEventHeaderV1, reserved1) == 40,
                     "RunEventHeaderV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(HostRequestV1) == 56 && offsetof(HostRequestV1, session) == 8 &&
                         offsetof(HostRequestV1, run_id) == 16 && offsetof(HostRequestV1, session_id) == 24 &&
                         offsetof(HostRequestV1, session_id_length) == 32 &&
                         offsetof(HostRequestV1, reserved1) == 40,
                     "HostRequestV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(HostReplyV1) == 16 && offsetof(HostReplyV1, length) == 8, "HostReplyV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpConnectorResponseV1) == 40 && offsetof(McpConnectorResponseV1, body) == 8 &&
                         offsetof(McpConnectorResponseV1, reserved) == 24,
                     "McpConnectorResponseV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpCancelCheckV1) == 40 && offsetof(McpCancelCheckV1, context) == 8 &&
                         offsetof(McpCancelCheckV1, check) == 16 && offsetof(McpCancelCheckV1, reserved1) == 24,
                     "McpCancelCheckV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpMessageSinkV1) == 56 && offsetof(McpMessageSinkV1, on_message) == 16 &&
                         offsetof(McpMessageSinkV1, total_byte_limit) == 24,
                     "McpMessageSinkV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpConnectorV1) == 88 && offsetof(McpConnectorV1, context) == 8 &&
                         offsetof(McpConnectorV1, open_connection) == 16 && offsetof(McpConnectorV1, release) == 72 &&
                         offsetof(McpConnectorV1, reserved1) == 80,
                     "McpConnectorV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpServerLimitsV1) == 96 && offsetof(McpServerLimitsV1, max_response_bytes) == 8 &&
                         offsetof(McpServerLimitsV1, max_supported_versions) == 72 &&
                         offsetof(McpServerLimitsV1, reserved1) == 80,
                     "McpServerLimitsV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpServerEntryV1) == 232 && offsetof(McpServerEntryV1, binding_identity) == 16 &&
                         offsetof(McpServerEntryV1, name_space) == 48 && offsetof(McpServerEntryV1, client_name) == 64 &&
                         offsetof(McpServerEntryV1, client_version) == 80 &&
                         offsetof(McpServerEntryV1, request_timeout_ms) == 96 &&
                         offsetof(McpServerEntryV1, connector) == 104 && offsetof(McpServerEntryV1, limits) == 192 &&
                         offsetof(McpServerEntryV1, connection_fingerprint) == 200,
                     "McpServerEntryV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpConfigurationV1) == 64 && offsetof(McpConfigurationV1, desired_revision) == 8 &&
                         offsetof(McpConfigurationV1, servers) == 16 && offsetof(McpConfigurationV1, server_count) == 24 &&
                         offsetof(McpConfigurationV1, reserved1) == 32,
                     "McpConfigurationV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpApplyReportV1) == 64 && offsetof(McpApplyReportV1, desired_revision) == 8 &&
                         offsetof(McpApplyReportV1, catalog_generation) == 24 && offsetof(McpApplyReportV1, reserved) == 32,
                     "McpApplyReportV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpSelectionEntryV1) == 80 && offsetof(McpSelectionEntryV1, server_binding_id) == 8 &&
                         offsetof(McpSelectionEntryV1, tool_name) == 40 && offsetof(McpSelectionEntryV1, reserved1) == 56,
                     "McpSelectionEntryV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(McpSelectionV1) == 56 && offsetof(McpSelectionV1, entries) == 8 &&
                         offsetof(McpSelectionV1, entry_count) == 16 && offsetof(McpSelectionV1, reserved1) == 24,
                     "McpSelectionV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(HostArtifactWriterV1) == 56 && offsetof(HostArtifactWriterV1, context) == 8 &&
                         offsetof(HostArtifactWriterV1, write) == 16 && offsetof(HostArtifactWriterV1, max_bytes) == 24 &&
                         offsetof(HostArtifactWriterV1, reserved1) == 32,
                     "HostArtifactWriterV1 layout");

DUVADAVAZ_ABI_ASSERT(sizeof(SkillCatalogSourceV1) == 64, "SkillCatalogSourceV1 is 64 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(SkillCatalogSourceV1, scope_kind) == 4 && offsetof(SkillCatalogSourceV1, path) == 8 &&
                         offsetof(SkillCatalogSourceV1, source_id) == 24 && offsetof(SkillCatalogSourceV1, reserved) == 40,
                     "SkillCatalogSourceV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(SkillCatalogQueryV1) == 80, "SkillCatalogQueryV1 is 80 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(SkillCatalogQueryV1, workspace_root) == 8 && offsetof(SkillCatalogQueryV1, home) == 24 &&
                         offsetof(SkillCatalogQueryV1, host_revision_token) == 40 &&
                         offsetof(SkillCatalogQueryV1, sources) == 56 &&
                         offsetof(SkillCatalogQueryV1, source_count) == 64 &&
                         offsetof(SkillCatalogQueryV1, reserved1) == 72,
                     "SkillCatalogQueryV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(SkillPolicyV1) == 56, "SkillPolicyV1 is 56 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(SkillPolicyV1, entries) == 8 && offsetof(SkillPolicyV1, entry_count) == 16 &&
                         offsetof(SkillPolicyV1, reserved1) == 24,
                     "SkillPolicyV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(PermissionRulesV1) == 88, "PermissionRulesV1 is 88 bytes");
DUVADAVAZ_ABI_ASSERT(offsetof(PermissionRulesV1, allow) == 8 && offsetof(PermissionRulesV1, allow_count) == 16 &&
                         offsetof(PermissionRulesV1, ask) == 24 && offsetof(PermissionRulesV1, ask_count) == 32 &&
                         offsetof(PermissionRulesV1, deny) == 40 && offsetof(PermissionRulesV1, deny_count) == 48 &&
                         offsetof(PermissionRulesV1, reserved1) == 56,
                     "PermissionRulesV1 layout");

DUVADAVAZ_ABI_ASSERT(sizeof(PromptProfileV1) == 56 && offsetof(PromptProfileV1, entries) == 8 &&
                         offsetof(PromptProfileV1, count) == 16 && offsetof(PromptProfileV1, reserved1) == 24,
                     "PromptProfileV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(PromptProfileEntryV1) == 72 && offsetof(PromptProfileEntryV1, op) == 4 &&
                         offsetof(PromptProfileEntryV1, id) == 8 && offsetof(PromptProfileEntryV1, order) == 24 &&
                         offsetof(PromptProfileEntryV1, text) == 32 &&
                         offsetof(PromptProfileEntryV1, interpolate) == 48 &&
                         offsetof(PromptProfileEntryV1, reserved0) == 52 &&
                         offsetof(PromptProfileEntryV1, reserved1) == 56,
                     "PromptProfileEntryV1 layout");

DUVADAVAZ_ABI_ASSERT(sizeof(SessionConfig) == 64 && offsetof(SessionConfig, host) == 8 &&
                         offsetof(SessionConfig, model) == 16 && offsetof(SessionConfig, prompt_profile) == 32 &&
                         offsetof(SessionConfig, reserved1) == 40,
                     "SessionConfig layout");
DUVADAVAZ_ABI_ASSERT(sizeof(SessionHostConfig) == 168 && offsetof(SessionHostConfig, provider) == 4 &&
                         offsetof(SessionHostConfig, permission_mode) == 8 &&
                         offsetof(SessionHostConfig, shell_policy) == 12 && offsetof(SessionHostConfig, api_key) == 16 &&
                         offsetof(SessionHostConfig, endpoint) == 32 &&
                         offsetof(SessionHostConfig, workspace_root) == 48 &&
                         offsetof(SessionHostConfig, workspace_home) == 64 &&
                         offsetof(SessionHostConfig, tool_names) == 80 &&
                         offsetof(SessionHostConfig, skill_catalog) == 96 &&
                         offsetof(SessionHostConfig, skill_policy) == 104 &&
                         offsetof(SessionHostConfig, permission_rules) == 112 &&
                         offsetof(SessionHostConfig, mcp_selection) == 120 &&
                         offsetof(SessionHostConfig, checkpoint_budget) == 128 &&
                         offsetof(SessionHostConfig, run_journal_mode) == 136 &&
                         offsetof(SessionHostConfig, protocol) == 140 && offsetof(SessionHostConfig, hooks) == 144 &&
                         offsetof(SessionHostConfig, image_input) == 152 &&
                         offsetof(SessionHostConfig, reserved0) == 156 && offsetof(SessionHostConfig, reserved) == 160,
                     "SessionHostConfig layout");
DUVADAVAZ_ABI_ASSERT(sizeof(SessionHookGroupV1) == 48 && offsetof(SessionHookGroupV1, matcher) == 8 &&
                         offsetof(SessionHookGroupV1, commands) == 24 &&
                         offsetof(SessionHookGroupV1, timeouts_ms) == 32 &&
                         offsetof(SessionHookGroupV1, command_count) == 40 && sizeof(SessionHooksV1) == 40 &&
                         offsetof(SessionHooksV1, groups) == 8 && offsetof(SessionHooksV1, reserved1) == 24,
                     "SessionHooksV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(SessionCallbacks) == 72 && offsetof(SessionCallbacks, user_data) == 8 &&
                         offsetof(SessionCallbacks, on_event) == 16 && offsetof(SessionCallbacks, hostRequest) == 24 &&
                         offsetof(SessionCallbacks, releaseHostResponse) == 32 &&
                         offsetof(SessionCallbacks, reserved1) == 40,
                     "SessionCallbacks layout");

DUVADAVAZ_ABI_ASSERT(sizeof(PromptProfileV1) == 56 && offsetof(PromptProfileV1, entries) == 8 &&
                         offsetof(PromptProfileV1, count) == 16 && offsetof(PromptProfileV1, reserved1) == 24,
                     "PromptProfileV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(PromptProfileEntryV1) == 72 && offsetof(PromptProfileEntryV1, op) == 4 &&
                         offsetof(PromptProfileEntryV1, id) == 8 && offsetof(PromptProfileEntryV1, order) == 24 &&
                         offsetof(PromptProfileEntryV1, text) == 32 &&
                         offsetof(PromptProfileEntryV1, interpolate) == 48 &&
                         offsetof(PromptProfileEntryV1, reserved0) == 52 &&
                         offsetof(PromptProfileEntryV1, reserved1) == 56,
                     "PromptProfileEntryV1 layout");

DUVADAVAZ_ABI_ASSERT(sizeof(CheckpointBudgetV1) == 112 && offsetof(CheckpointBudgetV1, budget_total) == 8 &&
                         offsetof(CheckpointBudgetV1, final_reserve) == 72 &&
                         offsetof(CheckpointBudgetV1, reserved1) == 80,
                     "CheckpointBudgetV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(CheckpointLimitsV1) == 88 && offsetof(CheckpointLimitsV1, total_bytes) == 8 &&
                         offsetof(CheckpointLimitsV1, max_blocks) == 40 &&
                         offsetof(CheckpointLimitsV1, chunk_bytes) == 48 &&
                         offsetof(CheckpointLimitsV1, reserved1) == 52 &&
                         offsetof(CheckpointLimitsV1, reserved2) == 56,
                     "CheckpointLimitsV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(CheckpointSinkV1) == 56 && offsetof(CheckpointSinkV1, user_data) == 8 &&
                         offsetof(CheckpointSinkV1, write) == 16 && offsetof(CheckpointSinkV1, reserved1) == 24,
                     "CheckpointSinkV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(CheckpointExportConfigV1) == 56 && offsetof(CheckpointExportConfigV1, limits) == 8 &&
                         offsetof(CheckpointExportConfigV1, sink) == 16 &&
                         offsetof(CheckpointExportConfigV1, reserved1) == 24,
                     "CheckpointExportConfigV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(CheckpointSourceV1) == 56 && offsetof(CheckpointSourceV1, user_data) == 8 &&
                         offsetof(CheckpointSourceV1, read) == 16 && offsetof(CheckpointSourceV1, reserved1) == 24,
                     "CheckpointSourceV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(RestoreConfigV1) == 64 && offsetof(RestoreConfigV1, host) == 8 &&
                         offsetof(RestoreConfigV1, source) == 16 && offsetof(RestoreConfigV1, limits) == 24 &&
                         offsetof(RestoreConfigV1, reserved1) == 32,
                     "RestoreConfigV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(CheckpointExportResultV1) == 96 &&
                         offsetof(CheckpointExportResultV1, checkpoint_generation) == 8 &&
                         offsetof(CheckpointExportResultV1, write_calls) == 24 &&
                         offsetof(CheckpointExportResultV1, image_digest) == 32 &&
                         offsetof(CheckpointExportResultV1, reserved1) == 64,
                     "CheckpointExportResultV1 layout");

DUVADAVAZ_ABI_ASSERT(sizeof(RunInputV1) == 104 && offsetof(RunInputV1, kind) == 4 && offsetof(RunInputV1, prompt) == 8 &&
                         offsetof(RunInputV1, prompt_length) == 16 && offsetof(RunInputV1, skill_id) == 24 &&
                         offsetof(RunInputV1, skill_id_length) == 32 && offsetof(RunInputV1, catalog_revision) == 40 &&
                         offsetof(RunInputV1, catalog_revision_length) == 48 &&
                         offsetof(RunInputV1, skill_arguments) == 56 &&
                         offsetof(RunInputV1, skill_arguments_length) == 64 && offsetof(RunInputV1, parts) == 72 &&
                         offsetof(RunInputV1, part_count) == 80 && offsetof(RunInputV1, reserved) == 88,
                     "RunInputV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(RunOptionsV1) == 40 && offsetof(RunOptionsV1, max_turns) == 4 &&
                         offsetof(RunOptionsV1, context_blocks) == 8 &&
                         offsetof(RunOptionsV1, context_block_count) == 16 && offsetof(RunOptionsV1, reserved) == 24,
                     "RunOptionsV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(ContextBlockV1) == 56 && offsetof(ContextBlockV1, label) == 8 &&
                         offsetof(ContextBlockV1, label_length) == 16 && offsetof(ContextBlockV1, text) == 24 &&
                         offsetof(ContextBlockV1, text_length) == 32 && offsetof(ContextBlockV1, reserved1) == 40,
                     "ContextBlockV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(RunInputPartV1) == 72 && offsetof(RunInputPartV1, part_kind) == 4 &&
                         offsetof(RunInputPartV1, text) == 8 && offsetof(RunInputPartV1, text_length) == 16 &&
                         offsetof(RunInputPartV1, media_type) == 24 &&
                         offsetof(RunInputPartV1, media_type_length) == 32 && offsetof(RunInputPartV1, data) == 40 &&
                         offsetof(RunInputPartV1, data_length) == 48 && offsetof(RunInputPartV1, reserved) == 56,
                     "RunInputPartV1 layout");
DUVADAVAZ_ABI_ASSERT(sizeof(RunResultV1) == 72 && offsetof(RunResultV1, stop_reason) == 4 &&
                         offsetof(RunResultV1, turns) == 8 && offsetof(RunResultV1, tool_calls) == 12 &&
                         offsetof(RunResultV1, checkpoint_state) == 16 &&
                         offsetof(RunResultV1, checkpoint_threshold_reached) == 20 &&
                         offsetof(RunResultV1, checkpoint_size_estimate) == 24 &&
                         offsetof(RunResultV1, required_checkpoint_budget) == 32 &&
                         offsetof(RunResultV1, reserved) == 40,
                     "RunResultV1 layout");

#undef DUVADAVAZ_ABI_ASSERT
#undef DUVADAVAZ_ABI_ALIGNOF

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_ENGINE_CORE_DUVADAVAZ_ABI_H */
