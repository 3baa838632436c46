/*
 * Turns misspelt tool names into known ones and tests a call's raw argument text before the tool
 * runs. A name is folded by toolNameKey, loses its suffixes in strippedToolNameKey and is then
 * compared by normalizeToolName with the visible tools. Arguments go through
 * checkArgsBeforeDispatch, which looks for required keys first and tests value kinds only if none
 * is missing. Both checks quote each key into a stack buffer and search the input for it. The
 * tables are constexpr, so calls share no mutable state.
 */
#include "engine/tools/core/tool_args.h"

#include <span>

#include "engine/support/logger.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {
namespace {

// The ranges are spelled out for ASCII, so the locale has no influence and bytes of multi-byte
// UTF-8 characters count as neither upper nor lower case.
bool isUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool isLowerOrDigit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
char toLower(char c) noexcept { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view stripOnce(std::string_view key) noexcept {
  // The longer suffix must be tried first: with "tool" first, "read_tool" would become "read_" and
  // no longer equal "read". This test may leave an empty key ("_tool"), while the next one keeps a
  // bare "tool" whole.
  if (key.size() >= 5 && key.ends_with("_tool")) return key.substr(0, key.size() - 5);
  if (key.size() > 4 && key.ends_with("tool")) return key.substr(0, key.size() - 4);
  return key;
}

struct MissingKeyError {
  std::string_view key;
  Error error;
};

// Keys are compared exactly, hence the camel case in "taskId". A required key without an entry
// here still fails, but with the general MissingRequiredField.
constexpr MissingKeyError kMissingKeyErrors[] = {
    {"file_path", Error::MissingFilePath},
    {"path", Error::MissingPath},
    {"command", Error::MissingCommand},
    {"pattern", Error::MissingPattern},
    {"content", Error::MissingContent},
    {"old_string", Error::MissingOldString},
    {"new_string", Error::MissingNewString},
    {"prompt", Error::MissingPrompt},
    {"prompt_template", Error::MissingPromptTemplate},
    {"subject", Error::MissingSubject},
    {"description", Error::MissingDescription},
    {"taskId", Error::MissingTaskId},
    {"agent_job_id", Error::MissingAgentJobId},
    {"query", Error::MissingQuery},
    {"url", Error::MissingUrl},
    {"items", Error::MissingItems},
    {"artifact_id", Error::MissingArtifactId},
};

// Lists optional keys too: a key that is absent from the input passes the kind check, so an entry
// here does not make it required.
struct TypedKey {
  std::string_view key;
  ValueKind kind;
};

// The span only points at its key array, so that array needs static storage, as the constexpr
// arrays below have.
struct CoreTool {
  std::string_view name;
  std::span<const TypedKey> keys;
};

constexpr TypedKey kReadKeys[] = {
    {"file_path", ValueKind::String}, {"offset", ValueKind::Number}, {"limit", ValueKind::Number}};
constexpr TypedKey kWriteKeys[] = {{"file_path", ValueKind::String},
                                   {"content", ValueKind::String}};
constexpr TypedKey kEditKeys[] = {{"file_path", ValueKind::String},
                                  {"old_string", ValueKind::String},
                                  {"new_string", ValueKind::String},
                                  {"replace_all", ValueKind::Boolean}};
constexpr TypedKey kBashKeys[] = {{"command", ValueKind::String},
                                  {"timeout", ValueKind::Number},
                                  {"run_in_background", ValueKind::Boolean}};
constexpr TypedKey kSearchKeys[] = {{"pattern", ValueKind::String}, {"path", ValueKind::String}};

constexpr CoreTool kCoreTools[] = {
    {"Read", kReadKeys}, {"Write", kWriteKeys}, {"Edit", kEditKeys},
    {"Bash", kBashKeys}, {"Grep", kSearchKeys}, {"Glob", kSearchKeys},
};

// The kind of the value after the first occurrence of the quoted key; Undecided when the key
// is absent, is not followed by a colon, or the text ends.
ValueKind firstValueKind(std::string_view input, std::string_view quotedKey) noexcept {
  // Takes the first occurrence at whatever depth: {"x":{"command":5},"command":"ls"} yields
  // Number, from the nested 5.
  std::size_t pos = input.find(quotedKey);
  if (pos == std::string_view::npos) return ValueKind::Undecided;
  pos += quotedKey.size();
  while (pos < input.size() && (input[pos] == ' ' || input[pos] == '\t')) ++pos;
  // Only blanks and tabs are skipped before the colon, so a line break there gives Undecided;
  // after the colon, line breaks are skipped as well.
  if (pos >= input.size() || input[pos] != ':') return ValueKind::Undecided;
  ++pos;
  while (pos < input.size() && (input[pos] == ' ' || input[pos] == '\t' || input[pos] == '\r' ||
                                input[pos] == '\n')) {
    ++pos;
  }
  if (pos >= input.size()) return ValueKind::Undecided;
  return valueKindOf(input[pos]);
}

}  // namespace

std::optional<ToolNameKey> toolNameKey(std::string_view name) noexcept {
  ToolNameKey key;
  // Refuses the byte once 128 are stored. The caller then gives up instead of cutting the key,
  // because two long names with the same beginning would otherwise compare equal.
  auto put = [&key](char c) noexcept {
    if (key.size == kToolNameKeyCapacity) return false;
    key.bytes[key.size++] = c;
    return true;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    bool ok = true;
    if (c == ' ' || c == '-') {
      ok = put('_');
    } else if (isUpper(c)) {
      // Looks at the previous character of the name, not of the key, where capitals are already
      // lowered. So "task2Run" gives "task2_run", but "ABCDef" gives "abcdef" because no capital
      // follows a lower-case letter or digit.
      if (i > 0 && isLowerOrDigit(name[i - 1]) && key.size > 0 && key.bytes[key.size - 1] != '_') {
        ok = put('_');
      }
      ok = ok && put(toLower(c));
    } else {
      ok = put(c);
    }
    if (!ok) return std::nullopt;
  }
  return key;
}

std::string_view strippedToolNameKey(std::string_view key) noexcept {
  // "xtool_tool" becomes "xtool", then "x". The result is a view into the caller's key and is
  // valid only as long as that key's storage.
  return stripOnce(stripOnce(key));
}

std::optional<std::string> normalizeToolName(const ToolContext& context, std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::optional<ToolNameKey> given = toolNameKey(name);
  if (!given) return std::nullopt;
  // Views the buffer inside `given`, which therefore has to outlive the loop.
  const std::string_view givenStripped = strippedToolNameKey(given->view());
  VisibleToolNames names(context);
  while (std::optional<std::string> candidate = nextVisibleToolName(names)) {
    const std::optional<ToolNameKey> key = toolNameKey(*candidate);
    // A candidate too long for a key is passed over; the walk goes on with the next one.
    if (!key) continue;
    // An exact key gets no precedence over an earlier stripped match: if "read_file" is listed
    // before "ReadFileTool", the name "ReadFileTool" yields "read_file".
    if (key->view() == given->view() || strippedToolNameKey(key->view()) == givenStripped) {
      return candidate;
    }
  }
  return std::nullopt;
}

Error missingArgError(std::string_view key) noexcept {
  for (const MissingKeyError& entry : kMissingKeyErrors) {
    if (entry.key == key) return entry.error;
  }
  return Error::MissingRequiredField;
}

std::optional<std::string_view> quoteKeyForSearch(
    std::string_view key, std::array<char, kQuotedKeyCapacity>& buffer) noexcept {
  // The two quotes leave room for a key of at most 126 bytes.
  if (key.size() + 2 > buffer.size()) return std::nullopt;
  buffer[0] = '"';
  key.copy(buffer.data() + 1, key.size());
  buffer[key.size() + 1] = '"';
  // The view points into the caller's buffer, so the next call with the same buffer overwrites it.
  return std::string_view(buffer.data(), key.size() + 2);
}

// One byte decides, so any text that starts with n counts as Null, and +5 is Undecided.
ValueKind valueKindOf(char firstByte) noexcept {
  switch (firstByte) {
    case '"':
      return ValueKind::String;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ValueKind::Number;
    case 't':
    case 'f':
      return ValueKind::Boolean;
    case 'n':
      return ValueKind::Null;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    default:
      return ValueKind::Undecided;
  }
}

std::expected<void, Error> checkRequiredArgs(std::string_view toolName,
                                             std::string_view input) noexcept {
  const ToolRecord* row = findBuiltinTool(toolName);
  if (row == nullptr) return {};
  std::array<char, kQuotedKeyCapacity> buffer;
  for (std::string_view key : row->required) {
    const std::optional<std::string_view> quoted = quoteKeyForSearch(key, buffer);
    if (!quoted) continue;
    // No colon is demanded: {"old_string":"new_string"} satisfies the key new_string as well.
    if (input.find(*quoted) == std::string_view::npos) {
      return std::unexpected(missingArgError(key));
    }
  }
  return {};
}

std::expected<void, Error> checkCoreToolArgs(std::string_view toolName,
                                             std::string_view input) noexcept {
  for (const CoreTool& tool : kCoreTools) {
    if (tool.name != toolName) continue;
    std::array<char, kQuotedKeyCapacity> buffer;
    for (const TypedKey& typed : tool.keys) {
      const std::optional<std::string_view> quoted = quoteKeyForSearch(typed.key, buffer);
      if (!quoted) continue;
      const ValueKind kind = firstValueKind(input, *quoted);
      // No table entry expects Null, so an explicit null for a known key is rejected, whereas
      // leaving out an optional key passes.
      if (kind != ValueKind::Undecided && kind != typed.kind) {
        return std::unexpected(Error::InvalidFieldType);
      }
    }
    return {};
  }
  return {};
}

std::expected<void, Error> checkArgsBeforeDispatch(std::string_view givenName,
                                                   std::string_view canonicalName,
                                                   std::string_view input,
                                                   std::string_view requestId,
                                                   std::uint64_t durationMs) noexcept {
  std::expected<void, Error> checked = checkRequiredArgs(canonicalName, input);
  // Runs only after a pass, so the missing key is reported first: Write with {"content":5} gives
  // MissingFilePath, not InvalidFieldType.
  if (checked) checked = checkCoreToolArgs(canonicalName, input);
  if (!checked) {
    support::logCallSiteReq("agent", support::LogLevel::Warn, requestId,
                            "tool.exec INVALID-ARGS name={} code={} duration_ms={}", givenName,
                            errorName(checked.error()), durationMs);
  }
  return checked;
}

void logToolNameNormalised(std::string_view givenName, std::string_view canonicalName) noexcept {
  support::logCallSite("tool", support::LogLevel::Warn, "工具名归一化: '{}' → '{}'", givenName,
                       canonicalName);
}

}  // namespace engine::tools
