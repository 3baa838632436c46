/* A host written in C against the entry table's header alone: it makes the checks a host makes
 * before it uses the table, then calls entries through it. Prints each failed check and exits
 * non-zero when any failed. */
#include "engine/core/duvadavaz_abi.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "abi_check: FAILED: %s\n", what);
    ++failures;
  }
}

static int textIs(const AbiBuffer* buffer, const char* want) {
  size_t n = strlen(want);
  return buffer->bytes != NULL && buffer->length == n && memcmp(buffer->bytes, want, n) == 0;
}

/* A group as the host sees it: its size word, its zero word, then its entries, none of them null.
 * The entries are read as words, since C cannot look at a function pointer as data. */
static void checkGroup(const void* group, uint32_t size, const char* name) {
  const unsigned char* bytes = (const unsigned char*)group;
  uint32_t words[2];
  size_t i;
  if (group == NULL) {
    fprintf(stderr, "abi_check: FAILED: the %s group is null\n", name);
    ++failures;
    return;
  }
  memcpy(words, bytes, sizeof words);
  if (words[0] != size || words[1] != 0) {
    fprintf(stderr, "abi_check: FAILED: the %s group has size %u and second word %u\n", name,
            (unsigned)words[0], (unsigned)words[1]);
    ++failures;
    return;
  }
  for (i = 8; i < size; i += 8) {
    uintptr_t entry;
    memcpy(&entry, bytes + i, sizeof entry);
    if (entry == 0) {
      fprintf(stderr, "abi_check: FAILED: slot %u of the %s group is null\n", (unsigned)((i - 8) / 8), name);
      ++failures;
    }
  }
}

static const DuvadAvazAbi* checkTable(void) {
  const DuvadAvazAbi* abi = getDuvadAvazAbi(1);
  check(abi != NULL, "getDuvadAvazAbi(1) gives the table");
  if (abi == NULL) return NULL;
  check(((uintptr_t)abi % 8) == 0, "the table is 8-byte aligned");
  check(abi->size == 64, "the table's size is 64");
  check(abi->version == 1, "the table's version is 1");
  check(abi->revision == 19, "the table's revision is 19");
  check(abi->freeAbiBuffer != NULL, "freeAbiBuffer is present");
  checkGroup(abi->runtime, 24, "runtime");
  checkGroup(abi->session, 40, "session");
  checkGroup(abi->settings, 80, "settings");
  checkGroup(abi->skill, 32, "skill");
  checkGroup(abi->mcp, 40, "MCP");
  check(getDuvadAvazAbi(1) == abi, "a second call gives the same table");
  check(getDuvadAvazAbi(0) == NULL, "version 0 gives null");
  check(getDuvadAvazAbi(2) == NULL, "version 2 gives null");
  return abi;
}

/* restoreSession without a Runtime answers 1 with its fixed text, which the host gives back,
 * and leaves its outputs cleared. */
static void checkRestoreWithoutRuntime(const DuvadAvazAbi* abi) {
  AbiBuffer report = {NULL, 0};
  AbiBuffer error = {NULL, 0};
  Session* session = (Session*)&report; /* any non-null value: the entry must clear it */
  AbiStatus status = abi->settings->restoreSession(NULL, NULL, NULL, &session, &report, &error);
  check(status == 1, "restoreSession without a Runtime answers 1");
  check(textIs(&error, "runtime is required"), "its text is \"runtime is required\"");
  check(session == NULL, "its Session handle is cleared");
  check(report.bytes == NULL && report.length == 0, "its report stays empty");
  abi->freeAbiBuffer(&error);
  check(error.bytes == NULL && error.length == 0, "freeAbiBuffer zeroes the buffer");
  abi->freeAbiBuffer(NULL);
}

static AbiText cText(const char* s) {
  AbiText t;
  t.bytes = (const uint8_t*)s;
  t.length = strlen(s);
  return t;
}

/* The host tool's callbacks: never called here, since no Session runs. */
static uint32_t echoInvoke(void* user_data, const HostCallHeaderV1* header, const uint8_t* input,
                           uint64_t input_length, HostReplyV1* reply) {
  (void)user_data;
  (void)header;
  reply->bytes = input;
  reply->length = input_length;
  return 0;
}

static void echoRelease(void* user_data, HostReplyV1* reply) {
  (void)user_data;
  (void)reply;
}

/* A Runtime with three built-in tools and one host tool, made and given back; every out_error is
 * given back with freeAbiBuffer whatever it holds. */
static void checkRuntime(const DuvadAvazAbi* abi) {
  AbiText builtins[3];
  HostToolV1 tool;
  RuntimeConfigV1 config;
  Runtime* runtime = NULL;
  AbiBuffer error = {NULL, 0};
  AbiStatus status;

  builtins[0] = cText("Read");
  builtins[1] = cText("Write");
  builtins[2] = cText("Bash");
  memset(&tool, 0, sizeof tool);
  tool.struct_size = HOST_TOOL_V1_SIZE;
  tool.name = cText("echo_tool");
  tool.description = cText("Answers with its input.");
  tool.input_schema = cText("{\"type\":\"object\"}");
  tool.invoke = echoInvoke;
  tool.release = echoRelease;
  memset(&config, 0, sizeof config);
  config.struct_size = RUNTIME_CONFIG_V1_SIZE;
  config.builtin_tools = builtins;
  config.builtin_tool_count = 3;
  config.host_tools = &tool;
  config.host_tool_count = 1;

  status = abi->runtime->createRuntime(NULL, NULL, &runtime, &error);
  check(status == 1 && textIs(&error, "runtime config is required"), "a null config is refused with its text");
  abi->freeAbiBuffer(&error);
  check(abi->runtime->createRuntime(NULL, NULL, &runtime, NULL) == 1, "the same status without out_error");

  status = abi->runtime->createRuntime(&config, NULL, &runtime, &error);
  if (status != 0) fprintf(stderr, "abi_check: createRuntime: %u %.*s\n", (unsigned)status, (int)error.length,
                           error.bytes != NULL ? (const char*)error.bytes : "");
  check(status == 0, "createRuntime with Read, Write, Bash and one host tool succeeds");
  check(runtime != NULL, "createRuntime gives a Runtime");
  check(error.length == 0, "a success leaves out_error empty");
  abi->freeAbiBuffer(&error);
  if (runtime == NULL) return;

  status = abi->runtime->destroyRuntime(runtime, &error);
  check(status == 0, "destroyRuntime succeeds");
  check(error.length == 0, "its out_error stays empty");
  abi->freeAbiBuffer(&error);

  status = abi->runtime->destroyRuntime(NULL, &error);
  check(status == 1 && textIs(&error, "runtime is required"), "destroyRuntime without a Runtime is refused");
  abi->freeAbiBuffer(&error);
}

int main(void) {
  const DuvadAvazAbi* abi = checkTable();
  if (abi != NULL && failures == 0) {
    checkRestoreWithoutRuntime(abi);
    checkRuntime(abi);
  }
  if (failures == 0) printf("abi_check: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
