// Per-thread scratch regions of text editing. Each is mapped on first use on the calling thread
// and kept for the thread's life, so an edit allocates nothing; a failed map ends the process.
#pragma once

#include <cstdint>

namespace ui::widgets {

// The reducer's output region: 1,097,728 bytes, of which the first 524,288 hold a new text.
constexpr std::uint64_t kReducerScratchBytes = 1097728;
// The admission region holding a rewritten input text.
constexpr std::uint64_t kAdmissionScratchBytes = 524288;

// Copies of a field's text (single-line inputs measured with line breaks as spaces, a view's
// selected text for the clipboard).
constexpr std::uint64_t kTextCopyScratchBytes = 524288;
// The arena packing area of a commit: three tables of 1,024 (start, end) pairs, then the bytes.
constexpr std::uint64_t kPackingScratchBytes = 3 * 1024 * 16 + 524288;

char* reducerScratch();
char* textCopyScratch();
char* packingScratch();
// Room for lineCapacity text lines of a laid-out field.
void* fieldLineScratch(std::uint64_t bytes);
// The region of the thread's last field layout, kept for the next one (its text and lines).
void* fieldLineCacheScratch(std::uint64_t bytes);
char* admissionScratch();
// The region a commit reduces a field's text into (524,288 bytes), kept with the text last
// committed on the thread so that the next edit of that text copies only from the edit on.
constexpr std::uint64_t kCommitTextScratchBytes = 524288;
char* commitTextScratch();
// The thread's hash states of the text last committed on it.
void* committedTextStateScratch(std::uint64_t bytes);
// The answer region of a compiled policy question (a header and at most a whole field's text).
constexpr std::uint64_t kHookAnswerScratchBytes = 524312;
std::uint8_t* hookAnswerScratch();

}  // namespace ui::widgets
