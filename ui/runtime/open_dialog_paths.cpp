/*
 * Packs chosen paths into one text and takes them apart again, swapping line feeds inside a path
 * with zero bytes on the way in and back on the way out.
 */
#include "ui/runtime/open_dialog_paths.h"

#include <cstring>

namespace ui {

bool appendOpenDialogPath(char* buffer, std::size_t capacity, std::size_t& used, std::size_t written,
                          std::string_view path) noexcept {
  const std::size_t need = openDialogPathBytes(path, written);
  // Testing used against capacity first keeps the unsigned subtraction from wrapping.
  if (buffer == nullptr || used > capacity || capacity - used < need) return false;
  if (written > 0) buffer[used++] = '\n';
  for (const char c : path) buffer[used++] = c == '\n' ? '\0' : c;
  return true;
}

std::optional<std::string_view> OpenDialogPathReader::next() noexcept {
  if (at_ >= text_.size()) return std::nullopt;
  const std::size_t start = at_;
  std::size_t end = start;
  while (end < text_.size() && text_[end] != '\n') {
    if (text_[end] == '\0') text_[end] = '\n';
    ++end;
  }
  // After a last piece without a line feed this is one past the size, which the check at the top
  // accepts.
  at_ = end + 1;  // past the line feed, or past the end
  return std::string_view(text_.data() + start, end - start);
}

std::vector<std::string> openDialogPaths(std::string_view text) {
  // The reader decodes in place, so it works on a copy.
  std::string copy(text);
  std::vector<std::string> out;
  OpenDialogPathReader reader{std::span<char>(copy.data(), copy.size())};
  while (auto path = reader.next()) out.emplace_back(*path);
  return out;
}

std::string openDialogAnswer(std::span<const std::string_view> paths) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) bytes += openDialogPathBytes(paths[i], i);
  std::string text(bytes, '\0');
  std::size_t used = 0;
  // The text was sized by the same byte count, so each append fits.
  for (std::size_t i = 0; i < paths.size(); ++i) (void)appendOpenDialogPath(text.data(), text.size(), used, i, paths[i]);
  return text;
}

}  // namespace ui
