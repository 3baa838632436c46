// Writing the messages-API body of a transcript of about 1 MB, against a plain byte loop that
// escapes the same texts into one string. Both report the transcript's text bytes per second.
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/providers/messages_body.h"
#include "engine/providers/request_view.h"
#include "engine/providers/transcript.h"
#include "engine/support/json_escape.h"

namespace {

using namespace engine::providers;

// The views in texts point into the strings of transcript. Moving the struct hands over the
// vector's buffer and keeps them valid, but a copy's views would still point into the source, so
// pass it by reference.
struct BigTranscript {
  std::vector<TranscriptMessage> transcript;
  std::vector<RequestMessage> view;
  std::vector<std::string_view> texts;  // every text the body escapes
  std::size_t textBytes = 0;
};

// Repeatable text: the same seed gives the same words, and the unsigned arithmetic may wrap
// without harm. Whole words are added until the length is reached, so the result can run up to 15
// bytes over.
std::string prose(std::size_t bytes, unsigned seed) {
  static const char* const kWords[] = {"the ", "file ", "\"quoted\" ", "path/to/src.cpp ", "line\n",
                                       "tab\there ", "caf\u00e9 ", "value ", "{brace} ", "back\\slash "};
  std::string s;
  while (s.size() < bytes) s += kWords[(seed = seed * 1103515245u + 12345u) >> 16 & 7u];
  return s;
}

BigTranscript makeTranscript() {
  BigTranscript b;
  // The size is checked between rounds, so a round is never cut short and the transcript ends on a
  // reply. A round adds a little over 4,600 bytes, which makes about 225 rounds.
  for (unsigned i = 0; b.textBytes < (1u << 20); ++i) {
    TranscriptMessage user;
    // From the second round on, this answers the call made by the reply before it: round 4 calls
    // toolu_5 and round 5 returns its result.
    user.blocks.push_back(ContentBlock::toolResult("toolu_" + std::to_string(i), prose(3000, i)));
    user.blocks.push_back(ContentBlock::text(prose(400, i + 7)));
    TranscriptMessage reply;
    reply.assistant = true;
    reply.blocks.push_back(ContentBlock::text(prose(1200, i + 3)));
    reply.blocks.push_back(ContentBlock::toolUse("toolu_" + std::to_string(i + 1), "Read",
                                                 R"({"file_path":"/work/src/file.cpp"})"));
    b.transcript.push_back(std::move(user));
    b.transcript.push_back(std::move(reply));
    // The braced list copies both messages. That is fine for adding up sizes, but a view taken
    // from m here would dangle after the loop.
    for (const TranscriptMessage& m : {b.transcript[b.transcript.size() - 2], b.transcript.back()}) {
      for (const ContentBlock& c : m.blocks) b.textBytes += c.first.size() + c.second.size() + c.third.size();
    }
  }
  // Views are taken in a second pass, once transcript has stopped growing, so no reallocation can
  // move the strings under them.
  for (const TranscriptMessage& m : b.transcript) {
    RequestMessage r;
    r.role = m.assistant ? 1 : 0;
    for (const ContentBlock& c : m.blocks) {
      r.blocks.push_back(requestBlockOf(c));
      // Addresses are listed rather than strings, because a list of strings would hold copies and
      // leave the views dangling. Dropping empty fields loses no bytes, so textBytes is still the
      // total length of texts.
      for (const std::string* t : {&c.first, &c.second, &c.third}) {
        if (!t->empty()) b.texts.push_back(*t);
      }
    }
    b.view.push_back(std::move(r));
  }
  return b;
}

// Built on the first call and then shared, so the benchmarks measure the same bytes. Each one
// calls this before its loop, which keeps the building out of the timing.
const BigTranscript& bigTranscript() {
  static const BigTranscript b = makeTranscript();
  return b;
}

void BM_MessagesBody(benchmark::State& state) {
  const BigTranscript& b = bigTranscript();
  MessagesRequest request;
  request.model = "zoziri-sonnet-4-5";
  request.messages = b.view;
  request.system = "You are a benchmark.";
  request.maxTokens = 4096;
  request.cacheControl = CacheControl{};
  const MessagesDialect dialect{selectDialect(WireFamily::Messages, request.model), {}};
  for (auto _ : state) {
    // A new accounting for each body, so no counts carry over from one iteration to the next.
    ImageAccounting accounting;
    auto body = writeMessagesBody(request, dialect, accounting);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.textBytes));
}
BENCHMARK(BM_MessagesBody)->Unit(benchmark::kMicrosecond);

// The floor: the same texts escaped byte by byte (quote, backslash and control bytes only)
// into one string that doubles as it grows.
void BM_PlainEscapeLoop(benchmark::State& state) {
  const BigTranscript& b = bigTranscript();
  for (auto _ : state) {
    // Starts empty each time, so the cost of growing the string is part of the measurement.
    std::string out;
    for (std::string_view t : b.texts) {
      out += '"';
      for (const char c : t) {
        // Where char is signed, the UTF-8 bytes of é (0xC3 0xA9) would be negative and pass the
        // test below 0x20. The cast keeps them as ordinary bytes.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (u < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
      }
      out += '"';
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.textBytes));
}
BENCHMARK(BM_PlainEscapeLoop)->Unit(benchmark::kMicrosecond);

// The engine's escaper alone over the same texts: the share of the body writer's time that
// is string escaping.
void BM_EscaperOnly(benchmark::State& state) {
  const BigTranscript& b = bigTranscript();
  for (auto _ : state) {
    std::string out;
    for (std::string_view t : b.texts) engine::support::appendJsonString(out, t);
    benchmark::DoNotOptimize(out);
  }
  // Counts source bytes, not escaped output, so this rate can be set directly against the other
  // two.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.textBytes));
}
BENCHMARK(BM_EscaperOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
