// WebFetch: one web page fetched by curl and answered as plain text in a small JSON document,
// {"url":<the URL as given>,"bytes":<length of the text>,"content":<the text>}.
//
// - The URL is decoded from its JSON form, then must begin with "http://" or "https://", so it
//   is never read as an option.
// - curl is found along PATH and run as "curl -s --globoff --proto =http,https --proto-redir
//   =http,https --max-time 15 --user-agent quarniks/0.5.1-dev --write-out <status and
//   redirect> [--resolve <pin>] <url>" with the context's abort flag and progress callback.
//   --globoff makes "[1-3]" one request, not three. The 20 s time-out covers the whole fetch.
// - curl follows no redirect itself. A redirect to the host of the first URL (which the
//   permission question showed) is followed; one to another host only when every address it
//   resolves to is public (fetch_address.h), and curl is pinned to those addresses. A refused
//   redirect is FetchFailed with the reason in the error detail, sent no request, and is no
//   network failure. At most 20 redirects.
// - With a state root (the spooled form) the download, its text and the document each live in a
//   capture spool and the page converts in constant memory (HtmlTextStream); the document comes
//   back inline or as a sealed capture (readCaptureSpool). Without one the page is captured in
//   memory (at most 16 MiB) and converted whole (convertHtmlToText).
// - The offline breaker: one process-wide count of consecutive network failures (curl ended
//   with a non-zero code). The fifth failure's error says the environment appears offline; from
//   then on every call fails with FetchFailed before curl runs, until a run start clears it
//   (resetWebFetchBreaker) or a fetch succeeds. Input, run and spool errors leave it alone.
//   It takes no lock, so two calls that pass the check at 4 may both fail and both say so.
// Every spool and buffer of a call is released before the handler returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::uint32_t kWebFetchBreakerLimit = 5;
inline constexpr std::int64_t kWebFetchTimeoutMs = 20000;
inline constexpr std::uint64_t kWebFetchMemoryLimitBytes = 16777216;

// The WebFetch row's handler (whole-outcome form). Errors: MissingUrl, EmptyUrl, InvalidUrl,
// FetchFailed (breaker open or a network failure; the breaker's texts go to the error detail),
// OutOfMemory, the runners' errors (Timeout, Aborted, ChildExecFailed, SpawnError, ...) and the
// capture spools' errors (ArtifactTooLarge when the text passes 60 MiB, ...).
[[nodiscard]] std::expected<ToolOutcome, Error> webFetchTool(ToolContext& context,
                                                             std::string_view input);

// Clears the breaker. The turn loop calls it when a run starts, so each run gets its own five
// tries.
void resetWebFetchBreaker() noexcept;

[[nodiscard]] std::uint32_t webFetchBreakerCountForTesting() noexcept;
void setWebFetchBreakerForTesting(std::uint32_t failures) noexcept;

// The steps of the spooled form, for the benchmark and the tests.
// Converts a sealed page capture, read from its start in 64 KiB pieces, into the text spool
// (opened by the caller, 60 MiB), then seals it. ArtifactCaptureNotSealed, ArtifactSeekFailed,
// ArtifactReadFailed; ArtifactTooLarge when the text does not fit; the seal's errors.
[[nodiscard]] std::expected<void, Error> convertHtmlCapture(ToolCaptureSpool& page,
                                                            ToolCaptureSpool& text);
// Writes the result document into the result spool (opened by the caller) with the sealed text
// spool as its content, escaped piece by piece without splitting a UTF-8 sequence, then seals
// it. The spools' errors.
[[nodiscard]] std::expected<void, Error> writeWebFetchDocument(std::string_view url,
                                                               ToolCaptureSpool& text,
                                                               ToolCaptureSpool& result);

}  // namespace engine::tools
