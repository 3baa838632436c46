/*
 * Answers a query by streaming one side request and folding its events into a single text.
 * webSearch checks the query, takes a slot, gets a client from searchClient, gives it to runSearch
 * and passes the two collected strings to webSearchOutput. runSearch turns each batch of results
 * into lines through webSearchResultBlock as it arrives, so the raw JSON is not gathered up.
 * Failures travel back as Error values, while a fuller explanation may be written to the context's
 * errorDetail on the way. Calls share the slot gate, which is entered before a client is chosen or
 * made.
 */
#include "engine/providers/web_search.h"

#include <array>
#include <new>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/providers/dialect.h"
#include "engine/providers/json_field.h"
#include "engine/providers/messages_request.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"

namespace engine::providers {
namespace {

constexpr std::string_view kUnsupportedProvider =
    "web search requires an Anthropic-compatible provider";

// Best effort: a bad_alloc let out of here would reach webSearch and replace the error being
// reported with OutOfMemory.
void leaveDetail(const WebSearchContext& context, std::string_view prefix, Error error) {
  if (context.errorDetail == nullptr) return;
  try {
    *context.errorDetail = fmt::format("{}{}", prefix, errorName(error));
  } catch (const std::bad_alloc&) {
    context.errorDetail->clear();  // the slot stays empty when the text cannot be had
  }
}

void leaveDetail(const WebSearchContext& context, std::string_view text) {
  if (context.errorDetail == nullptr) return;
  try {
    context.errorDetail->assign(text);
  } catch (const std::bad_alloc&) {
    context.errorDetail->clear();
  }
}

// The result is a view into the caller's bytes. Text made only of blanks comes back empty, which
// webSearchOutput takes as nothing to show.
std::string_view trimBlank(std::string_view s) noexcept {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Destroys a provider made for one call on every way out of the handler.
struct ProviderGuard {
  // Stays empty when the run's own client is used, so the destructor leaves that borrowed client
  // alone.
  std::optional<ProviderHandle> handle;
  ~ProviderGuard() {
    if (handle) destroyProvider(*handle);
  }
};

// The client the call searches with: a fresh one from the provider source, else the run's
// messages-API client.
std::expected<ProviderClient*, Error> searchClient(const WebSearchContext& context,
                                                   ProviderGuard& made) {
  // A provider source takes precedence over messagesClient even when it fails: there is no falling
  // back to the run's client.
  if (context.providerSource) {
    auto handle = context.providerSource();
    if (!handle) {
      leaveDetail(context, "web search provider creation failed: ", handle.error());
      return std::unexpected(Error::WebSearchUnavailable);
    }
    // Moved into the guard before the checks, so a handle refused below is still destroyed.
    made.handle = std::move(*handle);
    if (made.handle->family != WireFamily::Messages || made.handle->client == nullptr) {
      leaveDetail(context, kUnsupportedProvider);
      return std::unexpected(Error::WebSearchUnavailable);
    }
    return made.handle->client.get();
  }
  // Leaves errorDetail as it was, unlike the refusals that write a text.
  if (context.messagesClient == nullptr) return std::unexpected(Error::WebSearchUnavailable);
  // A run client of another family cannot carry a messages-API request.
  if (context.messagesClient->family() != WireFamily::Messages) {
    leaveDetail(context, kUnsupportedProvider);
    return std::unexpected(Error::WebSearchUnavailable);
  }
  return context.messagesClient;
}

// Text pieces and formatted result blocks are kept apart, because webSearchOutput puts all of the
// answer before all of the results, whatever order they streamed in.
struct Collected {
  std::string answer;
  std::string results;
};

// Sends the side request and reads its stream to the end.
std::expected<Collected, Error> runSearch(const WebSearchContext& context, ProviderClient* client,
                                          std::string_view query) {
  std::vector<TranscriptMessage> messages(1);
  messages[0].blocks.push_back(ContentBlock::text(fmt::format("{}{}", kWebSearchUserPrefix, query)));
  // The empty description and schema do not reach the wire: this tool is sent as its type and name
  // alone.
  const std::array<ToolDefinition, 1> tools = {ToolDefinition{
      .name = kWebSearchServerToolName,
      .description = {},
      .inputSchema = ToolSchema{},
      .serverToolType = kWebSearchServerToolType,
  }};

  StreamRequestArgs args;
  args.messages = messages;
  args.system = kWebSearchSystemText;
  args.tools = tools;
  args.abortFlag = context.abortFlag;
  args.toolChoice = ToolChoiceRequest{.type = "tool", .name = kWebSearchServerToolName, .present = true};
  args.maxAttempts = kWebSearchMaxAttempts;
  args.baseDelayMs = 0;  // the default step of 500 ms

  ModelStreamResult opened = sendMessageStream(client, args);
  if (!opened) {
    leaveDetail(context, "web search request failed: ", opened.error());
    return std::unexpected(Error::WebSearchFailed);
  }
  ModelStream& stream = *opened;
  Collected out;
  const WebSearchProgress& progress = context.progress;
  // nextEvent has three outcomes: an error, an empty optional at the end of the stream, or an
  // event. Events of a kind not tested for below are passed over.
  for (;;) {
    StreamEventResult next = stream.nextEvent();
    if (!next) {
      stream.close();
      leaveDetail(context, "web search stream error: ", next.error());
      return std::unexpected(Error::WebSearchFailed);
    }
    if (!*next) break;
    StreamEventPayload& payload = (*next)->payload;
    if (auto* text = std::get_if<TextPiece>(&payload)) {
      // Joined without a separator, so a sentence split over several events comes out whole.
      out.answer += text->text;
    } else if (auto* search = std::get_if<WebSearchQuery>(&payload)) {
      if (progress.report) {
        progress.report(progress.word0, progress.word1, WebSearchPhase::Started, search->query, 0);
      }
    } else if (auto* result = std::get_if<WebSearchResult>(&payload)) {
      std::uint32_t objects = 0;
      out.results += webSearchResultBlock(result->content, &objects);
      // The reported count can differ from the N in the block's heading. For
      // [{"title":"C","meta":{"url":"x"}},{"title":"D"}] the heading says 2 results, while one
      // "url" key is counted.
      if (progress.report) {
        progress.report(progress.word0, progress.word1, WebSearchPhase::ResultsArrived, query,
                        countUrlKeys(result->content));
      }
    }
  }
  // A body that ended before message_stop is part of an answer: no search result to hand on.
  const bool cut = stream.cutShort();
  stream.close();
  if (cut) {
    leaveDetail(context, "web search stream was cut off before its end");
    return std::unexpected(Error::WebSearchFailed);
  }
  return out;
}

}  // namespace

// The static is built on first use, and the language makes that happen once even when several
// threads arrive together.
RequestSlotGate& webSearchSlotGate() noexcept {
  static RequestSlotGate gate(kWebSearchSlotLimit);
  return gate;
}

// A plain text scan, not a parse: a key at any depth counts, and so does a string value that is
// exactly "url". The closing quote is part of the pattern, so "urls" does not match.
std::uint32_t countUrlKeys(std::string_view results) noexcept {
  std::uint32_t count = 0;
  for (std::size_t at = results.find("\"url\""); at != std::string_view::npos;
       at = results.find("\"url\"", at + 5)) {
    ++count;
  }
  return count;
}

// One pass that tracks just string state and brace depth. Square brackets are ignored, and an
// object cut off before its closing brace gives no line.
std::string webSearchResultBlock(std::string_view results, std::uint32_t* objects) {
  std::string lines;
  std::uint32_t count = 0;
  std::size_t depth = 0;
  std::size_t objectStart = 0;
  bool inString = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const char c = results[i];
    // Braces inside a string must not move the depth: in {"title":"a } b"} the last brace is the
    // one that closes the object.
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      // Only the outermost brace sets the start. The depth > 0 test in the next branch keeps a
      // stray closing brace from wrapping the unsigned counter.
      if (depth++ == 0) objectStart = i;
    } else if (c == '}' && depth > 0 && --depth == 0) {
      // Both braces are included: in [{"a":1}] the start is 1 and i is 7, giving 7 bytes.
      const std::string_view object = results.substr(objectStart, i - objectStart + 1);
      // Escapes are left as they stand in the JSON, so a quote inside a title is printed with its
      // backslash.
      const std::string_view title = topLevelStringField(object, "title").value_or("(no title)");
      const std::string_view url = topLevelStringField(object, "url").value_or("(no url)");
      // "  - " + title + " — " + url + "\n", where the dash is the three bytes of U+2014.
      const std::size_t size = 4 + title.size() + 5 + url.size() + 1;
      // An overlong line is replaced whole, not shortened, so no url is cut in the middle. Its
      // object still counts in the heading.
      if (size <= kWebSearchLineBytes) {
        lines += "  - ";
        lines += title;
        lines += " \u2014 ";
        lines += url;
        lines += '\n';
      } else {
        lines += "  - (line too long)\n";
      }
      ++count;
    }
  }
  if (objects != nullptr) *objects = count;
  if (count == 0) return {};
  return fmt::format("\n[Web search: {} result{}]\n{}", count, count == 1 ? "" : "s", lines);
}

std::string webSearchOutput(std::string_view query, std::string_view answer,
                            std::string_view resultList) {
  // Trimming first lets the paragraphs be joined with a fixed blank line. It drops the line feed
  // that opens the first block, while those of later blocks remain and separate the batches.
  answer = trimBlank(answer);
  resultList = trimBlank(resultList);
  if (answer.empty() && resultList.empty()) {
    return fmt::format("No search results found for: {}", query);
  }
  std::string out = fmt::format("Web search results for query: \"{}\"\n\n", query);
  if (!answer.empty()) {
    out += answer;
    out += "\n\n";
  }
  if (!resultList.empty()) {
    out += resultList;
    out += "\n\n";
  }
  out += kWebSearchReminder;
  return out;
}

std::expected<std::string, Error> webSearch(const WebSearchContext& context,
                                            std::string_view input) {
  // Checked before a slot is taken, so a call without a query does not queue behind running
  // searches.
  const std::optional<std::string_view> query = findJsonField(input, "query");
  if (!query) return std::unexpected(Error::MissingQuery);
  if (query->empty()) return std::unexpected(Error::EmptyQuery);

  auto slot = acquireRequestSlot(webSearchSlotGate(), context.abortFlag);
  if (!slot) return std::unexpected(slot.error());

  // Declared after the slot and before the stream: the stream (inside runSearch) is closed
  // first, then a provider made for the call is destroyed, then the slot is given back.
  try {
    ProviderGuard made;
    auto client = searchClient(context, made);
    if (!client) return std::unexpected(client.error());
    auto collected = runSearch(context, *client, *query);
    if (!collected) return std::unexpected(collected.error());
    return webSearchOutput(*query, collected->answer, collected->results);
  } catch (const std::bad_alloc&) {
    // Unwinding has already destroyed a provider made for the call by this point; the slot is
    // declared outside the try and goes on return.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::providers
