/*
 * Closes output segments and moves their text between the recorder's three buffers. A close first
 * takes the segment's working fields and resets them, then calls the observer, then adds an entry
 * to the segment list, and last moves the text as the kind demands. When a buffer or the list
 * cannot grow, the truncated flag is set and the close still runs its remaining steps.
 */
#include "engine/run/output_segments.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <new>
#include <stdexcept>

namespace engine::run {
namespace {

// Reserves before the caller writes, so the push_back or append that follows needs no allocation;
// on false the container is unchanged.
bool grow(AnswerRecorder& recorder, auto& container, std::size_t capacity) {
  if (recorder.growthCheckForTesting && !recorder.growthCheckForTesting(capacity)) return false;
  try {
    container.reserve(capacity);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Adds half again plus a fixed extra, so repeated small appends seldom reallocate: 100 needed
// bytes with an extra of 128 give 100 + 50 + 128 = 278. Clamping at the maximum keeps a wrapped
// sum from asking for less than is needed.
std::size_t saturatingGrowth(std::size_t needed, std::size_t extra) noexcept {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  std::size_t capacity = needed;
  capacity = capacity > max - needed / 2 ? max : capacity + needed / 2;
  return capacity > max - extra ? max : capacity + extra;
}

void recordClosedSegment(AnswerRecorder& recorder, const ClosedSegment& entry) {
  const std::size_t needed = recorder.segments.size() + 1;
  if (needed > recorder.segments.capacity() &&
      !grow(recorder, recorder.segments, needed + needed / 2 + 5)) {
    recorder.truncated = true;
    return;
  }
  recorder.segments.push_back(entry);
}

}  // namespace

void swapTexts(std::string& a, std::string& b) noexcept { a.swap(b); }

void appendCapped(AnswerRecorder& recorder, std::string& buffer, std::string_view text) {
  // Leaves first, so an empty piece does not mark a full buffer as truncated.
  if (text.empty()) return;
  if (buffer.size() >= kAnswerTextCap) {
    recorder.truncated = true;
    return;
  }
  const std::size_t room = kAnswerTextCap - buffer.size();
  if (text.size() > room) {
    text = text.substr(0, room);
    recorder.truncated = true;
  }
  const std::size_t needed = buffer.size() + text.size();
  if (needed > buffer.capacity() && !grow(recorder, buffer, saturatingGrowth(needed, 128))) {
    recorder.truncated = true;
    return;
  }
  buffer.append(text);
}

void closeOutputSegment(OutputSegment& segment, SegmentClose kind, std::string_view text) {
  if (!segment.open) return;

  // Copied out before the reset, so the observer gets the old values while the segment itself is
  // already closed.
  const std::array<std::uint32_t, 3> values = segment.values;
  const std::uint16_t code = segment.code;
  const std::uint8_t flag = segment.flag;
  const std::uint64_t segmentValue = segment.segmentValue;
  segment.values = {};
  segment.code = 0;
  segment.flag = 0;
  segment.open = false;
  segment.segmentValue = 0;
  if (kind != SegmentClose::Keep && kind != SegmentClose::None) {
    assert(segment.countedClosings < std::numeric_limits<std::uint32_t>::max());
    ++segment.countedClosings;
  }

  if (segment.observer) {
    SegmentEndEvent event;
    event.identity = segment.identity;
    event.word = segment.word;
    event.segmentValue = segmentValue;
    event.values = values;
    event.kind = kind;
    event.code = code;
    event.flag = flag;
    segment.observer(event);
  }

  AnswerRecorder* recorder = segment.recorder;
  if (recorder == nullptr) return;
  recordClosedSegment(*recorder, ClosedSegment{segmentValue, values, kind, code, flag});

  switch (kind) {
    case SegmentClose::Drop:
      recorder->current.clear();
      break;
    case SegmentClose::Commit:
      appendCapped(*recorder, recorder->current, text);
      // The old answer lands in current and is cleared there, so a commit replaces the earlier
      // answer rather than extending it.
      swapTexts(recorder->current, recorder->committed);
      recorder->current.clear();
      recorder->committedSet = true;
      recorder->fallback.clear();
      recorder->fallbackSet = false;
      break;
    case SegmentClose::Keep:
      appendCapped(*recorder, recorder->current, text);
      break;
    case SegmentClose::Fallback:
      appendCapped(*recorder, recorder->current, text);
      // A later fallback replaces an earlier one; once an answer is committed, the text is
      // discarded.
      if (!recorder->committedSet) {
        swapTexts(recorder->current, recorder->fallback);
        recorder->fallbackSet = true;
      }
      recorder->current.clear();
      break;
    case SegmentClose::None:
      break;
  }
}

}  // namespace engine::run
