/* engine-host: one Runtime, one Session and one Run of the engine, driven through the entry
 * table's public header alone, as any host written in C would.
 *
 *   engine-host --workspace DIR --prompt TEXT --family messages|chat|responses|gemini --model ID
 *               --key-env VAR [--base-url URL]
 *               [--permission-mode default|accept_edits|auto|dont_ask|full_access]
 *               [--max-turns N] [--journal]
 *
 * Every run event document goes to standard output as one line, then one result line
 * {"status":S,"stop_reason":R,"stop_reason_name":W,"checkpoint_state":C,"checkpoint_state_name":W,
 *  "error":TEXT}: the numbers with their words, and the call's error text, or the provider's last
 * error when the Run stopped with api_error. Exit status 0 when the Run ended with end_turn or
 * max_turns, 1 otherwise (a failed call or any other stop reason), 2 for a usage error.
 *
 * The provider key is read from the environment variable --key-env names (never from the
 * command line); once read, the variable's value is overwritten and the variable removed, so
 * no tool child, hook or language server the engine starts inherits it. No host request
 * callback is given: every permission ask is declined.
 *
 * $HOME (when it names a folder) is the Session's workspace home, so the engine's state, its
 * journal and its knowledge-graph settings live under $HOME/.quarniks, outside the workspace,
 * where files of the repository being worked on cannot stand in for them. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "engine/core/duvadavaz_abi.h"

enum { EXIT_RUN_FAILED = 1, EXIT_USAGE = 2 };
enum { MAX_TURNS_LIMIT = 1000 };

/* The words of the result record's numbers, by number; "unknown" past the end. */
static const char* const kStopReasonNames[] = {"none",      "end_turn",  "max_turns",
                                               "aborted",   "tool_error", "api_error",
                                               "tool_loop", "checkpoint_budget_exhausted",
                                               "checkpoint_payload_limit"};
static const char* const kCheckpointStateNames[] = {"within_budget", "budget_required", "budget_exhausted",
                                                    "payload_limit"};

/* Every built-in tool the facade offers. */
static const char* const kToolNames[] = {"Read",      "Write",     "Edit",      "Glob",     "Grep",         "Bash",
                                         "BashOutput", "KillShell", "WebSearch", "WebFetch", "ReadArtifact",
                                         "AskUserQuestion"};
enum { TOOL_COUNT = sizeof(kToolNames) / sizeof(kToolNames[0]) };

typedef struct Options {
  const char* workspace;
  const char* prompt;
  const char* family;
  const char* model;
  const char* keyEnv;
  const char* baseUrl;
  uint32_t permissionMode;
  uint32_t maxTurns;
  int journal;
} Options;

static void usage(FILE* out) {
  fputs("usage: engine-host --workspace DIR --prompt TEXT --family messages|chat|responses|gemini\n"
        "                   --model ID --key-env VAR [--base-url URL]\n"
        "                   [--permission-mode default|accept_edits|auto|dont_ask|full_access]\n"
        "                   [--max-turns N] [--journal]\n"
        "Runs one prompt as one Run of one Session and prints each run event as a JSON line, then\n"
        "{\"status\":S,\"stop_reason\":R,\"stop_reason_name\":W,\"checkpoint_state\":C,\"checkpoint_state_name\":W,\n"
        " \"error\":TEXT}.\n"
        "  --workspace   the folder the model may read and change (default: the current one)\n"
        "  --key-env     the environment variable that holds the provider's API key\n"
        "  --base-url    the provider endpoint (the complete URL for messages, chat and responses;\n"
        "                scheme and host for gemini); without it the family's public endpoint\n"
        "  --max-turns   1 to 1000 (default 16)\n"
        "  --journal     keep the Session's tool-observation journal under $HOME/.quarniks\n"
        "                (DIR/.quarniks when HOME names no folder)\n"
        "stop_reason: 0 none (the call failed), 1 end_turn, 2 max_turns, 3 aborted, 4 tool_error,\n"
        "  5 api_error, 6 tool_loop, 7 checkpoint_budget_exhausted, 8 checkpoint_payload_limit\n"
        "checkpoint_state: 0 within_budget, 1 budget_required, 2 budget_exhausted, 3 payload_limit\n"
        "error: the call's error text, else the provider's last error after api_error\n"
        "Exit status: 0 end_turn or max_turns; 1 any other stop reason or a failed call; 2 a usage\n"
        "error.\n",
        out);
}

static int usageError(const char* what, const char* value) {
  if (value != NULL) {
    fprintf(stderr, "engine-host: %s: %s\n", what, value);
  } else {
    fprintf(stderr, "engine-host: %s\n", what);
  }
  usage(stderr);
  return EXIT_USAGE;
}

static int parseMode(const char* text, uint32_t* out) {
  static const char* const names[] = {"default", "accept_edits", "auto", "dont_ask", "full_access"};
  for (uint32_t i = 0; i < 5; ++i) {
    if (strcmp(text, names[i]) == 0) {
      *out = i + 1;
      return 1;
    }
  }
  return 0;
}

static int parseCount(const char* text, uint32_t* out) {
  if (text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  char* end = NULL;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return 0;
  *out = (uint32_t)value;
  return 1;
}

/* The options that take a value. */
static const char* const kValueOptions[] = {"--workspace", "--prompt",   "--family",          "--model",
                                            "--key-env",   "--base-url", "--permission-mode", "--max-turns"};

static int takesValue(const char* arg) {
  for (size_t i = 0; i < sizeof kValueOptions / sizeof kValueOptions[0]; ++i) {
    if (strcmp(arg, kValueOptions[i]) == 0) return 1;
  }
  return 0;
}

/* 0 on success, else the exit status of a usage error (or -1 after --help). */
static int parseOptions(int argc, char** argv, Options* o) {
  o->permissionMode = 1;
  o->maxTurns = 16;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0) {
      usage(stdout);
      return -1;
    }
    if (strcmp(arg, "--journal") == 0) {
      o->journal = 1;
      continue;
    }
    /* An option we do not know is named as such, even when nothing follows it. */
    if (!takesValue(arg)) return usageError("unknown option", arg);
    if (i + 1 >= argc) return usageError("missing value for", arg);
    const char* value = argv[++i];
    if (strcmp(arg, "--workspace") == 0) {
      o->workspace = value;
    } else if (strcmp(arg, "--prompt") == 0) {
      o->prompt = value;
    } else if (strcmp(arg, "--family") == 0) {
      o->family = value;
    } else if (strcmp(arg, "--model") == 0) {
      o->model = value;
    } else if (strcmp(arg, "--key-env") == 0) {
      o->keyEnv = value;
    } else if (strcmp(arg, "--base-url") == 0) {
      o->baseUrl = value;
    } else if (strcmp(arg, "--permission-mode") == 0) {
      if (!parseMode(value, &o->permissionMode)) return usageError("unknown permission mode", value);
    } else if (strcmp(arg, "--max-turns") == 0) {
      if (!parseCount(value, &o->maxTurns)) return usageError("--max-turns is not a number", value);
      if (o->maxTurns < 1 || o->maxTurns > MAX_TURNS_LIMIT) {
        return usageError("--max-turns must be from 1 to 1000", value);
      }
    } else {
      return usageError("unknown option", arg);
    }
  }
  if (o->prompt == NULL) return usageError("--prompt is required", NULL);
  if (o->family == NULL) return usageError("--family is required", NULL);
  if (o->model == NULL || o->model[0] == '\0') return usageError("--model is required", NULL);
  if (o->keyEnv == NULL || o->keyEnv[0] == '\0') return usageError("--key-env is required", NULL);
  return 0;
}

/* The provider and protocol of a wire family; 0 when the family is unknown. */
static int familyRecord(const char* family, uint32_t* provider, uint32_t* protocol) {
  *protocol = 0;
  if (strcmp(family, "messages") == 0) {
    *provider = 1;
  } else if (strcmp(family, "chat") == 0) {
    *provider = 2;
  } else if (strcmp(family, "responses") == 0) {
    *provider = 2;
    *protocol = 1;
  } else if (strcmp(family, "gemini") == 0) {
    *provider = 3;
  } else {
    return 0;
  }
  return 1;
}

static AbiText textOf(const char* s) {
  AbiText t;
  t.bytes = (const uint8_t*)s;
  t.length = s == NULL ? 0 : strlen(s);
  return t;
}

/* Overwrites a secret before its memory is given back; volatile so the stores stay. */
static void wipe(char* bytes, size_t length) {
  volatile char* p = bytes;
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}

/* A copy of the key, with the variable's own value wiped and the variable removed. NULL when
 * the variable is unset or empty. */
static char* takeKey(const char* name) {
  char* value = getenv(name);
  if (value == NULL || value[0] == '\0') return NULL;
  size_t length = strlen(value);
  char* copy = malloc(length + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, value, length + 1);
  wipe(value, length);
  unsetenv(name);
  return copy;
}

static uint8_t printEvent(void* user_data, const RunEventHeaderV1* header, const uint8_t* json,
                          uint64_t json_length) {
  (void)user_data;
  (void)header;
  if (json_length > 0 && fwrite(json, 1, (size_t)json_length, stdout) != (size_t)json_length) return 0;
  return fputc('\n', stdout) != EOF;
}

static void printJsonString(const uint8_t* bytes, uint64_t length) {
  fputc('"', stdout);
  for (uint64_t i = 0; i < length; ++i) {
    unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      fputc('\\', stdout);
      fputc(c, stdout);
    } else if (c < 0x20) {
      fprintf(stdout, "\\u%04x", c);
    } else {
      fputc(c, stdout);
    }
  }
  fputc('"', stdout);
}

static const char* nameAt(const char* const* names, size_t count, uint32_t value) {
  return value < count ? names[value] : "unknown";
}

/* The value of "last_provider_error" in a Session description, as the JSON string it is there
 * (quotes and escapes kept), or NULL when it is null or missing. The key is the description's
 * last, so no later text can look like it. */
static const char* findProviderError(const AbiBuffer* description, size_t* length) {
  static const char kKey[] = "\"last_provider_error\":\"";
  const size_t keyLength = sizeof kKey - 1;
  const char* text = (const char*)description->bytes;
  const char* found = NULL;
  for (size_t i = 0; description->length >= keyLength && i + keyLength <= description->length; ++i) {
    if (memcmp(text + i, kKey, keyLength) == 0) found = text + i + keyLength - 1;
  }
  if (found == NULL) return NULL;
  const char* end = text + description->length;
  const char* p = found + 1;
  while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
  if (p >= end) return NULL;
  *length = (size_t)(p + 1 - found);
  return found;
}

/* The result line. The error is the call's own text; after a Run that stopped with api_error it
 * is the provider's last error, read from the Session's description. */
static void printResult(const DuvadAvazAbi* abi, Session* session, AbiStatus status, const RunResultV1* result,
                        const AbiBuffer* error) {
  fprintf(stdout,
          "{\"status\":%u,\"stop_reason\":%u,\"stop_reason_name\":\"%s\",\"checkpoint_state\":%u,"
          "\"checkpoint_state_name\":\"%s\",\"error\":",
          (unsigned)status, (unsigned)result->stop_reason,
          nameAt(kStopReasonNames, sizeof kStopReasonNames / sizeof kStopReasonNames[0], result->stop_reason),
          (unsigned)result->checkpoint_state,
          nameAt(kCheckpointStateNames, sizeof kCheckpointStateNames / sizeof kCheckpointStateNames[0],
                 result->checkpoint_state));
  int printed = 0;
  if (error->length == 0 && status == DUVADAVAZ_OK && result->stop_reason == RUN_STOP_API_ERROR && session != NULL &&
      abi->settings != NULL && abi->settings->describeSession != NULL) {
    AbiBuffer description = {NULL, 0};
    AbiBuffer describeError = {NULL, 0};
    if (abi->settings->describeSession(session, &description, &describeError) == DUVADAVAZ_OK) {
      size_t length = 0;
      const char* quoted = findProviderError(&description, &length);
      if (quoted != NULL) {
        fwrite(quoted, 1, length, stdout);
        printed = 1;
      }
    }
    abi->freeAbiBuffer(&description);
    abi->freeAbiBuffer(&describeError);
  }
  if (!printed) printJsonString(error->bytes, error->length);
  fputs("}\n", stdout);
}

/* Success is a Run that ended as the model or the turn limit meant it to. */
static int runSucceeded(AbiStatus status, const RunResultV1* result) {
  return status == DUVADAVAZ_OK &&
         (result->stop_reason == RUN_STOP_END_TURN || result->stop_reason == RUN_STOP_MAX_TURNS);
}

/* The descriptor checks a host makes before it trusts the table. */
static int tableUsable(const DuvadAvazAbi* abi) {
  return abi != NULL && abi->size == DUVADAVAZ_ABI_SIZE && abi->version == DUVADAVAZ_ABI_VERSION &&
         abi->freeAbiBuffer != NULL && abi->runtime != NULL && abi->session != NULL &&
         abi->runtime->size == DUVADAVAZ_RUNTIME_GROUP_SIZE && abi->session->size == DUVADAVAZ_SESSION_GROUP_SIZE;
}

int main(int argc, char** argv) {
  Options o;
  memset(&o, 0, sizeof o);
  int parsed = parseOptions(argc, argv, &o);
  if (parsed < 0) return 0;
  if (parsed > 0) return parsed;

  uint32_t provider = 0;
  uint32_t protocol = 0;
  if (!familyRecord(o.family, &provider, &protocol)) return usageError("unknown family", o.family);
  char workspace[PATH_MAX];
  struct stat st;
  if (realpath(o.workspace != NULL ? o.workspace : ".", workspace) == NULL || stat(workspace, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return usageError("no such folder", o.workspace != NULL ? o.workspace : ".");
  }
  /* The home is optional: without one the engine keeps its state inside the workspace. */
  char home[PATH_MAX];
  const char* homeVariable = getenv("HOME");
  int haveHome = homeVariable != NULL && homeVariable[0] == '/' && realpath(homeVariable, home) != NULL &&
                 stat(home, &st) == 0 && S_ISDIR(st.st_mode);
  char* key = takeKey(o.keyEnv);
  if (key == NULL) return usageError("the key variable is unset or empty", o.keyEnv);
  setvbuf(stdout, NULL, _IOLBF, 0);

  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  if (!tableUsable(abi)) {
    fputs("engine-host: the engine's entry table is not usable\n", stderr);
    wipe(key, strlen(key));
    free(key);
    return EXIT_RUN_FAILED;
  }

  AbiText tools[TOOL_COUNT];
  for (int i = 0; i < TOOL_COUNT; ++i) tools[i] = textOf(kToolNames[i]);
  RuntimeConfigV1 runtimeConfig;
  memset(&runtimeConfig, 0, sizeof runtimeConfig);
  runtimeConfig.struct_size = RUNTIME_CONFIG_V1_SIZE;
  runtimeConfig.builtin_tools = tools;
  runtimeConfig.builtin_tool_count = TOOL_COUNT;

  SessionHostConfig host;
  memset(&host, 0, sizeof host);
  host.struct_size = SESSION_HOST_CONFIG_SIZE;
  host.provider = provider;
  host.protocol = protocol;
  host.permission_mode = o.permissionMode;
  host.shell_policy = 3;
  host.api_key = textOf(key);
  host.endpoint = textOf(o.baseUrl);
  host.workspace_root = textOf(workspace);
  if (haveHome) host.workspace_home = textOf(home);
  host.tool_names = tools;
  host.tool_name_count = TOOL_COUNT;
  host.run_journal_mode = o.journal ? 1 : 0;

  SessionConfig sessionConfig;
  memset(&sessionConfig, 0, sizeof sessionConfig);
  sessionConfig.struct_size = SESSION_CONFIG_SIZE;
  sessionConfig.host = &host;
  sessionConfig.model = textOf(o.model);

  SessionCallbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  callbacks.on_event = printEvent;

  RunInputV1 input;
  memset(&input, 0, sizeof input);
  input.struct_size = RUN_INPUT_V1_SIZE;
  input.kind = RUN_INPUT_TEXT;
  input.prompt = (const uint8_t*)o.prompt;
  input.prompt_length = strlen(o.prompt);
  RunOptionsV1 options;
  memset(&options, 0, sizeof options);
  options.struct_size = RUN_OPTIONS_V1_SIZE;
  options.max_turns = o.maxTurns;

  RunResultV1 result;
  memset(&result, 0, sizeof result);
  AbiBuffer error = {NULL, 0};
  Runtime* runtime = NULL;
  Session* session = NULL;
  AbiStatus status = abi->runtime->createRuntime(&runtimeConfig, NULL, &runtime, &error);
  if (status == DUVADAVAZ_OK) status = abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, &error);
  /* The Session keeps its own copy of the key. */
  wipe(key, strlen(key));
  free(key);
  if (status == DUVADAVAZ_OK) status = abi->session->startRun(session, 1, &input, &options, &result, &error);
  printResult(abi, session, status, &result, &error);
  abi->freeAbiBuffer(&error);

  AbiBuffer closing = {NULL, 0};
  if (session != NULL && abi->session->destroySession(session, &closing) != DUVADAVAZ_OK) {
    fprintf(stderr, "engine-host: destroySession: %.*s\n", (int)closing.length, (const char*)closing.bytes);
  }
  abi->freeAbiBuffer(&closing);
  if (runtime != NULL && abi->runtime->destroyRuntime(runtime, &closing) != DUVADAVAZ_OK) {
    fprintf(stderr, "engine-host: destroyRuntime: %.*s\n", (int)closing.length, (const char*)closing.bytes);
  }
  abi->freeAbiBuffer(&closing);
  fflush(stdout);
  return runSucceeded(status, &result) ? 0 : EXIT_RUN_FAILED;
}
