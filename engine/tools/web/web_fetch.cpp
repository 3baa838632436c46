#include "engine/tools/web/web_fetch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/child_process.h"
#include "engine/support/json_escape.h"
#include "engine/tools/capture/captured_run.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/web/fetch_address.h"
#include "engine/tools/web/html_text.h"

namespace engine::tools {
namespace {

// Consecutive network failures of this process; cleared by a success or a run start.
std::atomic<std::uint32_t> gNetworkFailures{0};

void setDetail(ToolContext& context, std::string text) {
  if (context.errorDetail != nullptr) *context.errorDetail = std::move(text);
}

// The status and redirect target of the response, on curl's standard error (which -s keeps
// otherwise quiet), so the body alone goes to standard output.
constexpr std::string_view kWriteOut = "%{stderr}%{http_code} %{redirect_url}";

// curl follows no redirect itself: each hop is judged here first (followRedirect). --globoff
// keeps "[1-3]" and "{a,b}" in a URL from becoming several requests; --proto limits the fetch to
// http and https whatever curl was built with.
std::vector<std::string> curlArguments(std::string_view url, const std::string& pin) {
  std::vector<std::string> argv = {"curl",        "-s",          "--globoff",
                                   "--proto",     "=http,https", "--proto-redir",
                                   "=http,https", "--max-time",  "15",
                                   "--user-agent", "quarniks/0.5.1-dev", "--write-out",
                                   std::string(kWriteOut)};
  if (!pin.empty()) {
    argv.emplace_back("--resolve");
    argv.push_back(pin);
  }
  argv.emplace_back(url);
  return argv;
}

constexpr int kMaxRedirects = 20;

// One hop's answer as the write-out gave it.
struct HopReply {
  int status = 0;
  std::string location;  // empty: no redirect
};

HopReply parseWriteOut(std::string_view text) {
  HopReply reply;
  const std::size_t space = text.find(' ');
  for (char c : text.substr(0, space)) {
    if (c < '0' || c > '9' || reply.status > 999) return {};
    reply.status = reply.status * 10 + (c - '0');
  }
  if (space != std::string_view::npos && reply.status >= 300 && reply.status <= 399) {
    reply.location.assign(text.substr(space + 1));
  }
  return reply;
}

// The fetch's route: the host the user approved, and the URL and address pin of the next hop.
struct Route {
  std::string approvedHost;
  std::string url;
  std::string pin;  // a --resolve entry, empty for the approved host
  int redirects = 0;
  std::chrono::steady_clock::time_point deadline;
};

std::expected<std::int64_t, Error> remainingMs(const Route& route) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      route.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::unexpected(Error::Timeout);
  return left.count();
}

// Moves the route to the redirect target, or refuses it: a target that is not http or https,
// too many hops, or another host whose addresses are not all public.
std::expected<void, Error> followRedirect(ToolContext& context, Route& route,
                                          std::string_view location) {
  const auto target = parseFetchUrl(location);
  if (!target) {
    setDetail(context, fmt::format("WebFetch did not follow the redirect to {}: only http and "
                                   "https URLs are fetched",
                                   location));
    return std::unexpected(Error::FetchFailed);
  }
  if (++route.redirects > kMaxRedirects) {
    setDetail(context, fmt::format("WebFetch stopped after {} redirects", kMaxRedirects));
    return std::unexpected(Error::FetchFailed);
  }
  route.pin.clear();
  if (target->host != route.approvedHost) {
    auto pinned = checkRedirectTarget(target->host, &resolveHostAddresses);
    if (!pinned) {
      if (pinned.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      setDetail(context, fmt::format("WebFetch did not follow the redirect to {}: {} is not a "
                                     "public address (redirects to loopback, link-local and "
                                     "private addresses are refused)",
                                     location, target->host));
      return std::unexpected(Error::FetchFailed);
    }
    if (!IpAddress::parse(target->host)) {
      route.pin = fmt::format("{}:{}:", target->host, target->port);
      for (std::size_t i = 0; i < pinned->size(); ++i) {
        const IpAddress& address = (*pinned)[i];
        if (i > 0) route.pin += ',';
        route.pin += address.v6 ? "[" + address.text() + "]" : address.text();
      }
    }
  }
  route.url.assign(location);
  return {};
}

// The URL checks, in order, and the open breaker.
// The URL is decoded from its JSON form first, so what is checked is what curl is given.
std::expected<std::string, Error> checkedUrl(ToolContext& context, std::string_view input) {
  const auto raw = providers::findJsonField(input, "url");
  if (!raw) return std::unexpected(Error::MissingUrl);
  if (raw->empty()) return std::unexpected(Error::EmptyUrl);
  auto url = support::unescapeJsonStringStrict(*raw);
  if (!url) return std::unexpected(Error::InvalidUrl);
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
  return std::move(*url);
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

Route firstRoute(std::string_view url) {
  Route route;
  route.url.assign(url);
  if (auto parts = parseFetchUrl(url)) route.approvedHost = std::move(parts->host);
  route.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWebFetchTimeoutMs);
  return route;
}

std::expected<ToolOutcome, Error> fetchInMemory(ToolContext& context, std::string_view url) {
  Route route = firstRoute(url);
  support::CapturedRun page;
  for (;;) {
    auto left = remainingMs(route);
    if (!left) return std::unexpected(left.error());
    support::CapturedRunOptions options;
    options.abortFlag = context.abortFlag;
    options.timeoutMs = *left;
    options.progress = context.progress;
    options.outputLimit = kWebFetchMemoryLimitBytes;
    auto run = support::runProcessCaptured(curlArguments(route.url, route.pin), options);
    if (!run) return std::unexpected(run.error());
    if (run->exitCode != 0) return std::unexpected(networkFailure(context));
    const HopReply reply = parseWriteOut(run->standardError);
    if (reply.location.empty()) {
      page = std::move(*run);
      break;
    }
    if (auto followed = followRedirect(context, route, reply.location); !followed) {
      return std::unexpected(followed.error());
    }
  }
  networkSuccess();
  ToolOutcome outcome;
  outcome.outputText = resultDocument(url, convertHtmlToText(page.standardOutput));
  return outcome;
}

std::expected<ToolOutcome, Error> fetchSpooled(ToolContext& context, std::string_view url) {
  Route route = firstRoute(url);
  std::optional<CapturedRun> page;
  for (;;) {
    auto left = remainingMs(route);
    if (!left) return std::unexpected(left.error());
    CapturedChildOptions options;
    options.abortFlag = context.abortFlag;
    options.timeoutMs = *left;
    options.progress = context.progress;
    auto run = runCapturedChild(curlArguments(route.url, route.pin), context.artifactStoreRoot,
                                options);
    if (!run) return std::unexpected(run.error());
    // A run cut at its output limit that still brought bytes is a page, whatever curl said.
    if (run->exitCode != 0 && (run->complete || run->stdoutSpool.captured == 0)) {
      return std::unexpected(networkFailure(context));
    }
    auto written = readCaptureSpoolRange(run->stderrSpool, 0, run->stderrSpool.captured);
    if (!written) return std::unexpected(written.error());
    const HopReply reply = parseWriteOut(*written);
    if (reply.location.empty()) {
      page.emplace(std::move(*run));
      break;
    }
    if (auto followed = followRedirect(context, route, reply.location); !followed) {
      return std::unexpected(followed.error());
    }
  }
  networkSuccess();
  CapturedRun* run = &*page;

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
