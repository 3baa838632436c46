// Warning lines of the canvas frame compiler. A line is built in a small buffered writer over a
// stdio stream and written under the stream's lock: "warning", the scope in parentheses (the
// level word and the scope coloured when the stream is a terminal), ": ", the message and a line
// feed. The first write error abandons the rest of the line; the caller's frame fails with its
// own status either way.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace ui::frame {

inline constexpr std::string_view kCanvasFrameLogScope = "orbel_canvas_frame";

struct CanvasLogWriter {
  std::FILE* stream;
  bool colour;
  char buffer[128];
  std::size_t used = 0;
  int error = 0;  // errno of the first failed write (EIO when it set none); 0 while none failed
};

// Appends text, writing the buffer out whenever it fills. Answers the writer's error.
int appendCanvasLog(CanvasLogWriter& writer, std::string_view text) noexcept;
// Writes out what is buffered and flushes the stream. Answers the writer's error.
int flushCanvasLog(CanvasLogWriter& writer) noexcept;
// Appends "(", the scope and ")". Answers the writer's error.
int writeCanvasFrameLogScope(CanvasLogWriter& writer, std::string_view scope) noexcept;

// One warning line of the scope orbel_canvas_frame to the stream. Answers 0 or the write error.
int writeCanvasFrameWarning(std::FILE* stream, std::string_view message) noexcept;

}  // namespace ui::frame
