// Every recorded stream of the four wire families (messages, chat completions, Responses,
// Gemini) replayed through its parser and compared, byte for byte, with the event list kept
// next to it in tests/fixtures/<folder>/<fixture>.events. Each fixture runs in reads of 1, 7
// and 8192 bytes, unregistered and with an in-flight registry entry; every run must give the
// same list. The lists were written from the parsers as they stood when the files were made,
// so any change to a parser that alters an event, its order, the stop reason or the error
// shows up here.
//
// Setting ORVANE_RECORD_STREAM_EVENTS=1 writes the lists instead of comparing them (used once,
// to make the files; a rewrite is a deliberate change of the parsers' output).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/providers/dialect.h"
#include "engine/providers/gemini_stream.h"
#include "engine/providers/in_flight.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/openai_stream.h"
#include "engine/providers/stream_fixture_test.h"
#include "tests/support/source_tree.h"

namespace engine::providers {
namespace {

using stream_testing::memoryBody;
using stream_testing::Pulled;

constexpr std::string_view kTag = "0a1b2c3d0001";

std::filesystem::path fixturesRoot() {
  return testing_support::sourcePath("tests/fixtures");
}

// One character per byte, with line feeds, carriage returns, tabs, backslashes and other
// control bytes written as escapes, so every event is one line of the file.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// Parts of an event that differ from run to run: the process-wide counters in generated tool
// ids and the measured duration of a web search.
std::string steady(std::string line) {
  // "call_<tag>_<digits>" becomes "call_<tag>_N".
  const std::string callPrefix = fmt::format("call_{}_", kTag);
  for (std::size_t at = line.find(callPrefix); at != std::string::npos;
       at = line.find(callPrefix, at + 1)) {
    const std::size_t digits = at + callPrefix.size();
    std::size_t end = digits;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end > digits) line.replace(digits, end - digits, "N");
  }
  // "Did 1 search in <number>ms" or "...s" becomes "Did 1 search in T".
  const std::string_view searchPrefix = "Did 1 search in ";
  for (std::size_t at = line.find(searchPrefix); at != std::string::npos;
       at = line.find(searchPrefix, at + 1)) {
    const std::size_t number = at + searchPrefix.size();
    std::size_t end = number;
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
    if (end == number) continue;
    if (line.compare(end, 2, "ms") == 0) {
      end += 2;
    } else if (line.compare(end, 1, "s") == 0) {
      end += 1;
    } else {
      continue;
    }
    line.replace(number, end - number, "T");
  }
  return line;
}

std::string eventLine(const StreamEvent& e) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPiece>) return "text " + escaped(p.text);
        if constexpr (std::is_same_v<P, ThinkingPiece>) return "thinking " + escaped(p.text);
        if constexpr (std::is_same_v<P, ToolUseStart>) {
          return fmt::format("tool_use_start id={} name={} input={}", escaped(p.id),
                             escaped(p.name), escaped(p.input));
        }
        if constexpr (std::is_same_v<P, WebSearchResult>) {
          return fmt::format("web_search_result progress={} content={}", escaped(p.progress),
                             escaped(p.content));
        }
        if constexpr (std::is_same_v<P, WebSearchQuery>) {
          return "web_search_query " + escaped(p.query);
        }
        if constexpr (std::is_same_v<P, ReasoningItem>) return "reasoning_item " + escaped(p.item);
        if constexpr (std::is_same_v<P, TokenUsage>) {
          return fmt::format("usage in={} out={} cache_read={} cache_creation={}", p.inputTokens,
                             p.outputTokens, p.cacheReadTokens, p.cacheCreationTokens);
        }
        if constexpr (std::is_same_v<P, StreamDone>) return "done";
        return "unknown";
      },
      e.payload);
}

std::string optionalCount(const std::optional<std::uint64_t>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

// The whole outcome of one stream as text: its events, how it ended and its stop reason.
std::string transcriptOf(const Pulled& p, ModelStopReason stop,
                         const std::optional<ContextWindowDetails>& details) {
  std::string out;
  for (const StreamEvent& e : p.events) out += steady(eventLine(e)) + "\n";
  out += fmt::format("end {}\n", p.error ? std::string(errorName(*p.error)) : "clean");
  out += fmt::format("stop {}\n", static_cast<int>(stop));
  if (details) {
    out += fmt::format("context_window stated={} length={} input={} requested={} completion={}\n",
                       optionalCount(details->statedLimit), optionalCount(details->contextLength),
                       optionalCount(details->inputTokens),
                       optionalCount(details->requestedTokens),
                       optionalCount(details->completionTokens));
  }
  return out;
}

// The registry entry a registered run uses: never watched (no monitor), never cut.
void leaveAlone(void*) noexcept {}

struct Registration {
  InFlightRegistry* registry = nullptr;
  const void* key = nullptr;
};

using RunFn = std::function<std::string(std::string bytes, std::size_t chunk, Registration)>;

std::string runMessages(std::string bytes, std::size_t chunk, Registration reg) {
  MessagesStreamState s;
  s.body = memoryBody(std::move(bytes), chunk);
  s.localRequestId = std::string(kTag);
  s.registry = reg.registry;
  s.request = reg.key;
  const Pulled p = stream_testing::pullEvents([&s] { return parseMessagesStream(s); });
  return transcriptOf(p, s.stopReason, s.contextWindowDetails);
}

RunFn runOpenAi(bool responses, BuiltinDialect dialect) {
  return [responses, dialect](std::string bytes, std::size_t chunk, Registration reg) {
    OpenAiStreamState s;
    s.body = memoryBody(std::move(bytes), chunk);
    s.localRequestId = std::string(kTag);
    s.responses = responses;
    s.table = builtinDialect(dialect);
    s.registry = reg.registry;
    s.request = reg.key;
    const Pulled p = stream_testing::pullEvents([&s] { return nextOpenAiEvent(s); });
    return transcriptOf(p, s.stopReason, std::nullopt);
  };
}

std::string runGemini(std::string bytes, std::size_t chunk, Registration reg) {
  GeminiStreamState s;
  s.body = memoryBody(std::move(bytes), chunk);
  s.requestTag = std::string(kTag);
  s.registry = reg.registry;
  s.request = reg.key;
  const Pulled p = stream_testing::pullEvents([&s] { return nextGeminiEvent(s); });
  return transcriptOf(p, s.stopReason, std::nullopt);
}

// One way of reading a family's fixtures: the files of `folder` whose names start with
// `prefix` and end ".sse", each run by `run` and recorded under the section `variant`.
struct FamilyReading {
  std::string folder;
  std::string prefix;
  std::string variant;
  RunFn run;
};

const std::vector<FamilyReading>& readings() {
  static const std::vector<FamilyReading> all = {
      {"messages", "", "messages", runMessages},
      {"openai", "chat_", "chat openai", runOpenAi(false, BuiltinDialect::OpenAi)},
      {"openai", "chat_", "chat deepseek", runOpenAi(false, BuiltinDialect::DeepSeek)},
      {"openai", "responses_", "responses", runOpenAi(true, BuiltinDialect::OpenAi)},
      {"gemini", "", "gemini", runGemini},
  };
  return all;
}

std::vector<std::filesystem::path> fixturesOf(const FamilyReading& r) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(fixturesRoot() / r.folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(r.prefix) && name.ends_with(".sse")) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The expected text of every fixture: the sections of each reading that covers it, in the
// order of readings().
struct Expectations {
  std::vector<std::filesystem::path> order;
  std::map<std::filesystem::path, std::string> text;
};

TEST(StreamExpectations, EveryFamilyFixtureGivesItsRecordedEvents) {
  const bool record = std::getenv("ORVANE_RECORD_STREAM_EVENTS") != nullptr;
  InFlightRegistry registry;
  int entryKey = 0;
  ASSERT_TRUE(registry.registerInFlight(nullptr, &entryKey, &leaveAlone, 0).has_value());
  const Registration registered{&registry, &entryKey};

  Expectations made;
  std::size_t fixtures = 0;
  for (const FamilyReading& r : readings()) {
    const std::vector<std::filesystem::path> files = fixturesOf(r);
    ASSERT_FALSE(files.empty()) << "no fixtures for " << r.variant;
    for (const std::filesystem::path& file : files) {
      ++fixtures;
      const std::string bytes = fileText(file);
      const std::string first = r.run(bytes, 8192, Registration{});
      for (const Registration reg : {Registration{}, registered}) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
          SCOPED_TRACE(fmt::format("{} as {} in reads of {}{}", file.filename().string(),
                                   r.variant, chunk, reg.registry ? ", registered" : ""));
          EXPECT_EQ(r.run(bytes, chunk, reg), first);
        }
      }
      std::filesystem::path events = file;
      events += ".events";
      if (!made.text.contains(events)) made.order.push_back(events);
      made.text[events] += fmt::format("## {}\n{}", r.variant, first);
    }
  }
  registry.unregisterInFlight(&entryKey);
  EXPECT_GE(fixtures, 25u);

  for (const std::filesystem::path& events : made.order) {
    SCOPED_TRACE(events.filename().string());
    if (record) {
      std::ofstream out(events, std::ios::binary | std::ios::trunc);
      out << made.text[events];
      ASSERT_TRUE(out.good()) << "cannot write " << events;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(events)) << "no recorded events at " << events;
    EXPECT_EQ(made.text[events], fileText(events));
  }
}

}  // namespace
}  // namespace engine::providers
