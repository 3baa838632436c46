// provider-probe --family messages|chat|responses|gemini --base-url URL --model ID
//                --prompt TEXT --key-env VAR
//                [--auth-kind bearer|raw|prefixed --auth-header NAME --auth-prefix TEXT]
//
// Streams one user prompt through a provider client of the given wire family and prints one
// JSON line per stream event on standard output, then a last line with the stop reason and the
// token usage. The API key is read from the environment variable that --key-env names, so it
// never shows in a process list or a shell history. Exit status: 0 when the stream finished
// with a stop reason; 1 when the request or the stream failed (the error's name on standard
// error), or when the body ended without a stop reason (an empty body, an HTML page: the
// response's content type is named when it is not an event stream); 2 for bad arguments.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/providers/provider_client.h"
#include "engine/providers/stream_event.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"
#include "engine/support/json_escape.h"

namespace {

namespace providers = engine::providers;
using engine::support::appendJsonString;

constexpr std::string_view kUsage =
    "usage: provider-probe --family messages|chat|responses|gemini --base-url URL --model ID\n"
    "                      --prompt TEXT --key-env VAR\n"
    "                      [--auth-kind bearer|raw|prefixed --auth-header NAME --auth-prefix "
    "TEXT]\n";

constexpr std::string_view kHelp =
    "\n"
    "Streams one prompt through a model provider and prints one JSON line per stream event,\n"
    "then a last line with the stop reason and the token usage.\n"
    "\n"
    "  --family F        the wire family: messages (messages API), chat (chat completions),\n"
    "                    responses (Responses API), gemini (Gemini streamGenerateContent)\n"
    "  --base-url URL    messages, chat, responses: the complete endpoint URL, for example\n"
    "                    https://api.example.com/v1/messages or\n"
    "                    https://api.example.com/v1/chat/completions;\n"
    "                    gemini: the scheme and host only, for example\n"
    "                    https://generativelanguage.googleapis.com (the path\n"
    "                    /v1beta/models/ID:streamGenerateContent?alt=sse is added)\n"
    "  --model ID        the model id\n"
    "  --prompt TEXT     the user message\n"
    "  --key-env VAR     the environment variable that holds the API key; the key itself is\n"
    "                    never given on the command line\n"
    "  --auth-kind K     how the key is sent (messages, chat, responses; gemini always sends\n"
    "                    x-goog-api-key): bearer \"authorization: Bearer KEY\" (the default),\n"
    "                    raw \"NAME: KEY\", prefixed \"NAME: PREFIXKEY\"\n"
    "  --auth-header N   the header name of raw and prefixed\n"
    "  --auth-prefix T   the text in front of the key for prefixed\n"
    "\n"
    "Exit status: 0 when the stream finished with a stop reason; 1 when the request or the\n"
    "stream failed (the error's name on standard error) or the body ended without a stop\n"
    "reason (the response's content type is named when it is not an event stream); 2 for\n"
    "bad arguments.\n";

struct Arguments {
  std::string family;
  std::string baseUrl;
  std::string model;
  std::string prompt;
  std::string keyEnv;
  std::optional<std::string> authKind;
  std::optional<std::string> authHeader;
  std::optional<std::string> authPrefix;
  bool help = false;
};

int badArguments(std::string_view why) {
  fmt::print(stderr, "provider-probe: {}\n{}", why, kUsage);
  return 2;
}

// Where the value of an option goes; null for an option this program does not have.
std::string* requiredSlot(Arguments& a, std::string_view flag) {
  if (flag == "--family") return &a.family;
  if (flag == "--base-url") return &a.baseUrl;
  if (flag == "--model") return &a.model;
  if (flag == "--prompt") return &a.prompt;
  if (flag == "--key-env") return &a.keyEnv;
  return nullptr;
}

std::optional<std::string>* optionalSlot(Arguments& a, std::string_view flag) {
  if (flag == "--auth-kind") return &a.authKind;
  if (flag == "--auth-header") return &a.authHeader;
  if (flag == "--auth-prefix") return &a.authPrefix;
  return nullptr;
}

// The arguments, or the message that says what is wrong with them.
std::expected<Arguments, std::string> parseArguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      a.help = true;
      return a;
    }
    std::string* required = requiredSlot(a, flag);
    std::optional<std::string>* optional = optionalSlot(a, flag);
    // An option this program does not have is named as such, wherever it stands.
    if (required == nullptr && optional == nullptr) {
      return std::unexpected(fmt::format("unknown option {}", flag));
    }
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", flag));
    std::string value = argv[++i];
    if (required != nullptr) {
      *required = std::move(value);
    } else {
      *optional = std::move(value);
    }
  }
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"--family", &a.family},
                                    {"--base-url", &a.baseUrl},
                                    {"--model", &a.model},
                                    {"--prompt", &a.prompt},
                                    {"--key-env", &a.keyEnv}}) {
    if (value->empty()) return std::unexpected(fmt::format("{} is required", name));
  }
  if (a.family != "messages" && a.family != "chat" && a.family != "responses" &&
      a.family != "gemini") {
    return std::unexpected(fmt::format("unknown family \"{}\"", a.family));
  }
  return a;
}

// The credential header settings the auth options describe.
std::expected<providers::AuthSettings, std::string> authSettingsOf(const Arguments& a) {
  providers::AuthSettings auth;
  if (!a.authKind) {
    if (a.authHeader || a.authPrefix) {
      return std::unexpected("--auth-header and --auth-prefix need --auth-kind");
    }
    return auth;
  }
  auth.present = true;
  if (*a.authKind == "bearer") {
    auth.kind = providers::kAuthKindBearer;
  } else if (*a.authKind == "raw") {
    auth.kind = providers::kAuthKindRaw;
  } else if (*a.authKind == "prefixed") {
    auth.kind = providers::kAuthKindPrefixed;
  } else {
    return std::unexpected(fmt::format("unknown auth kind \"{}\"", *a.authKind));
  }
  if (auth.kind != providers::kAuthKindBearer && (!a.authHeader || a.authHeader->empty())) {
    return std::unexpected(fmt::format("--auth-kind {} needs --auth-header", *a.authKind));
  }
  if (a.authPrefix && auth.kind != providers::kAuthKindPrefixed) {
    return std::unexpected("--auth-prefix belongs to --auth-kind prefixed");
  }
  auth.headerName = a.authHeader.value_or("");
  auth.valuePrefix = a.authPrefix.value_or("");
  return auth;
}

std::string_view stopReasonWord(providers::ModelStopReason reason) {
  using R = providers::ModelStopReason;
  switch (reason) {
    case R::None: return "none";
    case R::EndTurn: return "end_turn";
    case R::ToolUse: return "tool_use";
    case R::MaxTokens: return "max_tokens";
    case R::StopSequence: return "stop_sequence";
    case R::PauseTurn: return "pause_turn";
    case R::Refusal: return "refusal";
  }
  return "none";
}

void appendMember(std::string& line, std::string_view key, std::string_view text) {
  line += ',';
  appendJsonString(line, key);
  line += ':';
  appendJsonString(line, text);
}

void appendUsage(std::string& line, const providers::TokenUsage& u) {
  line += fmt::format(
      "\"input_tokens\":{},\"output_tokens\":{},\"cache_read_tokens\":{},"
      "\"cache_creation_tokens\":{}",
      u.inputTokens, u.outputTokens, u.cacheReadTokens, u.cacheCreationTokens);
}

// One event as a JSON line: {"type": kind, then the payload's members}. Texts are JSON strings;
// a tool call's input and a reasoning item stay the raw text the provider sent, as a string.
std::string eventLine(const providers::StreamEvent& event) {
  std::string line = "{\"type\":";
  appendJsonString(line, providers::streamEventKindName(event.kind()));
  std::visit(
      [&line](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, providers::TextPiece> ||
                      std::is_same_v<T, providers::ThinkingPiece>) {
          appendMember(line, "text", p.text);
        } else if constexpr (std::is_same_v<T, providers::ToolUseStart>) {
          appendMember(line, "id", p.id);
          appendMember(line, "name", p.name);
          appendMember(line, "input", p.input);
        } else if constexpr (std::is_same_v<T, providers::WebSearchResult>) {
          appendMember(line, "progress", p.progress);
          appendMember(line, "content", p.content);
        } else if constexpr (std::is_same_v<T, providers::WebSearchQuery>) {
          appendMember(line, "query", p.query);
        } else if constexpr (std::is_same_v<T, providers::ReasoningItem>) {
          appendMember(line, "item", p.item);
        } else if constexpr (std::is_same_v<T, providers::TokenUsage>) {
          line += ',';
          appendUsage(line, p);
        }
      },
      event.payload);
  line += "}\n";
  return line;
}

void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int failed(engine::Error error) {
  std::fflush(stdout);
  fmt::print(stderr, "provider-probe: {}\n", engine::errorName(error));
  return 1;
}

// Whether a content-type header names an event stream: its media type, before any
// parameters, is text/event-stream in any letter case.
bool isEventStream(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  constexpr std::string_view kEventStream = "text/event-stream";
  if (media.size() != kEventStream.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(media[i])) != kEventStream[i]) return false;
  }
  return true;
}

// A body that ended without a stop reason did not come from a model: an empty answer, an
// error page or a proxy's login page. Say so, and name a content type that explains it.
int endedWithoutStopReason(std::string_view contentType) {
  std::fflush(stdout);
  std::string why = "provider-probe: the stream ended without a stop reason";
  if (contentType.empty()) {
    why += " (the response had no content type, not an event stream)";
  } else if (!isEventStream(contentType)) {
    why += " (the response's content type is ";
    appendJsonString(why, contentType);
    why += ", not an event stream)";
  }
  fmt::print(stderr, "{}\n", why);
  return 1;
}

std::uint8_t familyByte(std::string_view family) {
  if (family == "messages") return static_cast<std::uint8_t>(providers::WireFamily::Messages);
  if (family == "gemini") return static_cast<std::uint8_t>(providers::WireFamily::Gemini);
  return static_cast<std::uint8_t>(providers::WireFamily::OpenAi);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes early must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto args = parseArguments(argc, argv);
  if (!args) return badArguments(args.error());
  if (args->help) {
    fmt::print("{}{}", kUsage, kHelp);
    return 0;
  }
  auto auth = authSettingsOf(*args);
  if (!auth) return badArguments(auth.error());
  // Borrowed from the environment for the life of the process; never copied or printed.
  const char* key = std::getenv(args->keyEnv.c_str());
  if (key == nullptr || *key == '\0') {
    return badArguments(fmt::format("the environment variable {} holds no key", args->keyEnv));
  }

  providers::ProviderOptions options;
  options.auth = *auth;
  auto handle = providers::makeProvider(familyByte(args->family), key, args->model,
                                        std::string_view(args->baseUrl),
                                        args->family == "responses",
                                        providers::builtinDialectLookup(), options);
  if (!handle) return failed(handle.error());
  const providers::ProviderRecord record = handle->record();

  std::vector<providers::TranscriptMessage> transcript(1);
  transcript[0].blocks.push_back(providers::ContentBlock::text(args->prompt));
  providers::StreamRequestArgs request;
  request.messages = transcript;
  request.maxAttempts = 1;
  request.displayQuery = args->prompt;

  // Every family streams through slot 3 of its record, as the turn loop does.
  providers::ModelStreamResult opened = record.sendMessageStream(record.client, request);
  if (!opened) return failed(opened.error());
  providers::ModelStream& stream = *opened;

  providers::TokenUsage usage;
  for (;;) {
    providers::StreamEventResult next = stream.nextEvent();
    if (!next) return failed(next.error());
    if (!*next) break;
    if (const auto* u = std::get_if<providers::TokenUsage>(&(*next)->payload)) {
      usage = providers::largestPerCount(usage, *u);
    }
    printLine(eventLine(**next));
  }
  if (stream.stopReason() == providers::ModelStopReason::None) {
    return endedWithoutStopReason(stream.contentType());
  }
  std::string last = "{\"stop_reason\":";
  appendJsonString(last, stopReasonWord(stream.stopReason()));
  last += ",\"usage\":{";
  appendUsage(last, usage);
  last += "}}\n";
  printLine(last);
  stream.close();
  return 0;
}
