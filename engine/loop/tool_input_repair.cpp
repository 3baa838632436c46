/*
 * Settles a tool call's input by trying ever more altered readings of the text and returning the
 * first that run::isCompleteJson accepts. repairToolInput hands the input to settle, which trims
 * it and unwraps a code fence as views into the caller's bytes. Each brace step then starts from
 * that same unwrapped text, so none builds on a rejected candidate. What is still broken goes to
 * run::salvageToolArguments with the two public steps, dropTrailingCommas and closeOpenBrackets.
 * The bracket and comma scans share StringTracker, so punctuation inside strings never counts.
 */
#include "engine/loop/tool_input_repair.h"

#include <new>
#include <optional>
#include <vector>

#include "engine/run/stream_diagnostics.h"

namespace engine::loop {
namespace {

// Narrower than isSpace, which also takes the bytes 11 and 12.
bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// JSON white space as the brace steps see it: space and 9 to 13.
bool isSpace(char c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }
bool isCloser(char c) noexcept { return c == ']' || c == '}'; }
char closerOf(char opener) noexcept { return opener == '[' ? ']' : '}'; }

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Follows the string rules byte by byte; true while the byte at hand lies inside a string (the
// quotes themselves included).
class StringTracker {
 public:
  // Feeds one byte; true when it belongs to a string.
  bool feed(char c) noexcept {
    if (!inString_) {
      if (c == '"') {
        inString_ = true;
        return true;
      }
      return false;
    }
    // An escape covers exactly one byte, so in \\" the second backslash uses it up and the quote
    // closes the string.
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
    }
    return true;
  }
  // For a caller that has consumed an opening quote without passing it to feed.
  void open() noexcept { inString_ = true; }

 private:
  bool inString_ = false;
  bool escaped_ = false;
};

// The indices in drop must be ascending and without repeats: a single cursor walks them beside the
// text, and an index out of order would block all later ones.
std::string without(std::string_view text, const std::vector<std::size_t>& drop) {
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (next < drop.size() && drop[next] == i) {
      ++next;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The content of a code fence: the bytes after the first line feed, up to a closing fence
// when the text ends with one.
std::string_view fenceContent(std::string_view t) noexcept {
  if (t.size() < 3 || !t.starts_with("```")) return t;
  // A fence needs a line feed after its opening line; without one the text comes back whole.
  const std::size_t k = t.find('\n');
  if (k == std::string_view::npos) return t;
  std::size_t e = t.size() - 1;
  while (e > 0 && isBlank(t[e])) --e;
  // The bound keeps the closing fence behind the line feed, so the opening backticks are never
  // taken for it. With "```json\n{\"a\":1}\n```", k is 7 and e is 18, which leaves 8 bytes from
  // index 8; the caller trims the last line feed.
  if (e >= k + 3 && t.substr(e - 2, 3) == "```") return t.substr(k + 1, e - 2 - (k + 1));
  return t.substr(k + 1);
}

// Step 5: a '}' too many inside an array, between a '}' and a ',' or ']'.
std::optional<std::string> dropExtraBracesInArrays(std::string_view u) {
  StringTracker strings;
  std::vector<char> stack;
  std::vector<std::size_t> extra;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (strings.feed(c)) continue;
    if (c == '[' || c == '{') {
      stack.push_back(closerOf(c));
      continue;
    }
    if (!isCloser(c)) continue;
    if (!stack.empty() && stack.back() == c) {
      stack.pop_back();
      continue;
    }
    std::size_t before = i;
    while (before > 0 && isSpace(u[before - 1])) --before;
    std::size_t after = i + 1;
    while (after < u.size() && isSpace(u[after])) ++after;
    // In [{"b":1}}] the second brace finds ']' on the stack, '}' before it and ']' after it, so it
    // is dropped and the stack stays as it was. Two extra braces in a row fail, because the first
    // is followed by '}'; extras in separate places are all collected.
    const bool extraBrace = c == '}' && !stack.empty() && stack.back() == ']' && before > 0 &&
                            u[before - 1] == '}' && after < u.size() &&
                            (u[after] == ',' || u[after] == ']');
    // Any other mismatch ends the step, as the stack no longer tells which closer is wrong.
    if (!extraBrace) return std::nullopt;
    extra.push_back(i);
  }
  if (extra.empty()) return std::nullopt;
  return without(u, extra);
}

// Step 6: one closer that matches nothing.
std::optional<std::string> dropOneStrayCloser(std::string_view u) {
  StringTracker strings;
  std::vector<char> stack;
  std::optional<std::size_t> marked;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (strings.feed(c)) continue;
    if (c == '[' || c == '{') {
      stack.push_back(closerOf(c));
      continue;
    }
    if (!isCloser(c)) continue;
    if (!stack.empty() && stack.back() == c) {
      stack.pop_back();
      continue;
    }
    // A second mismatch means more than one stray closer, which this step does not handle.
    if (marked) return std::nullopt;
    if (i + 1 == u.size()) return std::string(u.substr(0, i));
    marked = i;
    // The byte after the stray closer is taken in the same step.
    ++i;
    // This byte bypasses feed, so its effect on strings and stack is applied by hand. In
    // {"a":]"x"} a missed opening quote would make the closing one look like the start of a
    // string.
    const char b = u[i];
    if (b == '"') {
      strings.open();
    } else if (b == '[' || b == '{') {
      stack.push_back(closerOf(b));
    } else if (isCloser(b)) {
      if (stack.empty() || stack.back() != b) return std::nullopt;
      stack.pop_back();
    }
  }
  if (!marked) return std::nullopt;
  return without(u, {*marked});
}

// Step 7: the first complete bracketed value, or the text to hand to the ladder.
struct FirstValue {
  std::string_view text;
  // Says only that the depth came back to zero; the text may still be invalid JSON.
  bool complete = false;
};
FirstValue firstBracketedValue(std::string_view u) noexcept {
  const std::size_t brace = u.find('{');
  const std::size_t bracket = u.find('[');
  // npos is the largest value, so the minimum is the opener that exists, or npos when there is
  // neither.
  const std::size_t start = std::min(brace, bracket);
  if (start == std::string_view::npos) return {u, false};
  StringTracker strings;
  std::uint64_t depth = 0;
  for (std::size_t i = start; i < u.size(); ++i) {
    const char c = u[i];
    if (strings.feed(c)) continue;
    if (c == '{' || c == '[') {
      // Depth ignores the kind of bracket, so {"a":1] counts as complete here and is left to the
      // JSON check in settle.
      ++depth;
    } else if (isCloser(c) && depth > 0) {
      --depth;
      if (depth == 0) return {u.substr(start, i + 1 - start), true};
    }
  }
  return {u.substr(start), false};
}

std::string settle(std::string_view input) {
  if (run::isCompleteJson(input)) return std::string(input);
  const std::string_view t = trimBlanks(input);
  if (t.empty() || t == "None" || t == "null") return "{}";
  if (run::isCompleteJson(t)) return std::string(t);
  const std::string_view u = trimBlanks(fenceContent(t));
  if (run::isCompleteJson(u)) return std::string(u);
  if (auto candidate = dropExtraBracesInArrays(u); candidate && run::isCompleteJson(*candidate)) {
    return *candidate;
  }
  if (auto candidate = dropOneStrayCloser(u); candidate && run::isCompleteJson(*candidate)) {
    return *candidate;
  }
  const FirstValue first = firstBracketedValue(u);
  if (first.complete && run::isCompleteJson(first.text)) return std::string(first.text);
  const auto asStep = [](auto step) {
    return run::ArgumentRepairStep([step](std::string_view text) { return step(text); });
  };
  // A balanced but invalid value such as {"b":2,} gets here too, already cut from the prose around
  // it. The full input size goes along because first.text may be shorter than what was received.
  return run::salvageToolArguments(first.text,
                                   run::ArgumentRepairSteps{asStep(dropTrailingCommas),
                                                            asStep(closeOpenBrackets)},
                                   input.size());
}

}  // namespace

std::string repairToolInput(std::string_view input) {
  try {
    return settle(input);
  } catch (const std::bad_alloc&) {
    return std::string(input);
  }
}

std::expected<std::string, Error> dropTrailingCommas(std::string_view text) {
  try {
    std::string out;
    out.reserve(text.size());
    StringTracker strings;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (!strings.feed(c) && c == ',') {
        std::size_t next = i + 1;
        while (next < text.size() && isBlank(text[next])) ++next;
        // Only the comma is skipped; the blanks after it are copied by the following rounds, so
        // "{\"a\":1,\n }" keeps its line feed and space.
        if (next < text.size() && isCloser(text[next])) continue;
      }
      out.push_back(c);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> closeOpenBrackets(std::string_view text) {
  try {
    std::vector<char> stack;
    StringTracker strings;
    for (const char c : text) {
      if (strings.feed(c)) continue;
      if (c == '[' || c == '{') {
        stack.push_back(closerOf(c));
      } else if (isCloser(c) && !stack.empty()) {
        stack.pop_back();
      }
    }
    std::string out(text);
    // The stack holds closers in opening order, so reading it backwards closes the innermost
    // first: {"a":[1 gets "]}".
    out.append(stack.rbegin(), stack.rend());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::loop
