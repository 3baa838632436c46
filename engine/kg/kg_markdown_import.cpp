/*
 * Mirrors markdown files written under the working directory into the knowledge graph. The write
 * hook filters the path, derives a source key from its canonical form and hands the content on,
 * with blank content standing for deletion. The import then goes through the daemon or the command
 * line, whichever the transport uses; both return the tool's output text, from which the document
 * id is parsed before the document is attached. Failures do not reach the file writer: they are
 * logged and counted on the transport. Command-line imports share a process-wide table of
 * temp-name locks, and daemon imports share the client's request lock.
 */
#include "engine/kg/kg_markdown_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "engine/kg/kg_daemon_client.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/write_tool.h"

namespace engine::tools {
namespace {

constexpr std::string_view kModule = "kg";
constexpr std::size_t kOutputStartBytes = 200;

constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts both separators; a path without one is already a file name and is returned whole.
std::string_view fileNameOf(std::string_view path) noexcept {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// realpath needs a terminated string, hence the copy, and allocates its result with malloc, hence
// the free deleter. A path that does not exist gives nullopt.
std::optional<std::string> realPath(std::string_view path) {
  const std::string text(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// One lock per temp file name, held for one command-line import: two writes of the same file
// (one source key, one store) would otherwise write, read and delete the same temp file at once.
class TempNameLocks {
  struct Entry {
    std::mutex lock;
    std::size_t users = 0;
  };

 public:
  // Owns one user's share of an entry: the constructor waits for the name, the destructor gives it
  // up. It cannot be copied, since a second destructor would unlock and count down twice.
  class Held {
   public:
    Held(TempNameLocks& owner, std::map<std::string, Entry>::iterator at)
        : owner_(owner), at_(at) {
      at_->second.lock.lock();
    }
    ~Held() {
      // Unlocking comes first because erasing the entry destroys its mutex, which must not be
      // locked then. If A holds a name and B waits, users is 2: A leaves and the entry stays for
      // B, then B leaves and it is erased.
      at_->second.lock.unlock();
      std::lock_guard guard(owner_.registry_);
      if (--at_->second.users == 0) owner_.entries_.erase(at_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    TempNameLocks& owner_;
    std::map<std::string, Entry>::iterator at_;
  };

  // Waits while another import holds the name.
  std::unique_ptr<Held> acquire(const std::string& name) {
    std::map<std::string, Entry>::iterator at;
    {
      // The user is counted under the registry lock before waiting on the entry, so a leaving
      // holder cannot erase the entry in between. The registry lock is released before that wait,
      // so other names are not held up.
      std::lock_guard guard(registry_);
      at = entries_.try_emplace(name).first;
      ++at->second.users;
    }
    return std::make_unique<Held>(*this, at);
  }

 private:
  std::mutex registry_;
  std::map<std::string, Entry> entries_;  // nodes never move, so an iterator stays valid
};

// One table for the whole process, because transports that share a store would also share temp
// file names.
TempNameLocks& tempNameLocks() {
  static TempNameLocks locks;
  return locks;
}

// Writes the whole content into a temp file that only this call may have made: opened without
// following a link and without blocking (a FIFO planted there fails at once), then refused
// unless it is a regular file with one link (a hard link would carry the bytes elsewhere), and
// only then truncated. False when the file cannot be used; nothing was written through it.
bool writeTempFile(const std::string& path, std::string_view content, bool& opened) {
  // Tells the caller whether the file passed the checks, which decides whether the caller may
  // delete it after a failed write.
  opened = false;
  // There is no O_EXCL, so a temp file left by an earlier run can be reused. Mode 0600 keeps a new
  // file private to its owner, and O_CLOEXEC keeps the descriptor out of child programs.
  support::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  opened = true;
  // Truncating here, not with O_TRUNC at open, means that a refused file keeps its content.
  if (::ftruncate(fd.get(), 0) != 0) return false;
  while (!content.empty()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
    // remaining 6. An interrupted call is repeated, while a result of 0 counts as failure so that
    // the loop cannot spin.
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Passes the document to the tool through a temp file next to the store and returns what the tool
// printed. A store owned by the daemon, or a missing store path, is refused as Degraded before any
// file is touched.
std::expected<std::string, Error> importOverCommandLine(KgTransport& transport,
                                                        std::string_view content,
                                                        std::uint64_t sourceKey,
                                                        std::optional<std::string_view> label) {
  if (transport.storeDaemonOwned || !transport.storePath) return std::unexpected(Error::Degraded);
  // The key is written in hex, so key 0xab gives a name ending in ".mdimport.ab.tmp". Equal keys
  // give equal names, which is why the lock is needed.
  const std::string temp = *transport.storePath + ".mdimport." + fmt::format("{:x}", sourceKey) + ".tmp";
  // Must live until the function returns, so that the lock covers writing, running the tool and
  // deleting the file.
  const auto held = tempNameLocks().acquire(temp);
  bool opened = false;
  const bool written = writeTempFile(temp, content, opened);
  // A file that failed the checks is left alone, because it may belong to someone else; only a
  // half-written one of our own is removed.
  if (opened && !written) (void)::unlink(temp.c_str());
  if (!written) {
    support::setKgLastError(transport.errorState, "写 md 临时文件失败");
    return std::unexpected(Error::Data);
  }
  std::vector<std::string> line = {"import-md-doc", *transport.storePath, temp};
  if (label) {
    line.emplace_back("--source-label");
    line.emplace_back(*label);
  }
  // The tool reads the temp file during this call, so the file is deleted only afterwards, whether
  // or not the command succeeded.
  auto ran = runKgCommand(transport, line, false);
  (void)::unlink(temp.c_str());
  if (!ran) return std::unexpected(ran.error());
  return std::move(ran->standardOutput);
}

// Builds the JSON by hand, escaping the id, text and label. The key is sent as a string of 16 hex
// digits, 0xab as "00000000000000ab", because many JSON readers lose precision on large 64-bit
// numbers. A missing label is written as null.
std::string importRequestBody(const KgDaemonClient& client, std::string_view requestId,
                              std::string_view content, std::uint64_t sourceKey,
                              std::optional<std::string_view> label) {
  std::string body = "{\"protocolVersion\":2,\"requestId\":";
  support::appendJsonString(body, requestId);
  body += ",\"markdown\":";
  support::appendJsonString(body, content);
  body += fmt::format(",\"sourceKey\":\"{:016x}\",\"sourceLabel\":", sourceKey);
  if (label) {
    support::appendJsonString(body, *label);
  } else {
    body += "null";
  }
  body += fmt::format(",\"timeoutMs\":{}}}", client.timeLimitMs);
  return body;
}

std::expected<std::string, Error> importOverDaemon(KgTransport& transport,
                                                   std::string_view content,
                                                   std::uint64_t sourceKey,
                                                   std::optional<std::string_view> label) {
  if (!transport.daemonClient) return std::unexpected(Error::Degraded);
  KgDaemonClient& client = *transport.daemonClient;
  // Starts out as the ambiguous error, so when the exchange is skipped below, the result takes the
  // same error path as a failed exchange.
  std::expected<KgDaemonReply, Error> reply = std::unexpected(Error::AmbiguousCommit);
  {
    // Held across both the check and the exchange, so imports on this client go one at a time. The
    // ambiguity lock is needed only for the read and is not kept while the daemon works.
    std::lock_guard guard(client.requestLock);
    bool ambiguous = false;
    {
      std::lock_guard ambiguity(client.shared->ambiguityLock);
      ambiguous = !client.shared->ambiguousRequestId.empty();
    }
    // While an earlier request id is still marked ambiguous, no new import is sent.
    if (!ambiguous) {
      auto requestId = makeRandomId("quarniks-md");
      if (!requestId) return std::unexpected(requestId.error());
      const std::string body = importRequestBody(client, *requestId, content, sourceKey, label);
      reply = kgDaemonExchange(client, client.importUrl, body, *requestId, true);
    }
  }
  if (!reply) return std::unexpected(mapKgDaemonError(transport, reply.error()));
  // The exchange can succeed while the tool itself failed; its error text is then kept as the
  // transport's last error.
  if (reply->exitCode != 0) {
    setKgLastErrorTrimmed(transport, reply->standardError);
    return std::unexpected(Error::Data);
  }
  return std::move(reply->standardOutput);
}

// Deletions and imports differ only in wording: both count as imported on success, and both go to
// recordAutoMemFailure otherwise.
void logOutcome(KgTransport& transport, bool deletion, std::string_view fileName,
                const std::expected<std::uint64_t, Error>& done) {
  if (done) {
    if (deletion) {
      support::logCallSite(kModule, support::LogLevel::Info, "AutoMem markdown 图删除(空 upsert): {}",
                           fileName);
    } else {
      support::logCallSite(kModule, support::LogLevel::Info,
                           "AutoMem markdown 入图(upsert): {} → document {}", fileName, *done);
    }
    // Relaxed order is enough, since the counter does not publish any other data.
    transport.autoMem.imported.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::string_view name = errorName(done.error());
  if (deletion) {
    support::logCallSite(kModule, support::LogLevel::Warn, "AutoMem markdown 图删除失败({}): {}",
                         name, fileName);
  } else {
    support::logCallSite(kModule, support::LogLevel::Warn, "AutoMem markdown 入图失败({}): {}", name,
                         fileName);
  }
  recordAutoMemFailure(transport, name, fileName);
}

}  // namespace

// Links are resolved on both sides before comparing, so a link inside the root that points outside
// it is refused. A path that cannot be resolved, or a lack of memory, also gives nullopt.
std::optional<std::string> canonicalPathWithinRoot(std::string_view root, std::string_view path) {
  try {
    const auto canonicalRoot = realPath(root);
    if (!canonicalRoot) return std::nullopt;
    auto canonical = realPath(path);
    if (!canonical || !canonical->starts_with(*canonicalRoot)) return std::nullopt;
    // A shared prefix is not enough: with root /w/app, the path /w/app2/x.md matches the first 6
    // characters, but the next one is '2', not '/'. A root that ends in a slash, such as "/",
    // needs no further separator.
    const bool within = canonical->size() == canonicalRoot->size() || canonicalRoot->ends_with('/') ||
                        (*canonical)[canonicalRoot->size()] == '/';
    if (!within) return std::nullopt;
    return canonical;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Depends on the canonical path and the seed alone, so a file keeps its key across writes and
// runs; another seed would give files new keys.
std::uint64_t markdownSourceKey(std::string_view canonicalPath) noexcept {
  return platform::hash::wyhash(canonicalPath, kMarkdownSourceKeySeed);
}

// Reads the digits after the first marker: "document=42 done" gives 42. A missing marker or no
// digit after it gives nullopt, and parseKgNodeId has the last word on the number.
std::optional<std::uint64_t> parseImportedDocumentId(std::string_view output) noexcept {
  constexpr std::string_view kMarker = "document=";
  const std::size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = output.substr(at + kMarker.size());
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return parseKgNodeId(digits.substr(0, n));
}

// Runs in a fixed order: readiness check, import, id parsing, then attachment, which needs the id.
// Text is returned by either transport, so the parsing is shared.
std::expected<std::uint64_t, Error> importMarkdownDocument(
    KgTransport& transport, std::string_view content, std::uint64_t sourceKey, bool attach,
    std::optional<std::string_view> sourceLabel) {
  try {
    if (!transport.storeReady.load()) return std::unexpected(Error::Degraded);
    auto output = transport.kind == KgTransportKind::daemon
                      ? importOverDaemon(transport, content, sourceKey, sourceLabel)
                      : importOverCommandLine(transport, content, sourceKey, sourceLabel);
    if (!output) return std::unexpected(output.error());
    const auto id = parseImportedDocumentId(*output);
    if (!id) {
      // Quotes at most 200 bytes of the trimmed output, so a long reply cannot flood the error
      // text.
      support::setKgLastError(transport.errorState,
                              "import-md-doc 输出无 document id: " +
                                  std::string(trimBlanks(*output).substr(0, kOutputStartBytes)));
      return std::unexpected(Error::Data);
    }
    if (attach) {
      // The document is already stored when attaching fails, and it is not rolled back. The
      // message therefore names its id and the command to forget it. The governing error is read
      // while the text is built, before this call replaces it.
      if (auto governed = kgGovernNode(transport, *id, "document", false); !governed) {
        const std::string n = std::to_string(*id);
        support::setKgLastError(transport.errorState,
                                "document " + n + " 已导入但挂接项目失败(" +
                                    std::string(errorName(governed.error())) + ": " +
                                    transport.lastError() + ")。可 /kg forget " + n);
        return std::unexpected(Error::Data);
      }
    }
    return *id;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void recordAutoMemFailure(KgTransport& transport, std::string_view errorName,
                          std::string_view fileName) noexcept {
  // Counted before the text is built, so a failure is still counted when memory runs out; only its
  // description is lost then.
  transport.autoMem.failed.fetch_add(1, std::memory_order_relaxed);
  try {
    std::string text = std::string(errorName) + ": " + std::string(fileName);
    // The swap keeps the locked section free of allocation, and the old text is freed after the
    // guard has released the lock.
    std::lock_guard guard(transport.autoMem.lock);
    transport.autoMem.lastFailure.swap(text);
  } catch (const std::bad_alloc&) {
  }
}

// Runs after a file write and reports nothing back to the writer. Without a transport or a working
// directory, or for a name that does not end in lower-case ".md", it does nothing.
void autoMemOnFileWritten(const ToolContext& context, std::string_view path,
                          std::string_view content) noexcept {
  KgTransport* transport = context.kgTransport;
  if (transport == nullptr || context.workingDirectory.empty() || path.size() <= 2 ||
      !path.ends_with(".md")) {
    return;
  }
  const std::string_view fileName = fileNameOf(path);
  // Matched by file name alone, so such a file is skipped in whatever directory it lies.
  if (fileName == "MEMORY.md") return;
  try {
    const auto canonical = canonicalPathWithinRoot(context.workingDirectory, path);
    // A file outside the working directory is passed over silently, neither logged nor counted as
    // a failure.
    if (!canonical) return;
    const std::uint64_t key = markdownSourceKey(*canonical);
    // Content made only of blanks, such as "\n \t", trims to nothing and is sent as an empty
    // import under the same key, without a label and without attaching.
    const bool deletion = trimBlanks(content).empty();
    const auto done = deletion ? importMarkdownDocument(*transport, {}, key, false, std::nullopt)
                               : importMarkdownDocument(*transport, content, key, true, fileName);
    logOutcome(*transport, deletion, fileName, done);
  } catch (const std::bad_alloc&) {
    // The deletion flag is out of scope here, so the failure is worded as an import.
    logOutcome(*transport, false, fileName, std::unexpected(Error::OutOfMemory));
  }
}

// Until this has run, the write hook does not lead here and written files are not mirrored.
void installKgMarkdownImport() noexcept { installFileWrittenHook(&autoMemOnFileWritten); }

}  // namespace engine::tools
