// The answer text of the platform's open dialog (PlatformInterface.showOpenDialog): the chosen
// paths in the platform's order, separated by one line feed, with the number of paths beside it.
// A path that holds a line feed itself (a POSIX file name may) carries each of its line feeds as
// a zero byte, which no path can hold; every other byte is written as it is, so a list of
// ordinary paths is exactly the line-feed-separated text. Each platform writes its answer with
// appendOpenDialogPath and every caller reads it with OpenDialogPathReader, so both ends agree.
// No allocation; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// The bytes one more path takes in an answer that already holds `written` paths: the path, and
// a line feed before it unless it is the first.
[[nodiscard]] constexpr std::size_t openDialogPathBytes(std::string_view path, std::size_t written) noexcept {
  return path.size() + (written > 0 ? 1 : 0);
}

// Appends the path (its line feeds written as zero bytes) to the answer in buffer[0, capacity),
// whose first `used` bytes hold `written` paths; `used` grows. False, with nothing written, when
// the path does not fit.
[[nodiscard]] bool appendOpenDialogPath(char* buffer, std::size_t capacity, std::size_t& used, std::size_t written,
                                        std::string_view path) noexcept;

// Reads an answer text path by path, turning the zero bytes of each path back into line feeds in
// place (the text is the caller's buffer). Pieces are cut at every line feed: two adjacent line
// feeds give an empty path, a final line feed adds none, a last piece without one is a path.
class OpenDialogPathReader {
 public:
  explicit OpenDialogPathReader(std::span<char> text) noexcept : text_(text) {}
  // The next path, or nothing once the text is read.
  [[nodiscard]] std::optional<std::string_view> next() noexcept;

 private:
  std::span<char> text_;
  std::size_t at_ = 0;
};

// The paths of an answer text, copied out and decoded.
[[nodiscard]] std::vector<std::string> openDialogPaths(std::string_view text);

// The answer text of the paths, as a platform writes it.
[[nodiscard]] std::string openDialogAnswer(std::span<const std::string_view> paths);

}  // namespace ui
