// Per-thread scratch regions of text editing. Each is mapped on first use on the calling thread
// and kept for the thread's life, so an edit allocates nothing; a failed map ends the process.
#pragma once

#include <cstdint>

namespace ui::widgets {

// The reducer's output region: 1,097,728 bytes, of which the first 524,288 hold a new text.
constexpr std::uint64_t kReducerScratchBytes = 1097728;
// The admission region holding a rewritten input text.
constexpr std::uint64_t kAdmissionScratchBytes = 524288;

char* reducerScratch();
char* admissionScratch();

}  // namespace ui::widgets
