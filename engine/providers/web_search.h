// The WebSearch tool's handler: a web search made by a side request to a messages-API model
// that is forced to call the provider's server-side web search tool.
//
// The handler reads the call's "query", takes one of the two web-search slots (a gate of its
// own, apart from the model-request gate), sends the fixed side request with up to 3 connection
// attempts, reads the streamed answer, and returns one text: the side model's own words, a
// block per batch of results ("[Web search: N results]" and one "  - title — url" line per
// result) and a reminder to cite the sources. A failure never returns partial results; where
// the context has an error-detail slot, a failing call leaves its explanation there.
//
// The tool layer owns the tool's row (name, description, schema) and builds the
// WebSearchContext below from its ToolContext for each call: the providers library cannot see
// the tool layer, so the handler takes exactly the fields it reads.
//
// Threads: the handler runs on the calling tool's thread and blocks it; several calls may run
// at once (at most two search, the rest wait for a slot, looking at the abort flag every
// 50 ms). A provider made for a call belongs to that call alone and is destroyed before the
// handler returns. The progress callback runs on the calling thread.
//
//   WebSearchContext context{.errorDetail = &detail, .messagesClient = client,
//                            .abortFlag = &abort};
//   std::expected<std::string, Error> out = webSearch(context, R"({"query":"release notes"})");
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/providers/in_flight.h"
#include "engine/providers/provider_client.h"
#include "engine/support/errors.h"

namespace engine::providers {

// The two phases the progress callback reports.
enum class WebSearchPhase : std::uint8_t {
  Started = 0,         // the side model made a search; text: its query, count 0
  ResultsArrived = 1,  // a batch of results came; text: the tool's query, count: url keys seen
};

struct WebSearchProgress {
  // Called with the two words below, the phase, the text and the count. Empty: no reports.
  std::function<void(std::uint64_t word0, std::uint64_t word1, WebSearchPhase phase,
                     std::string_view text, std::uint32_t count)>
      report{};
  std::uint64_t word0 = 0;
  std::uint64_t word1 = 0;
};

// What the handler reads of the tool call's context. Pointers are borrowed; null means absent.
struct WebSearchContext {
  // Where a failing call leaves its explanation (replacing what was there); null: none kept.
  std::string* errorDetail = nullptr;
  // The run's messages-API client, used when there is no provider source.
  ProviderClient* messagesClient = nullptr;
  // Makes a fresh provider for this call; the handler destroys it before returning. Empty:
  // absent.
  std::function<std::expected<ProviderHandle, Error>()> providerSource{};
  // The run's abort flag; consulted while waiting for a slot and during the request.
  const AbortFlag* abortFlag = nullptr;
  WebSearchProgress progress{};
};

inline constexpr std::uint64_t kWebSearchSlotLimit = 2;
// Connection attempts of the side request, the first included.
inline constexpr std::uint32_t kWebSearchMaxAttempts = 3;
// The longest result line, line feed included; a longer one is "  - (line too long)\n".
inline constexpr std::size_t kWebSearchLineBytes = 2048;

inline constexpr std::string_view kWebSearchSystemText =
    "You are an assistant for performing a web search tool use";
inline constexpr std::string_view kWebSearchUserPrefix = "Perform a web search for the query: ";
inline constexpr std::string_view kWebSearchServerToolName = "web_search";
inline constexpr std::string_view kWebSearchServerToolType = "web_search_20250305";
inline constexpr std::string_view kWebSearchReminder =
    "REMINDER: You MUST include the sources above in your response to the user using markdown "
    "hyperlinks.";

// The process-wide web-search gate (2 slots).
[[nodiscard]] RequestSlotGate& webSearchSlotGate() noexcept;

// The handler. input: the call's arguments as JSON text; only "query" is read. Errors:
// MissingQuery, EmptyQuery, Aborted (while taking a slot), WebSearchUnavailable (no usable
// messages-API provider), WebSearchFailed (the side request or its stream failed), OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> webSearch(const WebSearchContext& context,
                                                          std::string_view input);

// The pieces of the output, for the handler and its tests.

// The block of one batch of results (the raw JSON array text of a web_search_result event):
// "\n[Web search: N result(s)]\n" and one line per top-level object; empty without objects.
// objects receives the object count.
[[nodiscard]] std::string webSearchResultBlock(std::string_view results, std::uint32_t* objects);

// How often the five characters "url" (with their quotes) occur in the text.
[[nodiscard]] std::uint32_t countUrlKeys(std::string_view results) noexcept;

// The tool's output from the query, the side model's text and the result list text.
[[nodiscard]] std::string webSearchOutput(std::string_view query, std::string_view answer,
                                          std::string_view resultList);

}  // namespace engine::providers
