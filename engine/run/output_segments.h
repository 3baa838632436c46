// Output segments and the answer recorder.
//
// The loop divides the model's visible output into segments. Closing a segment says what
// becomes of its text (drop, commit, keep, fallback, none), tells the run's segment observer,
// and updates the AnswerRecorder's three texts: the text being gathered, the committed answer
// and a fallback answer used only while nothing was committed.
//
// Each recorder text holds at most 4 MiB (kAnswerTextCap); bytes past the cap are dropped and
// the truncated flag is set, as it is when growing a text or the segment list fails. Nothing
// here locks: a segment and its recorder belong to the loop's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::run {

inline constexpr std::size_t kAnswerTextCap = 4194304;

// Three bits.
enum class SegmentClose : std::uint8_t { Drop = 0, Commit = 1, Keep = 2, Fallback = 3, None = 4 };

// The event the observer receives when a segment closes.
inline constexpr std::uint8_t kSegmentEndEventTag = 22;

struct SegmentEndEvent {
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t word = 0;
  std::uint64_t segmentValue = 0;
  std::array<std::uint32_t, 3> values{};
  SegmentClose kind = SegmentClose::None;
  std::uint16_t code = 0;
  std::uint8_t flag = 0;
  std::uint8_t tag = kSegmentEndEventTag;
};

struct ClosedSegment {
  std::uint64_t segmentValue = 0;
  std::array<std::uint32_t, 3> values{};
  SegmentClose kind = SegmentClose::None;
  std::uint16_t code = 0;
  std::uint8_t flag = 0;
};

struct AnswerRecorder {
  std::vector<ClosedSegment> segments;
  std::string current;
  std::string committed;
  std::string fallback;
  bool committedSet = false;
  bool fallbackSet = false;
  bool truncated = false;
  // A seam for tests: asked before a text or the segment list grows to the given capacity;
  // false makes the growth fail as an exhausted allocation would.
  std::function<bool(std::size_t capacity)> growthCheckForTesting;
};

// One per run, owned by the loop.
struct OutputSegment {
  std::function<void(const SegmentEndEvent&)> observer;
  AnswerRecorder* recorder = nullptr;
  // The open segment's working fields, cleared when it closes.
  std::array<std::uint32_t, 3> values{};
  std::uint16_t code = 0;
  std::uint8_t flag = 0;
  bool open = false;
  std::uint64_t segmentValue = 0;
  // Closings other than keep and none.
  std::uint32_t countedClosings = 0;
  // Handed to the observer with every event.
  std::array<std::uint8_t, 16> identity{};
  std::uint64_t word = 0;
};

// Closes an open segment with `kind`; `text` is the last piece of its output (may be empty).
// A segment that is not open is left alone and no observer is called.
void closeOutputSegment(OutputSegment& segment, SegmentClose kind, std::string_view text);

// Appends within the cap; sets the recorder's truncated flag for dropped bytes.
void appendCapped(AnswerRecorder& recorder, std::string& buffer, std::string_view text);

// Exchanges two texts with their capacities.
void swapTexts(std::string& a, std::string& b) noexcept;

}  // namespace engine::run
