#include "app/snapshot/snapshot_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "app/base/known_secrets.h"
#include "app/stores/budget.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace app::snapshot {

const Workbench& noSecretsWorkbench() noexcept {
  // Made once and kept for the life of the process; it holds no secret and never changes.
  static const Workbench* empty = new (std::nothrow) Workbench{};
  return *empty;
}

bool holdsKnownSecrets(const Workbench* masking) noexcept {
  return masking != nullptr && (knownSecretCount() != 0 || gatherStateSecrets(*masking).count != 0);
}

namespace {

// A task whose credential is in the masking set: present, its binding pending or bound.
bool maskedCredential(const TaskSlot& task) noexcept {
  return task.present != 0 && (task.bindingState == 1 || task.bindingState == 2) && task.bindingSecret.data != nullptr &&
         task.bindingSecret.size != 0;
}

}  // namespace

bool occursIn(std::string_view text, std::string_view needle) noexcept {
  const std::size_t m = needle.size();
  if (m == 0 || m > text.size()) return false;
  if (m == 1) return std::memchr(text.data(), needle[0], text.size()) != nullptr;
  const char* p = text.data();
  const std::size_t starts = text.size() - m + 1;  // the places a match can start
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; starts - i >= 16; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + i + k + 1, needle.data() + 1, m - 2) == 0) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < starts; ++i)
    if (p[i] == needle[0] && p[i + m - 1] == needle[m - 1] && std::memcmp(p + i + 1, needle.data() + 1, m - 2) == 0)
      return true;
  return false;
}

StateSecrets gatherStateSecrets(const Workbench& masking) noexcept {
  StateSecrets g;
  const auto add = [&](std::string_view secret) noexcept {
    if (secret.empty()) return;
    for (std::size_t i = 0; i < g.count; ++i)
      if (g.secrets[i] == secret) return;
    g.secrets[g.count++] = secret;
  };
  add(primarySecret(masking));
  for (const TaskSlot& task : masking.tasks)
    if (maskedCredential(task)) add(task.bindingSecret.view());
  return g;
}

void SnapshotText::reusedText(std::string_view s) noexcept {
  const SnapshotTextReuse::Found found = reuse->find(SnapshotTextReuse::Kind::text, s, {});
  if (found.hit) {
    raw(found.output);
    return;
  }
  const std::size_t start = sink.length;
  writtenText(s);
  if (!failed && sink.drain == nullptr)
    reuse->keep(SnapshotTextReuse::Kind::text, s, {}, std::string_view(sink.data + start, sink.length - start), 0);
}

RedactedWriteResult SnapshotText::segmented(std::string_view text, std::span<const std::uint64_t> ends) noexcept {
  if (failed || masking == nullptr) return {errorNumber(Error::SnapshotTooLarge), 0};
  if (inputsOnly) {
    input(text);
    input({reinterpret_cast<const char*>(ends.data()), ends.size_bytes()});
    if (failed) return {errorNumber(error), 0};
    return {0, 0};
  }
  const bool reusable = reuse != nullptr && text.size() >= kReusedTextBytes;
  if (reusable) {
    const SnapshotTextReuse::Found found = reuse->find(SnapshotTextReuse::Kind::segmented, text, ends);
    if (found.hit) {
      raw(found.output);
      if (failed) return {errorNumber(error), 0};
      return {0, found.flag};
    }
  }
  const std::size_t start = sink.length;
  const RedactedWriteResult written = writeSegmentedTextRedacted(*masking, sink, text, ends);
  if (reusable && written.error == 0 && sink.drain == nullptr)
    reuse->keep(SnapshotTextReuse::Kind::segmented, text, ends, std::string_view(sink.data + start, sink.length - start),
                written.flag);
  return written;
}

bool SnapshotText::holdsSecret(std::string_view s) noexcept {
  if (plain()) return false;
  if (inputsOnly) {
    input(s);
    return false;
  }
  for (std::size_t i = 0; i < state.count; ++i)
    if (occursIn(s, state.secrets[i])) return true;
  return !forEachKnownSecret([&](std::string_view secret) noexcept { return !occursIn(s, secret); });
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

bool needsEscape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// The position of the first byte at or after `from` that needs an escape, or the text's size:
// sixteen bytes a step where the processor has SSE2 (every x86-64 one), then eight, then one.
std::size_t nextEscape(std::string_view text, std::size_t from) noexcept {
  const char* p = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; text.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);  // v <= 0x1F, unsigned
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (wordNeedsEscape(word)) break;
  }
  for (; i < text.size(); ++i)
    if (needsEscape(static_cast<unsigned char>(p[i]))) return i;
  return i;
}

// All of `bytes` or nothing, copied here when they fit and through the sink's write otherwise.
bool put(OutputSink& sink, std::string_view bytes) noexcept {
  if (bytes.size() <= sink.capacity - sink.length) {
    if (!bytes.empty()) std::memcpy(sink.data + sink.length, bytes.data(), bytes.size());
    sink.length += bytes.size();
    return true;
  }
  return sink.write(bytes).has_value();
}

// Writes the escape of a byte that needs one to `out` and returns its length (two or six).
std::size_t escapeOf(unsigned char c, char* out) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case 0x08: out[1] = 'b'; return 2;
    case 0x09: out[1] = 't'; return 2;
    case 0x0A: out[1] = 'n'; return 2;
    case 0x0C: out[1] = 'f'; return 2;
    case 0x0D: out[1] = 'r'; return 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      return 6;
  }
}

}  // namespace

bool writePlainJsonBody(OutputSink& sink, std::string_view text) noexcept {
#if defined(__SSE2__)
  // With room for the worst case (every byte a six-byte escape) and one block more, the text is
  // escaped while it is copied, sixteen bytes a step: a block is stored whole, and only the bytes
  // before its first escape are kept. Nothing is written past the room.
  const std::size_t room = sink.capacity - sink.length;
  if (room >= 16 && text.size() <= (room - 16) / 6) {
    const char* p = text.data();
    char* out = sink.data + sink.length;
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    std::size_t i = 0;
    while (text.size() - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);
      const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask == 0) {
        i += 16;
        out += 16;
        continue;
      }
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      out += k;
      i += k;
      out += escapeOf(static_cast<unsigned char>(p[i]), out);
      ++i;
    }
    for (; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (needsEscape(c))
        out += escapeOf(c, out);
      else
        *out++ = static_cast<char>(c);
    }
    sink.length = static_cast<std::size_t>(out - sink.data);
    return true;
  }
#endif
  std::size_t runStart = 0;
  for (std::size_t i = nextEscape(text, 0); i < text.size(); i = nextEscape(text, i + 1)) {
    char escape[6];
    const std::size_t n = escapeOf(static_cast<unsigned char>(text[i]), escape);
    if (!put(sink, text.substr(runStart, i - runStart)) || !put(sink, {escape, n})) return false;
    runStart = i + 1;
  }
  return put(sink, text.substr(runStart));
}

bool writePlainJsonString(OutputSink& sink, std::string_view text) noexcept {
  return put(sink, "\"") && writePlainJsonBody(sink, text) && put(sink, "\"");
}

}  // namespace app::snapshot
