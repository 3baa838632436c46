// Test-only: a journal extension hook standing in for an application's. It answers the journal
// codec's requests (operation 286) with the test codec of journal_test_codec.h; every other
// request is answered with nothing, which the caller's checks refuse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/session_journal/internal/byte_order.h"
#include "ui/session_journal/journal_test_codec.h"

namespace ui::journal_testing {

inline std::size_t journalTestHook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  if (length < 2) return 0;
  if (loadLittle16(r) == kJournalCodecOperation) return testJournalCodec(request, length, answer, capacity);
  return 0;
}

}  // namespace ui::journal_testing
