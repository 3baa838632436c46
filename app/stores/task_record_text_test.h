// Test helper: a task record's JSON text as the writer makes it, and that text with one piece
// replaced, for the reader's tests of damaged and hand-edited records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_record_writer.h"

namespace app::testing_sample {

inline std::string writtenTaskRecord(const TaskImage& task, std::size_t capacity = 1 << 20) {
  std::string out(capacity, '\0');
  HistoryJsonWriter w(out.data(), out.size());
  EXPECT_TRUE(writeTaskRecordJson(w, task).has_value());
  out.resize(w.size());
  return out;
}

// The first occurrence of `from` replaced by `to`; a text without it fails the test.
inline std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace app::testing_sample
