/*
 * Keeps learned prompt-token caps in a fixed array and mirrors them to a JSON file when a path is
 * configured. Readers and the acceptance step take the store's lock, load the table once, look up
 * the key and, after a change, write the whole document again. Loading sets the path even if
 * reading fails, so a later save can create the file. The table functions themselves take no lock
 * and return pointers into the array, which the next insert or removal can shift to another entry.
 */
#include "engine/context/context_caps.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::context {
namespace {

using support::LogLevel;
using support::logCallSite;

constexpr std::string_view kCapsModule = "context_caps";
constexpr std::size_t kReadChunkBytes = 4096;

// Folds just the letters A to Z by adding 32, independent of the locale. Bytes above 127 must
// match exactly, and a difference in length ends the comparison at once, so a prefix never
// matches.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Reads the whole file in 4 KiB chunks, refusing more than kMaxContextCapsFileBytes.
std::expected<std::string, Error> readCapsFile(const std::string& path) {
  support::UniqueFd fd(support::openPosix(path.c_str(), support::OpenFlags{}));
  // Any failure to open, a missing file or a refused permission alike, is reported as
  // FileNotFound.
  if (!fd.valid()) return std::unexpected(Error::FileNotFound);
  std::string bytes;
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same chunk is asked for again.
      if (errno == EINTR) continue;
      return std::unexpected(Error::ReadFailed);
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // Checked before the append, so the buffer never grows past the limit. A file of exactly
    // 262,144 bytes passes, because the read after it returns 0 and ends the loop.
    if (bytes.size() + got > kMaxContextCapsFileBytes) return std::unexpected(Error::TooLarge);
    bytes.append(chunk, got);
  }
  return bytes;
}

// Fills the table from the document's "entries"; elements that do not hold a whole entry are
// skipped.
std::expected<void, Error> readCapsDocument(ContextCapTable& table, std::string_view bytes) {
  auto doc = platform::json::parse(bytes);
  // The failures in this function all come before the first insert, so a document that is refused
  // leaves the table empty rather than half filled.
  if (!doc || !doc->isObject()) return std::unexpected(Error::Malformed);
  const platform::json::Value* schema = doc->find("schema");
  if (schema == nullptr) return std::unexpected(Error::Malformed);
  const auto schemaText = schema->asString();
  // A schema that is present but not a string counts as a mismatch, while an absent one is
  // Malformed.
  if (!schemaText || *schemaText != kContextCapsSchema) {
    return std::unexpected(Error::SchemaMismatch);
  }
  const platform::json::Value* entries = doc->find("entries");
  // A document without entries is a valid empty table.
  if (entries == nullptr) return {};
  const auto* list = entries->asArray();
  if (list == nullptr) return std::unexpected(Error::Malformed);
  for (const platform::json::Value& element : *list) {
    if (!element.isObject()) continue;
    const platform::json::Value* endpoint = element.find("endpoint");
    const platform::json::Value* model = element.find("model");
    const platform::json::Value* cap = element.find("input_cap");
    const platform::json::Value* source = element.find("source");
    // These four fields are required; learned_at_ms is optional and handled below.
    if (endpoint == nullptr || model == nullptr || cap == nullptr || source == nullptr) continue;
    const auto endpointText = endpoint->asString();
    const auto modelText = model->asString();
    const auto capValue = cap->asUint64();
    const auto sourceText = source->asString();
    // An empty endpoint is a key of its own (families without an endpoint operation learn
    // under it and the save writes it), so it loads like any other.
    if (!endpointText || !modelText || modelText->empty()) continue;
    // A cap of 0 would shrink the effective window to nothing, so the element is dropped instead
    // of stored.
    if (!capValue || *capValue == 0 || !sourceText) continue;
    const auto parsedSource = parseContextCapSource(*sourceText);
    if (!parsedSource) continue;
    std::int64_t learnedAt = 0;
    if (const platform::json::Value* at = element.find("learned_at_ms"); at != nullptr) {
      // A missing or non-integer time becomes 0, which makes the entry the first to be evicted
      // among entries with positive times.
      learnedAt = at->asInt64().value_or(0);
    }
    // The insert applies the key length limits and, past 32 elements, evicts as it does at run
    // time. It does not look for duplicates: two elements with one key both take a slot, and
    // lookups return the earlier.
    ContextCapEntry* entry = insertContextCap(table, *endpointText, *modelText);
    if (entry == nullptr) continue;
    entry->inputCap = *capValue;
    entry->source = *parsedSource;
    entry->learnedAtMs = learnedAt;
  }
  return {};
}

// The directory part of the path: the text up to its last "/".
std::string_view parentOf(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash);
}

// Writes a temp sibling, syncs it and moves it over the real path, so a reader sees either the old
// document or the new one. Each failure after the temp file is opened removes it again.
std::expected<void, Error> writeCapsFile(const ContextCapTable& table) {
  const std::string document = contextCapsDocument(table);
  const std::string& path = table.path();
  // The 4 bytes are the ".tmp" suffix: a path of 98,297 bytes still fits, one of 98,298 ends in
  // NoSpaceLeft before anything is touched.
  if (path.size() + 4 > kMaxContextCapsPathBytes) return std::unexpected(Error::NoSpaceLeft);
  const std::string temp = path + ".tmp";
  // Creates one directory level at most. The result is ignored because the directory usually
  // exists already; if it is really missing, the open below fails. A bare file name or a file
  // directly under the root has an empty parent and skips this.
  if (const std::string_view dir = parentOf(path); !dir.empty()) {
    const std::string dirZ(dir);
    (void)support::makeDir(dirZ.c_str(), 0700);
  }
  {
    support::OpenFlags flags;
    flags.access = support::OpenAccess::WriteOnly;
    flags.create = true;
    flags.truncate = true;
    support::UniqueFd fd(support::openPosix(temp.c_str(), flags, 0600));
    if (!fd.valid()) return std::unexpected(Error::OpenFailed);
    // A truncated file that existed before keeps its old mode; the document is private.
    (void)::fchmod(fd.get(), 0600);
    std::size_t written = 0;
    // A write may take fewer bytes than offered, so the loop goes on from the offset reached.
    while (written < document.size()) {
      const ssize_t n = ::write(fd.get(), document.data() + written, document.size() - written);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 counts as failure too; otherwise the loop could spin without progress.
      if (n <= 0) {
        (void)::unlink(temp.c_str());
        return std::unexpected(Error::WriteFailed);
      }
      written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename. In the other order a crash could leave the real
    // path naming an incomplete file.
    if (::fsync(fd.get()) != 0) {
      (void)::unlink(temp.c_str());
      return std::unexpected(Error::WriteFailed);
    }
  }
  if (support::atomicReplaceFile(temp.c_str(), path.c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return std::unexpected(Error::RenameFailed);
  }
  return {};
}

}  // namespace

// These words are stored in the file and read back by parseContextCapSource. Changing one here
// alone makes the loader skip the entries saved with it.
std::string_view contextCapSourceWord(ContextCapSource source) noexcept {
  return source == ContextCapSource::ServerMessage ? "server_message" : "observed";
}

std::optional<ContextCapSource> parseContextCapSource(std::string_view text) noexcept {
  if (text == "observed") return ContextCapSource::Observed;
  if (text == "server_message") return ContextCapSource::ServerMessage;
  return std::nullopt;
}

// Built on first use; the language makes that initialization happen once even when several threads
// arrive together.
ContextCapStore& processContextCaps() noexcept {
  static ContextCapStore store;
  return store;
}

void loadContextCaps(ContextCapTable& table) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string variable(kContextCapsFileVariable);
  (void)loadContextCapsFrom(table, std::getenv(variable.c_str()));
}

std::expected<void, Error> loadContextCapsFrom(ContextCapTable& table, const char* variableValue) {
  if (table.loadAttempted_) return {};
  // Set before the work, so a failed load counts as the one attempt. Without the flag, each lookup
  // would read the file again and replace what was learned in memory.
  table.loadAttempted_ = true;
  table.path_.clear();
  table.pathSet_ = false;
  table.count_ = 0;
  if (variableValue == nullptr) return {};
  const std::string_view value(variableValue);
  // An unset, empty or overlong value leaves the path unset; the table then works in memory and
  // saveContextCaps returns success without writing.
  if (value.empty() || value.size() > kMaxContextCapsPathBytes) return {};
  table.path_.assign(value);
  // Set before reading, so that a file that does not exist yet is created by the first save.
  table.pathSet_ = true;

  auto bytes = readCapsFile(table.path_);
  std::expected<void, Error> result;
  if (!bytes) {
    result = std::unexpected(bytes.error());
  } else {
    result = readCapsDocument(table, *bytes);
  }
  if (!result) {
    logCallSite(kCapsModule, LogLevel::Debug, "load {} failed: {} (starting empty)", table.path_,
                errorName(result.error()));
  }
  return result;
}

ContextCapEntry* lookupContextCap(ContextCapTable& table, std::string_view endpoint,
                                  std::string_view model) noexcept {
  for (ContextCapEntry& entry : table.entries()) {
    if (entry.endpoint == endpoint && asciiEqualIgnoringCase(entry.model, model)) return &entry;
  }
  return nullptr;
}

// Both texts must lie outside the table: an eviction moves and clears entries before the key is
// copied. The length checks come first, so a refused key evicts nothing.
ContextCapEntry* insertContextCap(ContextCapTable& table, std::string_view endpoint,
                                  std::string_view model) {
  if (endpoint.size() > kMaxContextCapEndpointBytes) return nullptr;
  if (model.empty() || model.size() > kMaxContextCapModelBytes) return nullptr;
  if (table.count_ == kMaxContextCapEntries) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < table.count_; ++i) {
      // The strict comparison keeps the earliest of equal times. With times 50, 10, 10 the second
      // entry goes.
      if (table.entries_[i].learnedAtMs < table.entries_[oldest].learnedAtMs) oldest = i;
    }
    // Brings the count from 32 to 31, so the new entry lands in the last slot.
    removeContextCap(table, &table.entries_[oldest]);
  }
  ContextCapEntry& entry = table.entries_[table.count_++];
  // Resets the slot to its defaults. The cap is 0 until the caller fills it, which must happen
  // under the same lock, before another thread can look it up.
  entry = ContextCapEntry{};
  entry.endpoint.assign(endpoint);
  entry.model.assign(model);
  return &entry;
}

void removeContextCap(ContextCapTable& table, const ContextCapEntry* entry) {
  // The bound is the live count, not the array's capacity, so a pointer to a vacated slot is
  // ignored.
  if (entry < table.entries_.data() || entry >= table.entries_.data() + table.count_) return;
  const auto at = static_cast<std::size_t>(entry - table.entries_.data());
  // Shifts the later entries down by one, which keeps insertion order. Removing index 3 of 32
  // moves 4 to 31 into 3 to 30 and clears slot 31.
  std::move(table.entries_.begin() + static_cast<std::ptrdiff_t>(at) + 1,
            table.entries_.begin() + static_cast<std::ptrdiff_t>(table.count_),
            table.entries_.begin() + static_cast<std::ptrdiff_t>(at));
  --table.count_;
  table.entries_[table.count_] = ContextCapEntry{};
}

std::string contextCapsDocument(const ContextCapTable& table) {
  std::string out = "{\"schema\":";
  support::writeJsonString(out, kContextCapsSchema);
  out += ",\"entries\":[";
  bool first = true;
  for (const ContextCapEntry& entry : table.entries()) {
    if (!first) out += ',';
    first = false;
    out += "{\"endpoint\":";
    support::writeJsonString(out, entry.endpoint);
    out += ",\"model\":";
    support::writeJsonString(out, entry.model);
    // The key names here must match those readCapsDocument looks up. The source goes in unescaped
    // because it is one of two fixed words without special characters.
    out += fmt::format(",\"input_cap\":{},\"source\":\"{}\",\"learned_at_ms\":{}}}", entry.inputCap,
                       contextCapSourceWord(entry.source), entry.learnedAtMs);
  }
  out += "]}\n";
  return out;
}

std::expected<void, Error> saveContextCaps(const ContextCapTable& table) {
  if (!table.pathSet()) return {};
  auto written = writeCapsFile(table);
  if (!written) {
    logCallSite(kCapsModule, LogLevel::Debug, "save {} failed: {}", table.path(),
                errorName(written.error()));
  }
  return written;
}

// Wall time rather than a monotonic clock, since the values are compared with ones saved by
// earlier processes. If the clock fails the result is 0, which ranks as very old for eviction.
// Fractions are cut: 5 s and 250,999,999 ns give 5,250.
std::int64_t contextCapNowMs() noexcept {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string_view providerEndpoint(const providers::ProviderRecord& provider) {
  // A family without this operation yields the empty endpoint, which is a valid key.
  if (provider.endpoint == nullptr) return {};
  return provider.endpoint(provider.client);
}

void noteAcceptedPromptTokens(const providers::ProviderRecord& provider, std::string_view model,
                              std::uint64_t accepted, ContextCapStore& store) {
  // Zero accepted tokens cannot exceed a cap, so this returns before taking the lock.
  if (accepted == 0) return;
  // Copies: the provider's texts may change when another thread switches its model.
  const std::string endpoint(providerEndpoint(provider));
  std::string modelName(model);
  if (modelName.empty() && provider.modelName != nullptr) {
    modelName.assign(provider.modelName(provider.client));
  }
  // These carry the outcome out of the locked block, so the messages below are logged after the
  // lock is released.
  bool raised = false;
  bool dropped = false;
  {
    std::lock_guard guard(store.lock);
    loadContextCaps(store.table);
    ContextCapEntry* entry = lookupContextCap(store.table, endpoint, modelName);
    // An equal count proves nothing against the cap. An unknown key is not inserted either,
    // because acceptance shows no upper limit. Neither case causes a save.
    if (entry == nullptr || entry->inputCap >= accepted) return;
    if (entry->source == ContextCapSource::Observed) {
      // The refused size was a measurement, so the larger accepted size replaces it: a cap of
      // 90,000 with 95,000 accepted becomes 95,000.
      entry->inputCap = accepted;
      entry->learnedAtMs = contextCapNowMs();
      raised = true;
    } else {
      // The server's stated number has been disproved and no better one is known, so the key goes
      // back to having no cap. The entry pointer must not be used after this call.
      removeContextCap(store.table, entry);
      dropped = true;
    }
    (void)saveContextCaps(store.table);
  }
  if (raised) {
    logCallSite("agent", LogLevel::Debug, "learned context cap raised to {} accepted prompt tokens",
                accepted);
  }
  if (dropped) {
    logCallSite("agent", LogLevel::Warn,
                "learned context cap invalidated: server accepted {} prompt tokens above its "
                "stated limit",
                accepted);
  }
}

std::optional<std::uint64_t> learnedInputCap(std::string_view endpoint, std::string_view model,
                                             ContextCapStore& store) {
  std::lock_guard guard(store.lock);
  loadContextCaps(store.table);
  const ContextCapEntry* entry = lookupContextCap(store.table, endpoint, model);
  if (entry == nullptr) return std::nullopt;
  // The value is copied while the lock is held; a pointer to the entry could not be used after it
  // is released.
  return entry->inputCap;
}

}  // namespace engine::context
