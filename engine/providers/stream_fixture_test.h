// Shared pieces of the stream parser and streaming request tests: readable printing of events
// and context-window details, the recorded streams under tests/fixtures/<folder>/, a body
// served from memory in small reads, one pull loop that gathers a stream's events (bounded,
// so a fault cannot spin), one-line descriptions of events for readable list diffs, a run of
// one disabled test of this binary in a child process under a given logger setting, and the
// stall line such a run wrote.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/providers/api_error.h"
#include "engine/providers/messages_stream.h"
#include "engine/providers/stream_event.h"
#include "engine/support/child_process.h"
#include "tests/support/source_tree.h"
#include "tests/support/fake_provider.h"

namespace engine::providers {

// Readable failure messages for the records the tests compare.
inline void PrintTo(const ContextWindowDetails& d, std::ostream* os) {
  const auto one = [os](const char* name, const std::optional<std::uint64_t>& v) {
    *os << name << '=' << (v ? std::to_string(*v) : std::string("-")) << ' ';
  };
  one("statedLimit", d.statedLimit);
  one("contextLength", d.contextLength);
  one("inputTokens", d.inputTokens);
  one("requestedTokens", d.requestedTokens);
  one("completionTokens", d.completionTokens);
}

inline void PrintTo(const StreamEvent& e, std::ostream* os) {
  *os << streamEventKindName(e.kind());
  std::visit(
      [os](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TokenUsage>) {
          *os << "{" << p.inputTokens << "," << p.outputTokens << "," << p.cacheReadTokens << ","
              << p.cacheCreationTokens << "}";
        } else if constexpr (std::is_same_v<P, ToolUseStart>) {
          *os << "{" << p.id << "," << p.name << "," << p.input << "}";
        } else if constexpr (std::is_same_v<P, WebSearchResult>) {
          *os << "{" << p.progress << "," << p.content.size() << " bytes}";
        } else if constexpr (std::is_same_v<P, WebSearchQuery>) {
          *os << "{" << p.query << "}";
        } else if constexpr (requires { p.text; }) {
          *os << "{" << p.text.substr(0, 80) << "}";
        }
      },
      e.payload);
}

}  // namespace engine::providers

namespace engine::providers::stream_testing {

// The text of tests/fixtures/<folder>/<name>; a missing file fails the calling test.
inline std::string fixtureText(std::string_view folder, std::string_view name) {
  auto text = testing_support::readTextFile(testing_support::sourcePath("tests/fixtures") / folder / name);
  EXPECT_TRUE(text.has_value()) << "missing fixture " << name << ": " << text.error();
  return text.value_or("");
}

// A body served from memory in reads of at most `chunk` bytes; with failAtEnd the read after
// the last byte fails instead of ending cleanly.
inline BodyReadFn memoryBody(std::string bytes, std::size_t chunk = SIZE_MAX,
                             bool failAtEnd = false) {
  struct Source {
    std::string bytes;
    std::size_t at = 0;
  };
  auto src = std::make_shared<Source>(Source{std::move(bytes)});
  return [src, chunk, failAtEnd](std::span<char> out)
             -> std::expected<std::size_t, platform::http::Error> {
    if (src->at == src->bytes.size()) {
      if (failAtEnd) return std::unexpected(platform::http::Error::ReadFailed);
      return 0;
    }
    const std::size_t n = std::min({chunk, out.size(), src->bytes.size() - src->at});
    std::copy_n(src->bytes.data() + src->at, n, out.data());
    src->at += n;
    return n;
  };
}

// What a stream gave until its end or its first error.
template <class Item>
struct PulledAs {
  std::vector<Item> events;
  std::optional<Error> error;  // none: the stream ended without an error
};
using Pulled = PulledAs<StreamEvent>;
using Described = PulledAs<std::string>;

inline constexpr int kPullBound = 100000;

// Calls `next` (returning a StreamEventResult) until the end or the first error, at most
// `bound` times.
template <class NextFn>
Pulled pullEvents(NextFn&& next, int bound = kPullBound) {
  Pulled p;
  for (int i = 0; i < bound; ++i) {
    StreamEventResult event = next();
    if (!event) {
      p.error = event.error();
      return p;
    }
    if (!*event) return p;
    p.events.push_back(std::move(**event));
  }
  ADD_FAILURE() << "the stream never ended";
  return p;
}

inline Pulled pullEvents(ModelStream& stream) {
  return pullEvents([&stream] { return stream.nextEvent(); });
}

// One event as a line of text, so a whole stream compares as a list with a readable diff.
inline std::string describe(const StreamEvent& e) {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, TextPiece>) return "text:" + p.text;
        if constexpr (std::is_same_v<P, ThinkingPiece>) return "thinking:" + p.text;
        if constexpr (std::is_same_v<P, ToolUseStart>) {
          return fmt::format("tool:{}|{}|{}", p.id, p.name, p.input);
        }
        if constexpr (std::is_same_v<P, ReasoningItem>) return "reasoning_item:" + p.item;
        if constexpr (std::is_same_v<P, TokenUsage>) {
          return fmt::format("usage:{},{},{},{}", p.inputTokens, p.outputTokens,
                             p.cacheReadTokens, p.cacheCreationTokens);
        }
        if constexpr (std::is_same_v<P, StreamDone>) return "done";
        return "other";
      },
      e.payload);
}

inline Described describeAll(const Pulled& p) {
  Described d;
  d.error = p.error;
  for (const StreamEvent& e : p.events) d.events.push_back(describe(e));
  return d;
}

inline std::string selfExecutable() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// Runs the disabled test `childTest` of this binary in a child with QUARNIKS_LOG=`logSpec`
// and no log file, capturing its standard output and error.
inline std::expected<engine::support::SpawnResult, Error> runChildTest(
    std::string_view logSpec, std::string_view childTest, std::int64_t timeoutMs = 60000) {
  const std::vector<std::string> argv = {
      "env",  // sets the logger variables for the child only
      fmt::format("QUARNIKS_LOG={}", logSpec),
      "QUARNIKS_LOG_FILE=",
      selfExecutable(),
      "--gtest_also_run_disabled_tests",
      fmt::format("--gtest_filter={}", childTest),
  };
  engine::support::SpawnOptions options;
  options.captureStderr = true;
  options.timeoutMs = timeoutMs;
  return engine::support::runProcess(argv, options);
}

// The stall line that a child run of runChildTest wrote for its request: the child printed
// "tag=<local request id>" on standard output, and its standard error holds the WARN line of
// `module` for that request. Found once; a missing tag or line, or a line that does not read
// as a stall line, is a test failure and gives none.
struct StallLine {
  std::string prefix;          // "[WARN <module> req=<tag>]" and the colour reset and space
  std::size_t at = 0;          // where the line starts in the standard error
  std::string text;            // the line after the prefix, without its line feed
  unsigned idleMs = 0;         // "no model output for <idle>ms"
  unsigned limitMs = 0;        // "(body idle limit <limit>ms"
  unsigned transportMs = 0;    // "last transport byte <transport>ms ago)"
};

inline std::optional<StallLine> findStallLine(const engine::support::SpawnResult& run,
                                              std::string_view module) {
  const std::size_t tagAt = run.standardOutput.find("tag=");
  if (tagAt == std::string::npos) {
    ADD_FAILURE() << "no tag= in the child's output: " << run.standardOutput;
    return std::nullopt;
  }
  StallLine line;
  const std::string tag = run.standardOutput.substr(tagAt + 4, kLocalRequestIdLength);
  line.prefix = fmt::format("[WARN {} req={}]\x1b[0m ", module, tag);
  const std::string& err = run.standardError;
  line.at = err.find(line.prefix + "no model output for ");
  if (line.at == std::string::npos) {
    ADD_FAILURE() << "no stall line for " << line.prefix << " in: " << err;
    return std::nullopt;
  }
  const std::size_t start = line.at + line.prefix.size();
  line.text = err.substr(start, std::min(err.find('\n', line.at), err.size()) - start);
  if (std::sscanf(line.text.c_str(),
                  "no model output for %ums (body idle limit %ums, last transport byte "
                  "%ums ago): stream stalled, connection shut down",
                  &line.idleMs, &line.limitMs, &line.transportMs) != 3) {
    ADD_FAILURE() << "not a stall line: " << line.text;
    return std::nullopt;
  }
  return line;
}

}  // namespace engine::providers::stream_testing
