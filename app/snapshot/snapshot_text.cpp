#include "app/snapshot/snapshot_text.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace app::snapshot {

const Workbench& noSecretsWorkbench() noexcept {
  // Made once and kept for the life of the process; it holds no secret and never changes.
  static const Workbench* empty = new (std::nothrow) Workbench{};
  return *empty;
}

bool holdsKnownSecrets(const Workbench* masking) noexcept {
  if (masking == nullptr) return false;
  if (masking->knownSecrets.primary != nullptr && masking->knownSecrets.primaryLength != 0) return true;
  for (const TaskSlot& task : masking->tasks)
    if (task.present != 0 && (task.bindingState == 1 || task.bindingState == 2) && task.bindingSecret.data != nullptr &&
        task.bindingSecret.size != 0)
      return true;
  return false;
}

namespace {

// Whether any of the eight bytes of v needs an escape: below 0x20, '"' or '\\'. Each test is
// the exact "some byte is less than n" word trick, so a word without one is skipped whole.
bool wordNeedsEscape(std::uint64_t v) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasLess = [](std::uint64_t x, std::uint64_t n) { return ((x - kOnes * n) & ~x & kHigh) != 0; };
  return hasLess(v, 0x20) || hasLess(v ^ (kOnes * '"'), 1) || hasLess(v ^ (kOnes * '\\'), 1);
}

}  // namespace

bool writePlainJsonBody(OutputSink& sink, std::string_view text) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    while (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (wordNeedsEscape(word)) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t n = 2;
    switch (c) {
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      case 0x08: escape[1] = 'b'; break;
      case 0x09: escape[1] = 't'; break;
      case 0x0A: escape[1] = 'n'; break;
      case 0x0C: escape[1] = 'f'; break;
      case 0x0D: escape[1] = 'r'; break;
      default:
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 0xF];
        n = 6;
        break;
    }
    if (!sink.write(text.substr(runStart, i - runStart)) || !sink.write({escape, n})) return false;
    runStart = i + 1;
  }
  return sink.write(text.substr(runStart)).has_value();
}

bool writePlainJsonString(OutputSink& sink, std::string_view text) noexcept {
  return sink.write("\"").has_value() && writePlainJsonBody(sink, text) && sink.write("\"").has_value();
}

}  // namespace app::snapshot
