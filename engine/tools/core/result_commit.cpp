// Divisions: text replacement; named captures; reading an unnamed capture back; the commit;
// the concurrent-suspend error.
#include "engine/tools/core/result_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/projection.h"
#include "engine/tools/core/error_envelope.h"

namespace engine::tools {
namespace {

using engine::support::LogLevel;
using engine::support::UniqueFd;

constexpr std::string_view kModule = "agent";

// The compact members a tool writes for a named capture whose artifact id is `id`, and what
// they become when the capture could not be published.
void rewriteFailedCapture(std::string& text, std::string_view name, std::string_view id, std::string_view word) {
  // The needle must equal the tool's compact JSON byte for byte. For "stdout" it starts with the
  // quoted, prefixed key "stdout_artifact_id", so it cannot hit the plain "artifact_id" inside the
  // read object, which names the same id.
  const std::string idMember = fmt::format(R"("{}_artifact_id":"{}")", name, id);
  const std::string idFailed = fmt::format(R"("{0}_artifact_id":null,"{0}_storage_error":"{1}")", name, word);
  text = replaceFirst(text, idMember, idFailed);
  // Needle and replacement both begin with a comma, so the members before and after stay correctly
  // separated. The doubled braces print as single ones.
  const std::string readMembers = fmt::format(
      R"(,"{0}_recoverable":true,"{0}_read":{{"tool":"ReadArtifact","artifact_id":"{1}","offset":0,"limit_max":32768}})",
      name, id);
  const std::string notRecoverable = fmt::format(R"(,"{}_recoverable":false)", name);
  text = replaceFirst(text, readMembers, notRecoverable);
}

// The bytes of an unnamed capture that could not be published, read from its own temporary
// file only while that file is still the one sealed.
std::expected<std::string, Error> readCaptureBack(const SealedSpool& spool) {
  // A failed publish may have left the spool in another state; only a sealed one still has a file
  // that its recorded size and identity describe.
  if (spool.publishState != PublishState::Sealed) return std::unexpected(Error::ArtifactSpoolClosed);
  UniqueFd fd(engine::support::openPosix(spool.tempPath.c_str(), {.noFollow = true}, 0));
  if (!fd.valid()) return std::unexpected(Error::ArtifactSourceOpenFailed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::unexpected(Error::ArtifactStatFailed);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Device and inode reveal a different file put under the same path; the size reveals growth or
  // truncation. For instance, 12 sealed bytes with one appended give 13 and end here. A negative
  // size was refused above, before the cast to unsigned could turn it into a huge one.
  if (st.st_size != spool.identity.size || static_cast<std::uint64_t>(st.st_dev) != spool.identity.device ||
      static_cast<std::uint64_t>(st.st_ino) != spool.identity.inode || size != spool.size) {
    return std::unexpected(Error::ArtifactSourceChanged);
  }
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t held = 0;
  // A read may return fewer bytes than asked for, so `held` marks where the next one continues.
  // End of file before `size` bytes means the file shrank after fstat, and a partial result is
  // never returned.
  while (held < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + held, bytes.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::ArtifactReadFailed);
    if (n == 0) return std::unexpected(Error::ArtifactSourceChanged);
    held += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The error's code always comes from ArtifactPublishFailed; the actual cause appears only by name
// in the detail text.
std::string publishFailedEnvelope(std::string_view toolName, Error error) {
  const std::string detail =
      fmt::format("artifact publication for {} failed at the batch commit boundary ({}); the result was not "
                  "retained, retry the call",
                  toolName, errorName(error));
  return toolErrorFromDetail(errorName(Error::ArtifactPublishFailed), detail);
}

// Overwrites the tool's text completely, since that text may point to an artifact that was not
// stored.
void reportAsToolError(QueuedToolCall& call, Error error, std::string_view requestId) {
  call.outputText = publishFailedEnvelope(call.toolName, error);
  call.isError = true;
  support::logCallSiteReq(kModule, LogLevel::Warn, requestId,
                          "sealed result of {} could not be published ({}); reported as a tool error", call.toolName,
                          errorName(error));
}

// An unnamed capture: published, put back inline, or reported as a tool error.
void commitUnnamedCapture(QueuedToolCall& call, PendingCaptures& captures, std::string_view requestId) {
  // Only the first slot is handled here. A second one stays unpublished and goes when the caller
  // releases the captures.
  CaptureSlot& slot = captures.slots[0];
  auto published = publishArtifact(slot.spool);
  if (published) return;
  const Error error = published.error();
  // Thrown so that the error value and a genuine allocation failure reach the same handler in
  // publishSealedResult.
  if (error == Error::OutOfMemory) throw std::bad_alloc();
  // Both conditions must hold for inlining: a partial capture is refused however small it is,
  // while one of exactly `inlineLimit` bytes is still accepted.
  if (!slot.captureComplete || slot.spool.size > slot.inlineLimit) {
    reportAsToolError(call, error, requestId);
    return;
  }
  auto bytes = readCaptureBack(slot.spool);
  if (!bytes) {
    if (bytes.error() == Error::OutOfMemory) throw std::bad_alloc();
    // The read-back error is only logged. The tool error built next carries the publish error, so
    // this path writes two log lines.
    support::logCallSiteReq(kModule, LogLevel::Warn, requestId,
                            "sealed result of {} could not be read back ({}) after a failed publish ({})",
                            call.toolName, errorName(bytes.error()), errorName(error));
    reportAsToolError(call, error, requestId);
    return;
  }
  call.outputText = std::move(*bytes);
  // Clears the flag even if the tool had set it, as the text is now the complete capture.
  call.isError = false;
  support::logCallSiteReq(kModule, LogLevel::Warn, requestId,
                          "sealed result of {} could not be published ({}); retained inline", call.toolName,
                          errorName(error));
}

// Looks at the slots as well as the count, so a present slot is still taken and released when the
// count is zero.
bool hasCaptures(const QueuedToolCall& call) noexcept {
  return call.captures.count != 0 || call.captures.slots[0].present || call.captures.slots[1].present;
}

// Releases the captures on every way out, so no unpublished file outlives the commit.
struct CaptureRelease {
  PendingCaptures& captures;
  ~CaptureRelease() { releaseCaptureSpools(captures); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text replacement

std::string replaceFirst(std::string_view text, std::string_view needle, std::string_view replacement) {
  // The empty needle needs its own test because find would report it at position 0 and the
  // replacement would be put in front of the text.
  const std::size_t at = needle.empty() ? std::string_view::npos : text.find(needle);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  // The subtraction cannot wrap: a needle that was found is no longer than the text. Replacing
  // "aa" by "bbb" in "xaay" reserves 4 - 2 + 3 = 5.
  out.reserve(text.size() - needle.size() + replacement.size());
  out.append(text.substr(0, at));
  out.append(replacement);
  out.append(text.substr(at + needle.size()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Named captures

std::expected<std::string, Error> publishNamedCaptures(std::string_view resultText, PendingCaptures& captures) {
  try {
    std::string text(resultText);
    // Clamped so that a count above the number of slots cannot index past the array.
    const std::size_t count = std::min<std::size_t>(captures.count, captures.slots.size());
    for (std::size_t i = 0; i < count; ++i) {
      CaptureSlot& slot = captures.slots[i];
      if (!slot.present || slot.name.empty()) continue;
      auto published = publishArtifact(slot.spool);
      if (published) continue;
      // Running out of memory ends the loop and discards the rewritten copy, whereas other
      // failures only change this capture's fields and the next capture is still tried.
      if (published.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      // Must give the same id the tool wrote into its text, or the replacements find nothing.
      const std::string id = std::string(kArtifactIdPrefix) + slot.spool.digest;
      rewriteFailedCapture(text, slot.name, id, storageErrorWord(published.error()));
    }
    return text;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------------------------
// The commit

std::expected<void, Error> publishSealedResult(std::span<QueuedToolCall> calls, std::string_view requestId) {
  for (QueuedToolCall& call : calls) {
    if (!hasCaptures(call)) continue;
    // Emptying the call first leaves its captures with a single owner, so a later clean-up of the
    // call finds nothing to release twice. `release` is declared after `captures` and is therefore
    // destroyed before it, on `continue` and `return` alike.
    PendingCaptures captures = std::exchange(call.captures, PendingCaptures{});
    CaptureRelease release{captures};
    const CaptureSlot& first = captures.slots[0];
    // The first slot alone picks the path: present and unnamed goes to commitUnnamedCapture,
    // anything else is treated as named.
    if (!first.present || !first.name.empty()) {
      // With no text there is nothing that could name an artifact, so the captures are dropped
      // without publishing.
      if (call.outputText.empty()) continue;
      auto rewritten = publishNamedCaptures(call.outputText, captures);
      if (!rewritten) return std::unexpected(rewritten.error());
      call.outputText = std::move(*rewritten);
      continue;
    }
    try {
      commitUnnamedCapture(call, captures, requestId);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The concurrent-suspend error

std::string concurrentSuspendError(std::string_view toolName) {
  // ConcurrentSuspendUnsupported has no row of its own: it classifies as other, system_error,
  // recoverable.
  return toolErrorFromDetail(
      "ConcurrentSuspendUnsupported",
      fmt::format("tool {} requested UI while another suspended; not supported in MVP", toolName));
}

}  // namespace engine::tools
