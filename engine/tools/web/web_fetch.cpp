#include "engine/tools/web/web_fetch.h"

#include <array>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/child_process.h"
#include "engine/support/json_escape.h"
#include "engine/tools/capture/captured_run.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/web/html_text.h"

namespace engine::tools {
namespace {

// Consecutive network failures of this process; cleared by a success or a run start.
std::atomic<std::uint32_t> gNetworkFailures{0};

void setDetail(ToolContext& context, std::string text) {
  if (context.errorDetail != nullptr) *context.errorDetail = std::move(text);
}

std::vector<std::string> curlArguments(std::string_view url) {
  return {"curl", "-s", "-L", "--max-time", "15", "--user-agent", "quarniks/0.5.1-dev",
          std::string(url)};
}

// The URL checks, in order, and the open breaker.
std::expected<std::string_view, Error> checkedUrl(ToolContext& context, std::string_view input) {
  const auto url = providers::findJsonField(input, "url");
  if (!url) return std::unexpected(Error::MissingUrl);
  if (url->empty()) return std::unexpected(Error::EmptyUrl);
  // Byte for byte, so an upper-case scheme is refused; a URL that passes can never be taken for
  // one of curl's options.
  if (url->size() < 7 || !(url->starts_with("http://") || url->starts_with("https://"))) {
    return std::unexpected(Error::InvalidUrl);
  }
  const std::uint32_t failures = gNetworkFailures.load(std::memory_order_acquire);
  if (failures >= kWebFetchBreakerLimit) {
    setDetail(context, fmt::format("WebFetch disabled for this run after {} consecutive network "
                                   "failures — the environment appears to be OFFLINE. Do not "
                                   "retry any network tool; solve the task with local files and "
                                   "commands only.",
                                   failures));
    return std::unexpected(Error::FetchFailed);
  }
  return *url;
}

Error networkFailure(ToolContext& context) {
  const std::uint32_t failures = gNetworkFailures.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (failures >= kWebFetchBreakerLimit) {
    setDetail(context, fmt::format("WebFetch failed ({} consecutive network failures) — the "
                                   "environment appears to be OFFLINE. Further WebFetch calls "
                                   "this run will be rejected; solve the task with local files "
                                   "and commands only.",
                                   failures));
  }
  return Error::FetchFailed;
}

void networkSuccess() noexcept { gNetworkFailures.store(0, std::memory_order_release); }

std::string resultDocument(std::string_view url, std::string_view text) {
  std::string document = "{\"url\":";
  support::appendJsonString(document, url);
  document += fmt::format(",\"bytes\":{},\"content\":", text.size());
  support::appendJsonString(document, text);
  document += '}';
  return document;
}

// How many bytes at the end of the piece begin a UTF-8 sequence that the piece does not finish.
std::size_t unfinishedUtf8Tail(std::string_view piece) noexcept {
  const std::size_t most = piece.size() < 3 ? piece.size() : 3;
  for (std::size_t k = 1; k <= most; ++k) {
    const auto byte = static_cast<unsigned char>(piece[piece.size() - k]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (byte < 0xC0) return 0;
    const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return need > k ? k : 0;
  }
  return 0;
}

std::expected<ToolOutcome, Error> fetchInMemory(ToolContext& context, std::string_view url) {
  support::CapturedRunOptions options;
  options.abortFlag = context.abortFlag;
  options.timeoutMs = kWebFetchTimeoutMs;
  options.progress = context.progress;
  options.outputLimit = kWebFetchMemoryLimitBytes;
  auto run = support::runProcessCaptured(curlArguments(url), options);
  if (!run) return std::unexpected(run.error());
  if (run->exitCode != 0) return std::unexpected(networkFailure(context));
  networkSuccess();
  ToolOutcome outcome;
  outcome.outputText = resultDocument(url, convertHtmlToText(run->standardOutput));
  return outcome;
}

std::expected<ToolOutcome, Error> fetchSpooled(ToolContext& context, std::string_view url) {
  CapturedChildOptions options;
  options.abortFlag = context.abortFlag;
  options.timeoutMs = kWebFetchTimeoutMs;
  options.progress = context.progress;
  auto run = runCapturedChild(curlArguments(url), context.artifactStoreRoot, options);
  if (!run) return std::unexpected(run.error());
  // A run cut at its output limit that still brought bytes is a page, whatever curl said.
  if (run->exitCode != 0 && (run->complete || run->stdoutSpool.captured == 0)) {
    return std::unexpected(networkFailure(context));
  }
  networkSuccess();

  auto text = openToolCaptureSpool(context.artifactStoreRoot, kCaptureLimitPageTextBytes);
  if (!text) return std::unexpected(text.error());
  if (auto converted = convertHtmlCapture(run->stdoutSpool, *text); !converted) {
    return std::unexpected(converted.error());
  }
  auto result = openToolCaptureSpool(context.artifactStoreRoot, kCaptureLimitBytes);
  if (!result) return std::unexpected(result.error());
  if (auto written = writeWebFetchDocument(url, *text, *result); !written) {
    return std::unexpected(written.error());
  }
  // The three spools are closed and deleted when they go out of scope, after the copy.
  return readCaptureSpool(context.artifactStoreRoot, *result, CaptureMediaKind::Json,
                          run->complete, context.resultBudgetBytes);
}

}  // namespace

std::expected<void, Error> convertHtmlCapture(ToolCaptureSpool& page, ToolCaptureSpool& text) {
  if (!page.sealed) return std::unexpected(Error::ArtifactCaptureNotSealed);
  // A read of no bytes at offset 0 rewinds the page.
  if (auto rewound = readCaptureSpoolRange(page, 0, 0); !rewound) {
    return std::unexpected(rewound.error());
  }
  HtmlTextStream stream([&text](std::string_view piece) {
    return appendToolCaptureSpool(text, piece);
  });
  std::array<char, kCaptureChunkBytes> buffer;
  for (;;) {
    auto got = readToolCaptureSpoolChunk(page, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto fed = stream.feed(std::string_view(buffer.data(), *got)); !fed) return fed;
  }
  if (auto finished = stream.finish(); !finished) return finished;
  auto sealed = sealToolCaptureSpool(text);
  if (!sealed) return std::unexpected(sealed.error());
  return {};
}

std::expected<void, Error> writeWebFetchDocument(std::string_view url, ToolCaptureSpool& text,
                                                 ToolCaptureSpool& result) {
  if (!text.sealed) return std::unexpected(Error::ArtifactCaptureNotSealed);
  CaptureSpoolWriter writer(result);
  const auto refused = [&writer](Error error) {
    return std::unexpected(writer.failed() ? writer.spoolError() : error);
  };
  std::string head = "{\"url\":";
  support::appendJsonString(head, url);
  head += fmt::format(",\"bytes\":{},\"content\":\"", text.captured);
  if (auto w = writer.write(head); !w) return refused(w.error());

  if (auto rewound = readCaptureSpoolRange(text, 0, 0); !rewound) {
    return std::unexpected(rewound.error());
  }
  // Room for a carried UTF-8 start in front of each piece.
  std::array<char, kCaptureChunkBytes + 4> buffer;
  std::size_t carried = 0;
  std::string escaped;
  for (;;) {
    auto got = readToolCaptureSpoolChunk(
        text, std::span<char>(buffer.data() + carried, kCaptureChunkBytes));
    if (!got) return std::unexpected(got.error());
    const std::string_view piece(buffer.data(), carried + *got);
    if (*got == 0) {
      escaped.clear();
      support::appendJsonEscaped(escaped, piece);  // an unfinished end is escaped as it is
      if (auto w = writer.write(escaped); !w) return refused(w.error());
      break;
    }
    const std::size_t tail = unfinishedUtf8Tail(piece);
    escaped.clear();
    support::appendJsonEscaped(escaped, piece.substr(0, piece.size() - tail));
    if (auto w = writer.write(escaped); !w) return refused(w.error());
    for (std::size_t i = 0; i < tail; ++i) buffer[i] = piece[piece.size() - tail + i];
    carried = tail;
  }
  if (auto w = writer.write("\"}"); !w) return refused(w.error());
  return finishToolCaptureSpool(result);
}

std::expected<ToolOutcome, Error> webFetchTool(ToolContext& context, std::string_view input) {
  try {
    auto url = checkedUrl(context, input);
    if (!url) return std::unexpected(url.error());
    if (context.artifactStoreRoot.empty()) return fetchInMemory(context, *url);
    return fetchSpooled(context, *url);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void resetWebFetchBreaker() noexcept { gNetworkFailures.store(0, std::memory_order_release); }

std::uint32_t webFetchBreakerCountForTesting() noexcept {
  return gNetworkFailures.load(std::memory_order_acquire);
}

void setWebFetchBreakerForTesting(std::uint32_t failures) noexcept {
  gNetworkFailures.store(failures, std::memory_order_release);
}

}  // namespace engine::tools
