/*
 * Records a tool the user has allowed for good in the permissions.allow list of a JSON settings
 * file. persistStandingAllow is the outermost step: it needs a home folder, calls persistAllowRule
 * and prints a notice once the file is written. Below that, persist picks the path, reads the old
 * content, builds the complete new text in memory and only then replaces the file. A read or parse
 * failure returns before the replacement, so the user's existing settings stay as they were.
 */
#include "engine/tools/permissions/allow_persist.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/replace_file.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

using platform::json::Kind;
using platform::json::Value;
namespace support = engine::support;

// Both paths start with a slash, which persist cuts off before joining them to a folder.
constexpr std::string_view kProjectSettings = "/.zoziri/settings.local.json";
constexpr std::string_view kUserSettings = "/.zoziri/settings.json";
constexpr std::size_t kReadChunk = 4096;

// The file's bytes; none when nothing is there. A file that exists but cannot be read is an
// error, so that its content is never replaced by a fresh document.
std::expected<std::optional<std::string>, Error> readSettings(const std::string& path,
                                                              std::size_t limit) {
  support::UniqueFd fd(support::openPosix(path.c_str(), support::OpenFlags{}));
  if (!fd.valid()) {
    // errno is copied at once, since the logging calls below may change it.
    const int err = errno;
    // ENOTDIR means that part of the path is not a folder, so no settings file can exist there
    // either.
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    support::logCallSite("permission", support::LogLevel::Warn,
                         "allow_always persist: cannot open settings errno={}({}) path={}", err,
                         support::errnoName(err), path);
    return std::unexpected(Error::ReadFailed);
  }
  std::string content;
  char chunk[kReadChunk];
  // One byte past the parser's limit is enough to have it refuse the document.
  while (content.size() <= limit) {
    // Whole chunks are read, so content can pass the limit by up to 4096 bytes but no further,
    // however large the file is.
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      support::logCallSite("permission", support::LogLevel::Warn,
                           "allow_always persist: cannot read settings errno={}({}) path={}", err,
                           support::errnoName(err), path);
      return std::unexpected(Error::ReadFailed);
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

// A one-item allow array.
void writeAllowArray(std::string& out, std::string_view toolName) {
  out += '[';
  support::appendJsonString(out, toolName);
  out += ']';
}

// Copies the object member by member in its order and makes sure allow names the tool. With "B",
// {"deny":["X"],"allow":["A"]} becomes {"deny":["X"],"allow":["A","B"]}. The value must be an
// object, since asObject() is dereferenced unchecked.
void writePermissionsObject(std::string& out, const Value& permissions, std::string_view toolName) {
  out += '{';
  bool first = true;
  bool sawAllow = false;
  for (const auto& member : *permissions.asObject()) {
    if (!first) out += ',';
    first = false;
    support::appendJsonString(out, member.key);
    out += ':';
    if (member.key != "allow") {
      writeCompactJsonValue(out, member.value);
      continue;
    }
    sawAllow = true;
    const Value::Array* items = member.value.asArray();
    // An allow value that is not an array cannot be extended, so a one-item array takes its place.
    if (items == nullptr) {
      writeAllowArray(out, toolName);
      continue;
    }
    out += '[';
    bool present = false;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i != 0) out += ',';
      writeCompactJsonValue(out, (*items)[i]);
      // Every item is copied, even after a match. An item without a string value compares as an
      // empty optional, which never equals one that holds a name.
      present = present || (*items)[i].asString() == std::optional<std::string_view>(toolName);
    }
    // A name already in the list is not added again, so allowing a tool twice leaves one entry.
    if (!present) {
      if (!items->empty()) out += ',';
      support::appendJsonString(out, toolName);
    }
    out += ']';
  }
  if (!sawAllow) {
    if (!first) out += ',';
    out += "\"allow\":";
    writeAllowArray(out, toolName);
  }
  out += '}';
}

std::string freshSettings(std::string_view toolName) {
  std::string out = "{\"permissions\":{\"allow\":[";
  support::appendJsonString(out, toolName);
  out += "]}}\n";
  return out;
}

// Rebuilds the document with the tool allowed, in compact form: members keep their order, but the
// spacing between them is lost. Text that does not parse, or whose root is not an object, gives
// MalformedSettings, and nothing is written.
std::expected<std::string, Error> updatedSettings(const std::string& content,
                                                  std::string_view toolName,
                                                  const std::string& path) {
  auto root = platform::json::parse(content);
  if (!root || !root->isObject()) {
    support::logCallSite("permission", support::LogLevel::Warn,
                         "allow_always persist: settings is not a JSON object, left alone: {}", path);
    return std::unexpected(Error::MalformedSettings);
  }
  std::string out;
  out.reserve(content.size() + toolName.size() + 32);
  out += '{';
  bool first = true;
  bool sawPermissions = false;
  for (const auto& member : *root->asObject()) {
    if (!first) out += ',';
    first = false;
    support::appendJsonString(out, member.key);
    out += ':';
    if (member.key != "permissions") {
      writeCompactJsonValue(out, member.value);
      continue;
    }
    sawPermissions = true;
    // A permissions value of another kind is replaced by a new object holding only the allow list.
    if (member.value.isObject()) {
      writePermissionsObject(out, member.value, toolName);
    } else {
      out += "{\"allow\":";
      writeAllowArray(out, toolName);
      out += '}';
    }
  }
  if (!sawPermissions) {
    // The comma depends on earlier members: {"a":1} needs one before "permissions", {} must not
    // have one.
    if (!first) out += ',';
    out += "\"permissions\":{\"allow\":";
    writeAllowArray(out, toolName);
    out += '}';
  }
  out += "}\n";
  return out;
}

// Chooses the project's local settings when there is a project root and the user's settings
// otherwise, then reads, rebuilds and replaces that file. Returns the path written.
std::expected<std::string, Error> persist(std::optional<std::string_view> projectRoot,
                                          std::string_view home, std::string_view toolName) {
  std::string path;
  if (projectRoot) {
    path = support::joinPathZ(*projectRoot, kProjectSettings.substr(1));
  } else {
    path = support::joinPathZ(home, kUserSettings.substr(1));
  }
  if (path.size() > kMaxSettingsPathBytes) return std::unexpected(Error::NoTargetPath);

  // One level only: the ".zoziri" folder. It may exist already, and a failure shows up as a
  // failed write below.
  // The file helpers take paths below kMaxPathBytes.
  if (path.size() >= support::kMaxPathBytes) return std::unexpected(Error::PathTooLong);
  // Both settings paths contain a slash, so rfind always finds one:
  // "/p/.zoziri/settings.local.json" gives "/p/.zoziri".
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty()) (void)support::makeDir(folder.c_str());

  // Reading is bounded by the parser's own limit, so an oversized file reaches the parser too long
  // and is refused instead of being cut short and written back.
  const std::size_t limit = platform::json::Limits{}.maxBytes;
  auto content = readSettings(path, limit);
  if (!content) return std::unexpected(content.error());

  std::string text;
  // A missing file and one of zero bytes both start a new document. A file of blanks only goes to
  // the parser, which finds no object in it.
  if (!*content || (*content)->empty()) {
    text = freshSettings(toolName);
  } else {
    auto updated = updatedSettings(**content, toolName, path);
    if (!updated) return std::unexpected(updated.error());
    text = std::move(*updated);
  }

  support::ReplaceOptions options;
  options.createMode = 0644;
  auto written = support::replaceUserFile(path, text, options);
  if (!written) return std::unexpected(written.error());
  return path;
}

}  // namespace

// Appends the value without any spacing, calling itself for array items and object members, so the
// stack grows with the nesting. Each case dereferences only the accessor that belongs to the kind
// just tested.
void writeCompactJsonValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += *value.asBool() ? "true" : "false";
      return;
    case Kind::Number: {
      // The number's stored text is copied without converting it, so no digits are lost here.
      const std::string_view text = value.asNumber()->text();
      // A number without JSON text (built from a non-finite double) has no other form.
      out += text.empty() ? std::string_view("null") : text;
      return;
    }
    case Kind::String:
      support::appendJsonString(out, *value.asString());
      return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : *value.asArray()) {
        if (!first) out += ',';
        first = false;
        writeCompactJsonValue(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& member : *value.asObject()) {
        if (!first) out += ',';
        first = false;
        support::appendJsonString(out, member.key);
        out += ':';
        writeCompactJsonValue(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

// Turns only a failed allocation into an error; other exceptions pass through to
// persistStandingAllow, which catches them all.
std::expected<std::string, Error> persistAllowRule(std::optional<std::string_view> projectRoot,
                                                   std::string_view home,
                                                   std::string_view toolName) {
  try {
    return persist(projectRoot, home, toolName);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void logPersistSkipped() noexcept {
  support::logCallSite("permission", support::LogLevel::Warn,
                       "allow_always persist skipped: match_ctx.home empty (only session-scoped)");
}

std::string persistedNoticeText(std::string_view path) {
  // The escape sequences switch the terminal to dim text and back to normal, so the reset must
  // follow the path.
  std::string text = "\x1b[2m(persisted to ";
  text += path;
  text += ")\x1b[0m\n";
  return text;
}

void printPersistedNotice(std::string_view path) noexcept {
  try {
    const std::string text = persistedNoticeText(path);
    // The lock is held for the whole loop, so a notice written in several pieces stays together
    // for everyone who takes the same lock.
    std::lock_guard lock(support::stderrLock());
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      // An interrupted write is retried and a partial one continues with the rest. Any other
      // error, or a write of 0 bytes, gives the notice up, so the loop cannot spin.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
    // A notice that cannot be written changes nothing.
  }
}

// Returns the path of the updated file, or none when nothing was persisted; no failure gets out as
// an exception.
std::optional<std::string> persistStandingAllow(const MatchContext& matchContext,
                                                std::string_view toolName) noexcept {
  // An empty home stops the step even when a project root is set.
  if (matchContext.home.empty()) {
    logPersistSkipped();
    return std::nullopt;
  }
  try {
    std::optional<std::string_view> projectRoot;
    // An empty root becomes no root at all, which makes persist choose the settings under home.
    if (!matchContext.projectRoot.empty()) projectRoot = matchContext.projectRoot;
    auto path = persistAllowRule(projectRoot, matchContext.home, toolName);
    // The error code is dropped here, so the caller learns only that nothing was persisted, and no
    // notice is printed.
    if (!path) return std::nullopt;
    printPersistedNotice(*path);
    return std::move(*path);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace engine::tools
