/*
 * Finds the errors that an edit brought into a file and appends them to a JSON text under
 * construction. Before the edit, recordPreEditDiagnostics shows the old text to the server, waits
 * for its diagnostics and stores their fingerprints in the manager as the file's baseline. After
 * the edit, attachEditDiagnostics does the same with the new text, keeps the errors that the
 * baseline lacks and formats them as an escaped, capped block. The baseline is then replaced, so
 * the next edit is compared with this one. Having no usable server is not an error: nothing is
 * attached.
 */
#include "engine/lsp/edit_diagnostics.h"

#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "engine/lsp/language_servers.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/lsp/lsp_requests.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::lsp {

using FingerprintSet = std::unordered_set<std::string, LspKeyHash, std::equal_to<>>;

// The manager's baseline table, under the manager's lock.
struct DiagnosticsBaselineAccess {
  // Replaces the whole set and never merges, so a diagnostic that has gone away is forgotten and
  // counts as new if it returns.
  static void store(LspManager& manager, std::string_view path, FingerprintSet set) {
    std::lock_guard lock(manager.mutex_);
    const auto it = manager.diagnosticsBaselines_.find(path);
    if (it != manager.diagnosticsBaselines_.end()) {
      it->second = std::move(set);
    } else {
      manager.diagnosticsBaselines_.emplace(std::string(path), std::move(set));
    }
  }

  // The diagnostics whose fingerprint the path's baseline lacks (all without a baseline).
  static std::vector<LspDiagnostic> selectNew(const LspManager& manager, std::string_view path,
                                              std::vector<LspDiagnostic> snapshot) {
    std::lock_guard lock(manager.mutex_);
    const auto it = manager.diagnosticsBaselines_.find(path);
    if (it == manager.diagnosticsBaselines_.end()) return snapshot;
    std::vector<LspDiagnostic> fresh;
    char buffer[kDiagnosticFingerprintBytes];
    for (LspDiagnostic& d : snapshot) {
      // The fingerprint is a view into buffer, valid until the next round, and it has to be taken
      // before d is moved from.
      if (!it->second.contains(diagnosticFingerprint(d, buffer))) fresh.push_back(std::move(d));
    }
    return fresh;
  }

  // Copies the observer under the lock and calls it after the lock is released, so a slow callback
  // does not hold up other users of the manager.
  static void reportWait(const LspManager& manager, const DiagnosticsWaitEvent& event) {
    std::function<void(const DiagnosticsWaitEvent&)> observer;
    {
      std::lock_guard lock(manager.mutex_);
      observer = manager.diagnosticsWaitObserver_;
    }
    if (observer) observer(event);
  }

  // The order is that of the hash set, so callers must not rely on it.
  static std::vector<std::string> copy(const LspManager& manager, std::string_view path) {
    std::lock_guard lock(manager.mutex_);
    const auto it = manager.diagnosticsBaselines_.find(path);
    if (it == manager.diagnosticsBaselines_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
};

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kTruncatedMarker = "\xE2\x80\xA6[truncated]";

// The client the file was just shown to, with the file's absolute path.
struct SyncedFile {
  // A borrowed pointer: nothing here deletes the client.
  LspClient* client = nullptr;
  std::string absolutePath;
};

// Shows the text to the file's server and waits until it has published for that version of the
// document. None when there is no manager, no absolute path, no server row or git workspace, no
// client or no sync.
std::optional<SyncedFile> syncAndWait(LspManager* manager, std::string_view path,
                                      std::string_view text, std::int64_t waitMs) {
  if (manager == nullptr) return std::nullopt;
  auto absolute = toAbsolutePath(path, manager->workspaceDirectory());
  if (!absolute) return std::nullopt;
  const LspWorkspace workspace = resolveLspWorkspace(manager->workspaceDirectory(), *absolute);
  if (workspace.status != LspWorkspaceStatus::Found) return std::nullopt;
  LspClient* client = acquireLspClient(*manager, *workspace.row, workspace.root);
  if (client == nullptr) return std::nullopt;
  // The mark carries the version the wait below is tied to, and whether the text was actually
  // sent.
  const auto mark = syncLspDocument(*client, *absolute, text);
  if (!mark) return std::nullopt;
  // Only the publication for this text ends the wait early (or the reader's end or the
  // manager's stop): one about another file, or about an older version of this one, would leave
  // the snapshot below describing some other text. A text the server already held was published
  // for before, so that wait usually ends at once.
  const DiagnosticsWaitResult waited = client->waitForDocumentDiagnostics(*absolute, *mark, waitMs);
  // Reported whatever the outcome was. A wait that timed out does not stop the caller either,
  // which then works with the diagnostics stored so far.
  DiagnosticsBaselineAccess::reportWait(
      *manager, DiagnosticsWaitEvent{.absolutePath = *absolute, .version = mark->version,
                                     .sent = mark->sent, .result = waited});
  // The path is moved only now, because the wait and the report above still read it.
  return SyncedFile{client, std::move(*absolute)};
}

// Each fingerprint is copied into the set before the buffer is used again. Equal diagnostics
// collapse into one entry, which is enough for a test of membership.
FingerprintSet fingerprintsOf(std::span<const LspDiagnostic> diagnostics) {
  FingerprintSet set;
  char buffer[kDiagnosticFingerprintBytes];
  for (const LspDiagnostic& d : diagnostics) set.emplace(diagnosticFingerprint(d, buffer));
  return set;
}

void logNothingAttached(std::string_view path) {
  support::logCallSite("lsp", support::LogLevel::Debug,
                       "no new diagnostics for {} (server absent, outside workspace, or code clean)",
                       path);
}

// The block for the new errors, and the baseline recorded again; empty when there are none or
// an allocation failed (then nothing is recorded).
std::string newErrorsBlock(LspManager& manager, const SyncedFile& synced) {
  try {
    auto snapshot = snapshotFileDiagnostics(*synced.client, synced.absolutePath);
    if (!snapshot) return {};
    // The comparison must come before the baseline is recorded again below, or every diagnostic
    // would already be known. With a baseline of {A, B} and a snapshot of {A, C}, only C is fresh;
    // the baseline then becomes {A, C}.
    std::vector<LspDiagnostic> fresh =
        DiagnosticsBaselineAccess::selectNew(manager, synced.absolutePath, std::move(*snapshot));
    // Severity 1 is Error in LSP. Warnings and hints are dropped only from the block; the baseline
    // keeps fingerprints of every severity.
    std::erase_if(fresh, [](const LspDiagnostic& d) { return d.severity != 1; });
    std::string block = formatDiagnosticsBlock(synced.absolutePath, fresh);
    recordDiagnosticsBaseline(manager, synced.absolutePath, *synced.client);
    return block;
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
}

}  // namespace

// The cap limits what is read from text, not what is written: an escaped character costs 1
// although "&amp;" takes five bytes, and a multibyte character costs its length. With a cap of 4,
// "a<" uses 2, a two-byte character fills it to 4, and the next character that would be written
// gives the ellipsis instead. That ellipsis comes on top of the cap.
void appendXmlEscapedCapped(std::string& out, std::string_view text, std::size_t cap,
                            bool attribute) {
  std::size_t used = 0;
  const auto fits = [&](std::size_t n) { return n == 1 ? used < cap : used + n <= cap; };
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::string_view piece;
    std::size_t cost = 1;
    std::size_t consumed = 1;
    // Line breaks become spaces, so one message stays on one line of the block.
    if (c == '\t' || c == '\n' || c == '\r') {
      piece = " ";
    } else if (c < 0x20 || c == 0x7F) {
      // Other control characters vanish at no cost, so they cannot trigger the ellipsis.
      ++at;
      continue;
    } else if (c == '&') {
      piece = "&amp;";
    } else if (c == '<') {
      piece = "&lt;";
    } else if (c == '>') {
      piece = "&gt;";
    } else if (c == '"' && attribute) {
      piece = "&quot;";
    } else if (c < 0x80) {
      piece = text.substr(at, 1);
    } else if (const std::size_t n = support::utf8SequenceLength(text, at); n >= 2) {
      piece = text.substr(at, n);
      cost = n;
      consumed = n;
    } else {
      // A byte that starts no valid sequence is replaced alone, and reading resumes at the very
      // next byte. It costs the three bytes of the replacement.
      piece = kReplacement;
      cost = kReplacement.size();
    }
    // Checked before anything is appended, so a character or an entity is never split.
    if (!fits(cost)) {
      out.append(kEllipsis);
      return;
    }
    out.append(piece);
    used += cost;
    at += consumed;
  }
}

// The position is part of the key, so the same message on another line is a different diagnostic.
// The result points into the caller's buffer and lasts only until that is overwritten.
std::string_view diagnosticFingerprint(
    const LspDiagnostic& d, std::span<char, kDiagnosticFingerprintBytes> buffer) noexcept {
  try {
    const auto result = fmt::format_to_n(buffer.data(), buffer.size(), "{}|{}:{}-{}:{}|{}|{}|{}",
                                         d.severity, d.startLine, d.startCharacter, d.endLine,
                                         d.endCharacter, d.code, d.source, d.message);
    // format_to_n reports the full length even when it wrote less, which is how text that does not
    // fit is noticed. It yields an empty view, not a cut one.
    if (result.size > buffer.size()) return {};
    return std::string_view(buffer.data(), result.size);
  } catch (...) {
    return {};
  }
}

std::string formatDiagnosticsBlock(std::string_view absolutePath,
                                   std::span<const LspDiagnostic> newErrors) {
  if (newErrors.empty()) return {};
  std::string block = "<diagnostics file=\"";
  appendXmlEscapedCapped(block, absolutePath, kDiagnosticsPathCap, true);
  block += "\">\n";
  const std::size_t shown = std::min(newErrors.size(), kMaxDiagnosticsLines);
  for (const LspDiagnostic& d : newErrors.first(shown)) {
    fmt::format_to(std::back_inserter(block), "ERROR [{}:{}] ",
                   static_cast<std::uint64_t>(d.startLine) + 1,
                   static_cast<std::uint64_t>(d.startCharacter) + 1);
    appendXmlEscapedCapped(block, d.message, kDiagnosticsMessageCap, false);
    if (!d.code.empty()) {
      block += " [";
      appendXmlEscapedCapped(block, d.code, kDiagnosticsCodeCap, false);
      block += ']';
    }
    if (!d.source.empty()) {
      block += " (";
      appendXmlEscapedCapped(block, d.source, kDiagnosticsSourceCap, false);
      block += ')';
    }
    block += '\n';
  }
  // Counts only the lines left out: three errors above the limit print "... and 3 more".
  if (newErrors.size() > kMaxDiagnosticsLines) {
    fmt::format_to(std::back_inserter(block), "... and {} more\n",
                   newErrors.size() - kMaxDiagnosticsLines);
  }
  block += "</diagnostics>";
  if (block.size() > kMaxDiagnosticsBlockBytes) {
    // The marker is added after the cut, so a cut block may exceed the limit by up to the marker's
    // 14 bytes, and it ends with the marker in place of the closing tag.
    block.resize(support::truncateUtf8(block, kMaxDiagnosticsBlockBytes).size());
    block += kTruncatedMarker;
  }
  return block;
}

std::expected<std::vector<LspDiagnostic>, Error> snapshotFileDiagnostics(
    const LspClient& client, std::string_view absolutePath) {
  try {
    auto stored = client.storedDiagnostics(absolutePath);
    // A file with nothing stored gives an empty list, which callers treat like a file without
    // problems.
    if (!stored) return std::vector<LspDiagnostic>{};
    return std::move(stored->diagnostics);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Best effort: when memory runs out, the baseline is left as it was and the caller is not told.
void recordDiagnosticsBaseline(LspManager& manager, std::string_view absolutePath,
                               const LspClient& client) {
  try {
    const auto snapshot = snapshotFileDiagnostics(client, absolutePath);
    if (!snapshot) return;
    DiagnosticsBaselineAccess::store(manager, absolutePath, fingerprintsOf(*snapshot));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

std::vector<std::string> diagnosticsBaselineForTesting(const LspManager& manager,
                                                       std::string_view absolutePath) {
  return DiagnosticsBaselineAccess::copy(manager, absolutePath);
}

// Has to run while previousText is still the text to compare with, before attachEditDiagnostics
// shows the server the new one. Without this call the comparison uses the last stored baseline, or
// reports every error when there is none.
void recordPreEditDiagnostics(LspManager* manager, std::string_view path,
                              std::string_view previousText) {
  try {
    const auto synced = syncAndWait(manager, path, previousText, kPreEditDiagnosticsWaitMs);
    if (!synced) return;
    recordDiagnosticsBaseline(*manager, synced->absolutePath, *synced->client);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// The out text must be an open JSON object that already has a member, because the addition starts
// with a comma; closing the object is left to the caller. OutOfMemory is returned only when this
// append fails, and out then has its old content.
std::expected<void, Error> attachEditDiagnostics(LspManager* manager, std::string& out,
                                                 std::string_view path, std::string_view newText) {
  if (manager == nullptr) return {};
  std::string block;
  try {
    if (const auto synced = syncAndWait(manager, path, newText, kEditDiagnosticsWaitMs)) {
      block = newErrorsBlock(*manager, *synced);
    }
  } catch (const std::bad_alloc&) {
    block.clear();
  } catch (const std::length_error&) {
    block.clear();
  }
  if (block.empty()) {
    logNothingAttached(path);
    return {};
  }
  support::logCallSite("lsp", support::LogLevel::Info, "attached {} chars of diagnostics for {}",
                       block.size(), path);
  // The key and the value are appended in two steps, so a failure in the second would leave a key
  // without a value. Cutting back to this length undoes both.
  const std::size_t before = out.size();
  try {
    out += ",\"lspDiagnostics\":";
    support::appendJsonString(out, block);
  } catch (const std::bad_alloc&) {
    out.resize(before);
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    out.resize(before);
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace engine::lsp
