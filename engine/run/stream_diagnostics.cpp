/*
 * Checks JSON syntax with a cursor over the text, and uses that check to decide how far tool-call
 * arguments must be repaired. salvageToolArguments trims the text, then alternates isCompleteJson
 * with a repair step, so a step runs only while the text is still incomplete. Failed streams take
 * a separate path: classifyStreamFailure picks the loop's next action and writes one log line on
 * the way. The code here keeps no state between calls; the cursor and nesting stack live in a
 * JsonSyntaxCheck made for a single check.
 */
#include "engine/run/stream_diagnostics.h"

#include <vector>

#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::run {
namespace {

using support::LogLevel;

// A syntax check of one JSON text that builds no values. Nesting is kept on a heap stack, so
// deep texts cost memory, not call depth.
class JsonSyntaxCheck {
 public:
  // Keeps only a view, so the text must outlive the object. pos_ is not rewound, so an object
  // serves one run.
  explicit JsonSyntaxCheck(std::string_view text) noexcept : text_(text) {}

  bool run() {
    skipBlanks();
    if (!value()) return false;
    skipBlanks();
    // Text left after the first value fails here: "{} {}" stops with pos_ at 3 of 5.
    return pos_ == text_.size();
  }

 private:
  // Trace of {"a":1}: the brace is pushed and the key read up to pos_ 5, the number moves pos_ to
  // 6, the closer pops the level, and the empty stack ends the walk at 7.
  bool value() {
    // Containers are walked iteratively: `open_` holds '[' or '{' per open level.
    while (true) {
      if (!scalarOrOpen()) return false;
      // After a complete value: close levels or continue with the next member.
      while (true) {
        if (open_.empty()) return true;
        skipBlanks();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        const char closer = open_.back() == '[' ? ']' : '}';
        if (c == closer) {
          ++pos_;
          open_.pop_back();
          continue;
        }
        if (c != ',') return false;
        ++pos_;
        skipBlanks();
        // After a comma an object needs a key and an array a value, so neither form allows a
        // trailing comma: {"a":1,} fails here, and [1,] fails when the outer loop finds ']' where
        // a value must start.
        if (open_.back() == '{' && !memberKey()) return false;
        break;
      }
    }
  }

  // A scalar, or the opening of a container (an empty one is complete at once).
  bool scalarOrOpen() {
    while (true) {
      skipBlanks();
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == '[' || c == '{') {
        ++pos_;
        skipBlanks();
        // An empty container is never pushed, so the caller sees a finished value. Without this
        // test "[]" would fail, because the loop would look for a first element.
        if (pos_ < text_.size() && text_[pos_] == (c == '[' ? ']' : '}')) {
          ++pos_;
          return true;
        }
        open_.push_back(c);
        // The first key is read here and later ones after their comma in value(), so the loop
        // always resumes at the start of a value.
        if (c == '{' && !memberKey()) return false;
        continue;
      }
      if (c == '"') return string();
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      // A literal that does not match leaves pos_ alone, so the next one is tried at the same
      // place.
      return literal("true") || literal("false") || literal("null");
    }
  }

  // A key string and its colon.
  bool memberKey() {
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != '"' || !string()) return false;
    skipBlanks();
    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  bool string() {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      // The cast matters where char is signed: a UTF-8 lead byte such as 0xC3 would be negative
      // and be refused as a control character.
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (b < 0x80) {
        ++pos_;
        continue;
      }
      // A length of 0 marks an invalid sequence and must stop the scan, since adding it would loop
      // forever.
      const std::size_t n = support::utf8SequenceLength(text_, pos_);
      if (n == 0) return false;
      pos_ += n;
    }
    return false;
  }

  // Entered with pos_ on the backslash. Both characters are consumed before the switch, so an
  // escaped quote cannot end the string.
  bool escape() {
    if (pos_ + 1 >= text_.size()) return false;
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
      case 'u':
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (pos_ >= text_.size() || !isHex(text_[pos_])) return false;
        }
        return true;
      default:
        return false;
    }
  }

  bool number() {
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size()) return false;
    // A leading zero stands alone. For "01" this takes the 0 and succeeds, and the leftover 1 is
    // refused by the caller.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // False when no digit was read, which is what refuses "1." and "1e+".
  bool digits() noexcept {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool literal(std::string_view word) noexcept {
    // substr shortens the slice at the end of the text, so "tru" compares unequal to "true"
    // without reading past the end.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void skipBlanks() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  static bool isHex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // The innermost open container is at the back; its character decides which closer fits and
  // whether a comma must be followed by a key.
  std::vector<char> open_;
};

std::string_view trimBlanks(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  // For " {} " first is 1 and last is 2, giving a length of 2.
  return text.substr(first, last - first + 1);
}

// Applies a step to the text; an empty step or a failing one leaves the text as it was.
std::string applyStep(const ArgumentRepairStep& step, std::string text) {
  if (!step) return text;
  auto repaired = step(text);
  if (!repaired) return text;
  // The explicit move is needed because the string sits inside the expected; returning it plainly
  // would copy it.
  return std::move(*repaired);
}

}  // namespace

bool isCompleteJson(std::string_view text) noexcept {
  // Growing the nesting stack can throw, and an exception leaving a noexcept function ends the
  // process. Running out of memory therefore gives the same answer as broken text.
  try {
    return JsonSyntaxCheck(text).run();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// An unlisted name gives false, so a new tool counts as not read-only until it is added here.
bool isReadOnlyToolName(std::string_view name) noexcept {
  return name == "Read" || name == "ReadArtifact" || name == "Glob" || name == "Grep" ||
         name == "WebFetch" || name == "BashOutput";
}

StreamFailureAction classifyStreamFailure(Error error, const support::AbortFlag* abortFlag,
                                          std::uint64_t turn) noexcept {
  if (error == Error::Aborted) {
    logStreamAborted();
    return StreamFailureAction::Cancel;
  }
  // Tested before the abort flag, so a context-window error still leads to recovery when an abort
  // has been requested.
  if (error == Error::ContextWindowExceeded) {
    logStreamContextWindowExceeded(turn);
    return StreamFailureAction::ContextWindowRecovery;
  }
  if (support::abortRequested(abortFlag)) {
    logStreamErrorAfterAbort(error);
    return StreamFailureAction::Cancel;
  }
  logStreamError(error, turn);
  return StreamFailureAction::ProviderError;
}

std::string salvageToolArguments(std::string_view arguments, const ArgumentRepairSteps& steps) {
  // Passes the length before trimming, so the warning counts the surrounding blanks too.
  return salvageToolArguments(arguments, steps, arguments.size());
}

std::string salvageToolArguments(std::string_view arguments, const ArgumentRepairSteps& steps,
                                 std::size_t receivedBytes) {
  const std::string_view trimmed = trimBlanks(arguments);
  if (isCompleteJson(trimmed)) return std::string(trimmed);
  std::string text = applyStep(steps.first, std::string(trimmed));
  if (isCompleteJson(text)) return text;
  text = applyStep(steps.second, std::move(text));
  if (isCompleteJson(text)) return text;
  // The first step gets a second turn because the second may have changed the text into something
  // it can now complete.
  text = applyStep(steps.first, std::move(text));
  if (isCompleteJson(text)) return text;
  logArgumentSalvageFailed(receivedBytes);
  return "{}";
}

void logStreamAborted() noexcept {
  support::logCallSite("agent", LogLevel::Warn, "stream aborted mid-turn");
}

void logStreamContextWindowExceeded(std::uint64_t turn) noexcept {
  support::logCallSite("agent", LogLevel::Warn,
                       "stream returned context-window-exceeded at turn {}", turn);
}

void logStreamErrorAfterAbort(Error error) noexcept {
  support::logCallSite("agent", LogLevel::Warn, "stream error {} after abort → treated as cancel",
                       errorName(error));
}

void logStreamError(Error error, std::uint64_t turn) noexcept {
  support::logCallSite("agent", LogLevel::Error, "stream returned error {} at turn {}",
                       errorName(error), turn);
}

void logArgumentSalvageFailed(std::size_t receivedBytes) noexcept {
  // The doubled braces print as a literal {}, which leaves one placeholder for the byte count.
  support::logCallSite("repair", LogLevel::Warn,
                       "tool args 无法 salvage,兜底 {{}}(原文 {} 字节)", receivedBytes);
}

void logRequestLedgerFailure(Error error) noexcept {
  support::logCallSite("ledger", LogLevel::Debug, "Sorvik ledger append failed: {}",
                       errorName(error));
}

}  // namespace engine::run
