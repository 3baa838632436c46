#include "app/stores/budget.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/base/known_secrets.h"
#include "app/stores/history_vocabulary.h"

namespace app {
namespace {

char gSentinel[1];

std::uint64_t remaining(const Workbench& state) noexcept {
  const std::uint64_t limit = state.limits.budgetLimit;
  return state.budgetUsed >= limit ? 0 : limit - state.budgetUsed;
}

bool inMaskingSet(const TaskSlot& task) noexcept {
  return task.present != 0 && (task.bindingState == 1 || task.bindingState == 2) && task.bindingSecret.size != 0 &&
         task.bindingSecret.data != nullptr;
}

bool secretAt(std::string_view text, std::size_t s, std::string_view secret) noexcept {
  return !secret.empty() && secret.size() <= text.size() - s &&
         std::memcmp(text.data() + s, secret.data(), secret.size()) == 0;
}

std::size_t toBoundary(std::string_view text, std::size_t e) noexcept {
  while (e < text.size() && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) ++e;
  return e;
}

// How many distinct secrets one search of a text remembers so as not to search a repeat of one
// again (the masking set repeats itself: a provider's key is held by each task bound to it and
// captured for each of them too). Every secret of the set is compared with those remembered,
// and a short text's search costs about what a few such compares cost: with many distinct
// secrets of one length (an MCP server's tokens) a longer list made each check of a short text
// several times slower than searching every secret. A few providers' keys fit; a secret past
// the list is searched, as it would be without it.
constexpr std::size_t kSearchedSecrets = 8;

bool occurs(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty() || needle.size() > text.size()) return false;
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// The first occurrence of `secret` starting at or after `from`, or npos.
std::size_t nextOccurrence(std::string_view text, std::size_t from, std::string_view secret) noexcept {
  if (secret.empty() || from >= text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, secret.data(), secret.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// The number of leading ASCII bytes of s, at most max; 16 bytes at a time where SSE2 is there.
std::size_t asciiRun(const char* s, std::size_t max) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  while (i + 16 <= max) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const int high = _mm_movemask_epi8(block);
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i < max && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// One walk of the copier: the character at p is masked when the secret starts inside it, else
// copied; stops before the first piece that does not fit `capacity`. With `out` null it only
// measures. Occurrences are found by a substring search, so text without secrets is walked
// one character at a time and copied in runs.
struct CopyWalk {
  std::uint64_t consumed = 0;  // p at the end
  std::uint64_t written = 0;   // o at the end
  bool redacted = false;
};

CopyWalk walkCopy(std::string_view text, std::uint64_t capacity, std::string_view secret, char* out) noexcept {
  CopyWalk w;
  std::size_t p = 0;
  std::size_t o = 0;
  std::size_t next = nextOccurrence(text, 0, secret);
  std::size_t runStart = 0;  // bytes from runStart to p are copied unchanged, not yet written
  const auto flush = [&](std::size_t upTo) {
    if (out != nullptr && upTo > runStart) std::memcpy(out + o - (upTo - runStart), text.data() + runStart, upTo - runStart);
  };
  while (p < text.size()) {
    // ASCII bytes are one-byte characters: a run of them that no occurrence starts in and that
    // fits is taken at once.
    const std::size_t stop = next == std::string_view::npos ? text.size() : next;
    const std::size_t ascii = asciiRun(text.data() + p, std::min<std::size_t>(stop - p, capacity - o));
    if (ascii > 0) {
      p += ascii;
      o += ascii;
      continue;
    }
    const std::size_t n = utf8CharLength(text, p);
    if (next != std::string_view::npos && next < p + n) {
      const std::size_t e = *findUtf8Substring(text, p, secret);
      const std::size_t k = std::min<std::size_t>(e - p, 3);
      if (k > capacity - o) break;
      flush(p);
      if (out != nullptr) std::memset(out + o, '*', k);
      o += k;
      p = e;
      runStart = p;
      w.redacted = true;
      next = nextOccurrence(text, p, secret);
      continue;
    }
    if (n > capacity - o) break;
    p += n;
    o += n;
  }
  flush(p);
  w.consumed = p;
  w.written = o;
  return w;
}

// The last character boundary at or before i in valid UTF-8: the boundaries there are exactly
// the bytes that are not continuation bytes.
std::size_t boundaryAtOrBefore(std::string_view text, std::size_t i) noexcept {
  while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The same walk for valid UTF-8, where a character boundary can be found from any byte: only
// the occurrences are visited, and the text between them is copied whole (or cut at the last
// boundary that fits).
CopyWalk validUtf8Copy(std::string_view text, std::uint64_t capacity, std::string_view secret, char* out) noexcept {
  CopyWalk w;
  std::size_t pos = 0;
  std::size_t o = 0;
  std::size_t next = nextOccurrence(text, 0, secret);
  for (;;) {
    const std::size_t runEnd = next == std::string_view::npos ? text.size() : boundaryAtOrBefore(text, next);
    const std::size_t room = capacity - o;
    const bool cut = runEnd - pos > room;
    const std::size_t end = cut ? boundaryAtOrBefore(text, pos + room) : runEnd;
    if (out != nullptr && end > pos) std::memcpy(out + o, text.data() + pos, end - pos);
    o += end - pos;
    pos = end;
    if (cut || next == std::string_view::npos) break;
    const std::size_t e = *findUtf8Substring(text, pos, secret);
    const std::size_t k = std::min<std::size_t>(e - pos, 3);
    if (k > capacity - o) break;
    if (out != nullptr) std::memset(out + o, '*', k);
    o += k;
    pos = e;
    w.redacted = true;
    next = nextOccurrence(text, pos, secret);
  }
  w.consumed = pos;
  w.written = o;
  return w;
}

}  // namespace

std::string_view primarySecret(const Workbench& state) noexcept {
  const KnownSecretRecord& k = state.knownSecrets;
  if (k.primary == nullptr || k.primaryLength == 0) return {};
  return {k.primary, std::min(k.primaryLength, k.primaryCapacity)};
}

char* budgetSentinel() noexcept { return gSentinel; }

std::expected<void, Error> reserveBudget(Workbench& state, std::uint64_t n) noexcept {
  if (n > remaining(state)) return std::unexpected(Error::ProjectionCapacity);
  state.budgetUsed += n;
  return {};
}

std::uint64_t stateBudgetRoom(const Workbench& state, std::uint64_t reserve) noexcept {
  const std::uint64_t left = remaining(state);
  return left > reserve ? left - reserve : 0;
}

bool taskHistoryFull(const Workbench& state) noexcept { return remaining(state) < state.limits.assistantBytes; }

void chargeStateBudget(Workbench& state, std::uint64_t n) noexcept { state.budgetUsed += n; }
void refundStateBudget(Workbench& state, std::uint64_t n) noexcept { state.budgetUsed -= n; }
void adjustStateBudget(Workbench& state, std::uint64_t oldSize, std::uint64_t newSize) noexcept {
  state.budgetUsed = state.budgetUsed - oldSize + newSize;
}

std::uint64_t stateBudgetRemaining(const Workbench& state, std::uint64_t currentSize) noexcept {
  const std::uint64_t limit = state.limits.budgetLimit;
  // currentSize + limit - used, without wrapping either way.
  if (state.budgetUsed > limit) {
    const std::uint64_t over = state.budgetUsed - limit;
    return currentSize > over ? currentSize - over : 0;
  }
  const std::uint64_t room = limit - state.budgetUsed;
  return currentSize > UINT64_MAX - room ? UINT64_MAX : currentSize + room;
}

std::expected<BudgetedBlock, Error> allocWithinStateBudget(Workbench& state, std::uint64_t n) noexcept {
  if (n > remaining(state)) return std::unexpected(Error::ProjectionCapacity);
  if (n == 0) return BudgetedBlock{gSentinel, 0};
  auto* block = static_cast<char*>(state.allocator->allocate(n));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  state.budgetUsed += n;
  return BudgetedBlock{block, n};
}

std::expected<BudgetedBlock, Error> allocStateBytes(Workbench& state, std::uint64_t n) noexcept {
  if (n == 0) return BudgetedBlock{gSentinel, 0};
  auto* block = static_cast<char*>(state.allocator->allocate(n));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  return BudgetedBlock{block, n};
}

void freeStateBytes(Workbench& state, void* pointer, std::uint64_t n) noexcept {
  if (n > 0) state.allocator->free(pointer, n);
}

void freeBudgeted(Workbench& state, void* pointer, std::uint64_t n) noexcept {
  state.budgetUsed -= n;
  if (n > 0) state.allocator->free(pointer, n);
}

std::expected<BudgetedBlock, Error> dupeBudgetedString(Workbench& state, std::string_view text,
                                                       std::uint64_t limit) noexcept {
  if (text.size() > limit || text.size() > remaining(state)) return std::unexpected(Error::ProjectionCapacity);
  auto block = allocWithinStateBudget(state, text.size());
  if (!block) return std::unexpected(block.error());
  if (!text.empty()) std::memcpy(block->pointer, text.data(), text.size());
  return block;
}

std::expected<void, Error> growBufferWithinBudget(Workbench& state, StateBuffer& buffer, std::string_view data,
                                                  std::uint64_t limit) noexcept {
  const std::uint64_t n = data.size();
  if (buffer.length > limit || n > limit - buffer.length) return std::unexpected(Error::ProjectionCapacity);
  const std::uint64_t needed = buffer.length + n;
  if (needed > buffer.capacity) {
    const std::uint64_t step = std::max<std::uint64_t>(buffer.capacity / 2, 1024);
    const std::uint64_t grown = buffer.capacity > UINT64_MAX - step ? UINT64_MAX : buffer.capacity + step;
    const std::uint64_t capacity = std::min(limit, std::max(needed, grown));
    const std::uint64_t extra = capacity - buffer.capacity;
    if (extra > remaining(state)) return std::unexpected(Error::ProjectionCapacity);
    char* block = nullptr;
    if (buffer.data == nullptr || buffer.capacity == 0) {
      block = static_cast<char*>(state.allocator->allocate(capacity));
    } else {
      block = static_cast<char*>(state.allocator->remap(buffer.data, buffer.capacity, 0, capacity));
      if (block == nullptr) {
        block = static_cast<char*>(state.allocator->allocate(capacity));
        if (block != nullptr) {
          std::memcpy(block, buffer.data, buffer.length);
          state.allocator->free(buffer.data, buffer.capacity);
        }
      }
    }
    if (block == nullptr) return std::unexpected(Error::OutOfMemory);
    buffer.data = block;
    buffer.capacity = capacity;
    state.budgetUsed += extra;
  }
  if (n > 0) std::memcpy(buffer.data + buffer.length, data.data(), n);
  buffer.length = needed;
  return {};
}

std::optional<std::uint64_t> findUtf8Substring(std::string_view text, std::uint64_t position,
                                               std::string_view secret) noexcept {
  if (secret.empty() || position >= text.size()) return std::nullopt;
  const std::size_t n = utf8CharLength(text, position);
  std::size_t end = 0;
  for (std::size_t s = position; s < position + n; ++s)
    if (secretAt(text, s, secret)) end = std::max(end, s + secret.size());
  if (end == 0) return std::nullopt;
  // A secret whose end repeats its beginning can occur again before this occurrence ends. That
  // occurrence is masked with this one, up to its own end: masking only to the first end would
  // show the second one's tail, and so the whole secret ("aba" in "ababa" would leave "ba").
  // Unless one begins right at the end: the next mask starts there and covers every such tail.
  end = toBoundary(text, end);
  for (std::size_t from = position + n; from < end && !secretAt(text, end, secret);) {
    const std::size_t window = std::min(text.size(), end - 1 + secret.size());
    if (window < from + secret.size()) break;
    const void* hit = ::memmem(text.data() + from, window - from, secret.data(), secret.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (at + secret.size() > end) end = toBoundary(text, at + secret.size());
    from = at + 1;
  }
  return end;
}

std::optional<std::uint64_t> matchSecretAt(const Workbench& state, std::string_view text,
                                           std::uint64_t position) noexcept {
  if (position >= text.size()) return std::nullopt;
  const std::string_view primary = primarySecret(state);
  // The longest secret of the masking set that begins at byte s.
  const auto longestAt = [&](std::size_t s) noexcept {
    std::size_t primaryMatch = secretAt(text, s, primary) ? primary.size() : 0;
    std::size_t taskMatch = 0;
    for (const TaskSlot& task : state.tasks) {
      if (!inMaskingSet(task)) continue;
      const std::string_view secret = task.bindingSecret.view();
      if (secret.size() > taskMatch && secretAt(text, s, secret)) taskMatch = secret.size();
    }
    std::size_t match = std::max(primaryMatch, taskMatch);
    forEachKnownSecret([&](std::string_view secret) noexcept {
      if (secret.size() > match && secretAt(text, s, secret)) match = secret.size();
      return true;
    });
    return match;
  };
  const std::size_t n = utf8CharLength(text, position);
  std::size_t end = 0;
  for (std::size_t s = position; s < position + n; ++s)
    if (const std::size_t match = longestAt(s); match != 0) end = std::max(end, s + match);
  if (end == 0) return std::nullopt;
  // A secret that begins inside the span and reaches past it is masked to its end as well, so
  // no tail of an overlapping secret is left in the clear after the span.
  for (std::size_t s = position + n; s < end; ++s)
    if (const std::size_t match = longestAt(s); match != 0) end = std::max(end, s + match);
  return toBoundary(text, end);
}

std::uint64_t firstSecretStart(const Workbench& state, std::string_view text, std::uint64_t from,
                               std::uint64_t to) noexcept {
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(to, text.size()));
  const auto start = static_cast<std::size_t>(from);
  std::size_t first = end;
  // A secret searched already is not searched again (kSearchedSecrets): a later search of the
  // same text, in a window no larger, finds nothing the first did not.
  std::string_view searched[kSearchedSecrets];
  std::size_t count = 0;
  // An occurrence that begins before `first` lies inside [start, first - 1 + its length), so each
  // search is bounded by the earliest start found so far.
  const auto look = [&](std::string_view secret) noexcept {
    if (secret.empty() || first <= start) return;
    for (std::size_t i = 0; i < count; ++i)
      if (searched[i] == secret) return;
    if (count < kSearchedSecrets) searched[count++] = secret;
    const std::size_t limit = std::min(text.size(), first - 1 + secret.size());
    if (limit - start < secret.size()) return;
    const void* hit = ::memmem(text.data() + start, limit - start, secret.data(), secret.size());
    if (hit != nullptr) first = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  };
  if (start >= end) return end;
  look(primarySecret(state));
  for (const TaskSlot& task : state.tasks)
    if (inMaskingSet(task)) look(task.bindingSecret.view());
  forEachKnownSecret([&](std::string_view secret) noexcept {
    look(secret);
    return first > start;
  });
  return first;
}

bool containsKnownSecret(const Workbench& state, std::string_view text) noexcept {
  // Each search walks the whole text (a history save's is the whole file), and the set repeats
  // itself: tasks bound to one provider hold its key, which each bound task also keeps in the
  // captured set beside the provider's own entry. A secret searched already is not searched
  // again (kSearchedSecrets).
  std::string_view searched[kSearchedSecrets];
  std::size_t count = 0;
  const auto found = [&](std::string_view secret) noexcept {
    if (secret.empty()) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (searched[i] == secret) return false;
    if (count < kSearchedSecrets) searched[count++] = secret;
    return occurs(text, secret);
  };
  if (found(primarySecret(state))) return true;
  for (const TaskSlot& task : state.tasks)
    if (inMaskingSet(task) && found(task.bindingSecret.view())) return true;
  // The captured set's texts are read under its lock: the views kept of them are compared only
  // within this visit.
  return !forEachKnownSecret([&](std::string_view secret) noexcept { return !found(secret); });
}

namespace {

// The text with every occurrence of a secret of the known-secret set (app/base/known_secrets.h)
// masked by the shrinking rule, in a block of the state's allocator that the caller zeroes and
// frees; none when no such secret occurs. When memory runs out the copy fails: an unmasked
// secret in the state would be refused by every later history save.
struct PreMasked {
  char* block = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t length = 0;
  bool failed = false;  // a secret occurs, but no block could be had to mask it in
};

// Where the first occurrence of any secret of the known-secret set at or after `from` begins;
// the text's size when there is none.
std::size_t nextKnownOccurrence(std::string_view text, std::size_t from) noexcept {
  std::size_t next = text.size();
  forEachKnownSecret([&](std::string_view secret) noexcept {
    next = std::min(next, nextOccurrence(text, from, secret));
    return true;
  });
  return next;
}

// The first occurrence of `secret` that begins in [from, before), or npos: only the bytes such
// an occurrence can cover are searched.
std::size_t occurrenceBefore(std::string_view text, std::size_t from, std::size_t before,
                             std::string_view secret) noexcept {
  if (secret.empty() || from >= before) return std::string_view::npos;
  const std::size_t window = std::min(text.size(), before - 1 + secret.size());
  if (window < from + secret.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, window - from, secret.data(), secret.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// Masks every occurrence of every secret of the known-secret set by the shrinking rule, in one
// walk over the text as it came. Masking one secret after the other would not do: a secret that
// begins inside another's occurrence and runs past it is no longer found once that occurrence is
// masked, and its tail would stay in the clear. So a mask covers, besides the longest occurrence
// at its start, every occurrence of any of them that begins inside it, to that one's end.
void maskKnownSecretsShrinking(char* text, std::uint64_t& length) noexcept {
  const std::string_view whole(text, static_cast<std::size_t>(length));
  // A character is at most four bytes: one that ends before the next occurrence starts none.
  constexpr std::size_t kLongestCharacter = 4;
  std::size_t r = 0;
  std::size_t w = 0;
  std::size_t next = nextKnownOccurrence(whole, 0);
  while (r < whole.size()) {
    if (next < r) next = nextKnownOccurrence(whole, r);
    std::size_t end = 0;
    if (next < r + kLongestCharacter) {
      forEachKnownSecret([&](std::string_view secret) noexcept {
        if (const auto e = findUtf8Substring(whole, r, secret)) end = std::max(end, static_cast<std::size_t>(*e));
        return true;
      });
    }
    if (end == 0) {
      const std::size_t n = std::min(utf8CharLength(whole, r), whole.size() - r);
      std::memmove(text + w, text + r, n);
      w += n;
      r += n;
      continue;
    }
    // Bytes from r on are still the text as it came (the masks are written behind the walk), so
    // the occurrences inside the mask are searched before its '*' are written.
    for (bool grew = true; grew;) {
      grew = false;
      forEachKnownSecret([&](std::string_view secret) noexcept {
        for (std::size_t at = occurrenceBefore(whole, r + 1, end, secret); at != std::string_view::npos;
             at = occurrenceBefore(whole, at + 1, end, secret)) {
          if (at + secret.size() > end) {
            end = toBoundary(whole, at + secret.size());
            grew = true;
          }
        }
        return true;
      });
    }
    const std::size_t stars = std::min<std::size_t>(end - r, 3);
    std::memset(text + w, '*', stars);
    w += stars;
    r = end;
  }
  length = w;
}

PreMasked preMaskKnownSecrets(const Workbench& state, std::string_view text) noexcept {
  PreMasked m;
  if (knownSecretCount() == 0 || text.empty()) return m;
  if (forEachKnownSecret([&](std::string_view secret) noexcept { return !occurs(text, secret); })) return m;
  m.block = static_cast<char*>(state.allocator->allocate(text.size()));
  if (m.block == nullptr) {
    m.failed = true;
    return m;
  }
  m.capacity = text.size();
  std::memcpy(m.block, text.data(), text.size());
  m.length = text.size();
  maskKnownSecretsShrinking(m.block, m.length);
  return m;
}

void releasePreMasked(const Workbench& state, PreMasked& m) noexcept {
  if (m.block == nullptr) return;
  explicit_bzero(m.block, m.capacity);
  state.allocator->free(m.block, m.capacity);
  m.block = nullptr;
}

}  // namespace

std::expected<BudgetedText, Error> copyTextWithinBudget(Workbench& state, std::string_view text, std::uint64_t limit,
                                                        std::string_view secret) noexcept {
  // The secrets of the known-secret set are masked first, then the copy masks its own secret.
  PreMasked pre = preMaskKnownSecrets(state, text);
  if (pre.failed) return std::unexpected(Error::OutOfMemory);
  if (pre.block != nullptr) {
    auto copy = copyTextWithinBudget(state, std::string_view(pre.block, pre.length), limit, secret);
    releasePreMasked(state, pre);
    if (copy) copy->redacted = 1;
    return copy;
  }
  const std::uint64_t capacity = std::min<std::uint64_t>(text.size(), limit);
  // Measure first, so the copy is allocated once at its exact size.
  const auto walk = isValidUtf8(text) ? validUtf8Copy : walkCopy;
  const CopyWalk measured = walk(text, capacity, secret, nullptr);
  if (measured.written > remaining(state)) return std::unexpected(Error::ProjectionCapacity);
  BudgetedText result;
  result.truncated = measured.consumed != text.size() ? 1 : 0;
  result.redacted = measured.redacted ? 1 : 0;
  if (measured.written == 0) {
    result.pointer = gSentinel;
    return result;
  }
  auto* out = static_cast<char*>(state.allocator->allocate(measured.written));
  if (out == nullptr) return std::unexpected(Error::OutOfMemory);
  walk(text, capacity, secret, out);
  state.budgetUsed += measured.written;
  result.pointer = out;
  result.length = measured.written;
  return result;
}

std::expected<BudgetedText, Error> copyTextWithinBudgetRefunding(Workbench& state, std::string_view text,
                                                                 std::uint64_t limit, std::string_view secret,
                                                                 std::uint64_t replacedSize) noexcept {
  refundStateBudget(state, replacedSize);
  auto copy = copyTextWithinBudget(state, text, limit, secret);
  if (!copy) {
    chargeStateBudget(state, replacedSize);
    return std::unexpected(copy.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ProjectionCapacity);
  }
  return copy;
}

std::expected<RedactedText, Error> copyRedactedText(Workbench& state, std::string_view text, std::uint64_t limit,
                                                    std::string_view secret) noexcept {
  auto copy = copyTextWithinBudget(state, text, limit, secret);
  if (!copy) return std::unexpected(copy.error());
  return RedactedText{copy->pointer, copy->length, copy->redacted};
}

void redactSecretCallback(Workbench& state, std::string_view secret) noexcept {
  if (state.redactSecretEverywhere.fn != nullptr) state.redactSecretEverywhere.fn(state.redactSecretEverywhere.context, secret);
}

std::expected<void, Error> createKnownSecretRecord(Workbench& state) noexcept {
  KnownSecretRecord k;
  const StateAllocator& a = *state.allocator;
  k.primary = static_cast<char*>(a.allocate(kPrimarySecretBytes));
  k.second = k.primary == nullptr ? nullptr : static_cast<char*>(a.allocate(kSecondSecretBytes));
  k.third = k.second == nullptr ? nullptr : static_cast<char*>(a.allocate(kThirdSecretBytes));
  if (k.third == nullptr) {
    a.free(k.second, kSecondSecretBytes);
    a.free(k.primary, kPrimarySecretBytes);
    return std::unexpected(Error::OutOfMemory);
  }
  std::memset(k.primary, 0, kPrimarySecretBytes);
  std::memset(k.second, 0, kSecondSecretBytes);
  std::memset(k.third, 0, kThirdSecretBytes);
  k.primaryCapacity = kPrimarySecretBytes;
  k.secondCapacity = kSecondSecretBytes;
  k.thirdCapacity = kThirdSecretBytes;
  state.knownSecrets = k;
  return {};
}

void releaseKnownSecretRecord(Workbench& state) noexcept {
  KnownSecretRecord& k = state.knownSecrets;
  const StateAllocator& a = *state.allocator;
  // explicit_bzero: a plain memset before free may be dropped as a dead store.
  if (k.primary != nullptr) ::explicit_bzero(k.primary, k.primaryCapacity);
  if (k.second != nullptr) ::explicit_bzero(k.second, k.secondCapacity);
  if (k.third != nullptr) ::explicit_bzero(k.third, k.thirdCapacity);
  a.free(k.primary, k.primaryCapacity);
  a.free(k.second, k.secondCapacity);
  a.free(k.third, k.thirdCapacity);
  k = KnownSecretRecord{};
}

StateBudgetCallbacks stateBudgetCallbacks(Workbench& state) noexcept {
  StateBudgetCallbacks c;
  c.state = &state;
  c.copyTextWithinBudgetRefunding = [](void* s, std::string_view text, std::uint64_t limit, std::string_view secret,
                                       std::uint64_t replaced) noexcept {
    return copyTextWithinBudgetRefunding(*static_cast<Workbench*>(s), text, limit, secret, replaced);
  };
  c.freeBudgeted = [](void* s, void* p, std::uint64_t n) noexcept { freeBudgeted(*static_cast<Workbench*>(s), p, n); };
  c.freeStateBytes = [](void* s, void* p, std::uint64_t n) noexcept {
    freeStateBytes(*static_cast<Workbench*>(s), p, n);
  };
  c.chargeStateBudget = [](void* s, std::uint64_t n) noexcept { chargeStateBudget(*static_cast<Workbench*>(s), n); };
  c.allocWithinStateBudget = [](void* s, std::uint64_t n) noexcept {
    return allocWithinStateBudget(*static_cast<Workbench*>(s), n);
  };
  c.reserveBudget = [](void* s, std::uint64_t n) noexcept { return reserveBudget(*static_cast<Workbench*>(s), n); };
  c.refundStateBudget = [](void* s, std::uint64_t n) noexcept { refundStateBudget(*static_cast<Workbench*>(s), n); };
  c.redactSecret = [](void* s, std::string_view secret) noexcept {
    redactSecretCallback(*static_cast<Workbench*>(s), secret);
  };
  c.adjustStateBudget = [](void* s, std::uint64_t oldSize, std::uint64_t newSize) noexcept {
    adjustStateBudget(*static_cast<Workbench*>(s), oldSize, newSize);
  };
  c.stateBudgetRemaining = [](void* s, std::uint64_t current) noexcept {
    return stateBudgetRemaining(*static_cast<const Workbench*>(s), current);
  };
  c.containsKnownSecret = [](void* s, std::string_view text) noexcept {
    return containsKnownSecret(*static_cast<const Workbench*>(s), text);
  };
  c.growBufferWithinBudget = [](void* s, StateBuffer& buffer, std::string_view data, std::uint64_t limit) noexcept {
    return growBufferWithinBudget(*static_cast<Workbench*>(s), buffer, data, limit);
  };
  return c;
}

}  // namespace app
