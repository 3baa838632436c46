/*
 * Splits a piece of source text into coloured spans that point into that text. The entry point
 * hands the work to a policy hook, writes one plain span, or runs the Markdown or the generic
 * tokenizer. Each tokenizer loops over single steps, and tokens go through one output function
 * that moves the position and merges neighbours of equal colour. Constructs still open at the end
 * of the text are kept in the caller's state, so consecutive pieces must be passed in order with
 * the same state. When the spans run out, the rest becomes one plain span, but scanning goes on to
 * keep that state right.
 */
#include "ui/widgets/code_highlighter.h"

#include "ui/widgets/code_policy_hook.h"

#include <algorithm>
#include <cstring>
#include <string_view>

// Divisions: span appending; the generic tokenizer (continuing constructs, start rules, the
// YAML and C-family constructs, markup tags, identifiers); Markdown; the entry point.

namespace ui::widgets {
namespace {

namespace lang = code_language;

// ASCII only and independent of the locale. Bytes of multi-byte characters are not letters, so the
// generic tokenizer emits them as plain bytes that merge into one span.
bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool startsWith(const char* text, std::uint64_t length, std::uint64_t pos, std::string_view s) noexcept {
  // A string that would run past the end does not match, so callers need no length check of their
  // own.
  if (pos + s.size() > length) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (text[pos + i] != s[i]) return false;
  return true;
}
// The offset of the next "\n" at or after pos, or length.
std::uint64_t lineEnd(const char* text, std::uint64_t length, std::uint64_t pos) noexcept {
  // The guard covers pos at the end of the text, where there is nothing to search.
  const void* nl = pos < length ? std::memchr(text + pos, '\n', length - pos) : nullptr;
  return nl == nullptr ? length : static_cast<std::uint64_t>(static_cast<const char*>(nl) - text);
}
// The offset just after the next occurrence of close at or after pos, or length when none.
std::uint64_t afterNext(const char* text, std::uint64_t length, std::uint64_t pos, std::string_view close,
                        bool& found) noexcept {
  // Needs pos to be at most length, since the difference is unsigned.
  const std::string_view rest(text + pos, length - pos);
  const std::size_t at = rest.find(close);
  found = at != std::string_view::npos;
  return found ? pos + at + close.size() : length;
}

}  // namespace

// Fills s field by field: building a span on the stack and copying it stalls on the partial
// stores (this runs once per token).
void writeCodeSpan(TextSpan& s, const char* text, std::uint64_t start, std::uint64_t end, CodeTokenClass c) noexcept {
  // The span borrows the text, which must stay alive and unchanged for as long as the spans are
  // used.
  s.text = text + start;
  s.length = end - start;
  s.link = 0;
  s.childReference = 0;
  s.scale = 0;
  s.weight = 0;
  s.italic = 0;
  s.monospace = 1;
  s.style.colorSlot = codeClassColorSlot(c);
  s.style.hasColor = 1;
  s.style.backgroundSlot = 0;
  s.style.hasBackground = 0;
  s.style.underline = 0;
  s.style.strikethrough = 0;
  s.style.spare[0] = s.style.spare[1] = s.style.spare[2] = 0;
}

namespace {

inline void writeSpan(TextSpan& s, const char* text, std::uint64_t start, std::uint64_t end, CodeTokenClass c) noexcept {
  writeCodeSpan(s, text, start, end, c);
}

// One instance handles one call. Each step has to move pos_ forward or clear the flag that led to
// it, otherwise the run loops would not end.
class Highlighter {
 public:
  Highlighter(const char* text, std::uint64_t length, std::uint8_t language, TextSpan* out,
              CodeHighlightState& state) noexcept
      : text_(text), length_(length), language_(language), rules_(codeLanguageRules(language)), out_(out), s_(state) {}

  std::uint64_t count() const noexcept { return count_; }

  void runGeneric() noexcept {
    while (pos_ < length_) step();
  }
  void runMarkdown() noexcept {
    while (pos_ < length_) markdownStep();
  }

 private:
  // ---- span output ----
  void emit(std::uint64_t start, std::uint64_t end, CodeTokenClass c) noexcept {
    // An empty token changes nothing, not even pos_, so callers may pass parts that can be empty.
    if (end <= start) return;
    // Moves even after the spans have run out, because the scan must reach the end of the text to
    // leave the right state for the next piece.
    pos_ = end;
    if (!stopped_) {
      // The common case first: the token continues the last span.
      TextSpan* last = count_ > 0 ? &out_[count_ - 1] : nullptr;
      // Tokens merge by address and colour slot, not by class, so two classes that share a slot
      // also share a span.
      if (last != nullptr && last->text + last->length == text_ + start &&
          last->style.colorSlot == codeClassColorSlot(c))
        last->length += end - start;
      else if (count_ < kMaxCodeSpans - 1) writeSpan(out_[count_++], text_, start, end, c);
      else stopped_ = !appendCodeSpan(out_, count_, text_, length_, start, end, c);
    }
    // Remembers the last byte that is not white space. The tag checks use it when they look back
    // from the start of a later piece, where the earlier text is out of reach.
    if (rules_.tags) {
      for (std::uint64_t i = end; i > start; --i)
        if (!isSpace(text_[i - 1])) {
          s_.lastSignificant = static_cast<std::uint8_t>(text_[i - 1]);
          break;
        }
    }
  }

  // ---- generic tokenizer ----
  bool atTagDepth() const noexcept { return s_.inTag != 0 && s_.braceDepth == s_.tagBraceDepth; }

  // Tells whether a backslash protects the next byte in a string with this quote. In JSX and TSX
  // it does not inside a tag's attribute values, but it does in code between braces, where the
  // brace depth is above the tag's.
  bool escapesIn(std::uint8_t quote) const noexcept {
    switch (language_) {
      case lang::kYaml: return quote == '"';
      case lang::kShell: return quote != '\'';
      case lang::kHtml: return s_.braceDepth > 0;
      case lang::kSql: return false;
      case lang::kJsx:
      case lang::kTsx: return !atTagDepth();
      default: return true;
    }
  }

  bool opensString(char c) const noexcept {
    const bool listed =
        (c == '"' && rules_.doubleQuote) || (c == '\'' && rules_.singleQuote) || (c == '`' && rules_.backtick);
    if (!listed) return false;
    // In HTML prose a quote is an ordinary character. Without this check the apostrophe in "don't"
    // would open a string that runs on to the next one.
    if (language_ == lang::kHtml) return s_.inTag != 0 || s_.braceDepth > 0;
    return true;
  }

  // A string body from from: up to and including the closing quote; open at the end of the text.
  void stringBody(std::uint64_t start, std::uint64_t from, std::uint8_t quote) noexcept {
    const bool escapes = escapesIn(quote);
    std::uint64_t i = from;
    while (i < length_) {
      const char c = text_[i];
      if (static_cast<std::uint8_t>(c) == quote) {
        s_.inString = 0;
        s_.stringQuote = 0;
        emit(start, i + 1, CodeTokenClass::Literal);
        return;
      }
      // Steps over an escaped byte together with its backslash, so an escaped quote does not close
      // the string.
      i += (c == '\\' && escapes && i + 1 < length_) ? 2 : 1;
    }
    // No closing quote was found: the state keeps which quote is awaited, and the next piece goes
    // on inside the string. Line breaks do not end it.
    s_.inString = 1;
    s_.stringQuote = quote;
    emit(start, length_, CodeTokenClass::Literal);
  }

  void restOfLine(std::uint64_t start, CodeTokenClass c, std::uint8_t& continues) noexcept {
    // The line break stays outside the token. The flag is set only when the text ends before a
    // break, so that the next piece continues the same line.
    const std::uint64_t end = lineEnd(text_, length_, start);
    continues = end == length_ ? 1 : 0;
    emit(start, end, c);
  }

  // The token from start through the next close searched from from; open when there is none.
  void closedBy(std::uint64_t start, std::uint64_t from, std::string_view close, CodeTokenClass c,
                std::uint8_t& open) noexcept {
    bool found = false;
    // Without a closing mark end is the length of the text, so the token takes all the rest and
    // stays open.
    const std::uint64_t end = afterNext(text_, length_, from, close, found);
    open = found ? 0 : 1;
    emit(start, end, c);
  }

  // Goes on with a construct left open by the previous piece. The flags are set only by tokens
  // that reach the end of the text, so they matter at the first step of the next call.
  bool continuing() noexcept {
    if (s_.lineCommentContinues) return restOfLine(pos_, CodeTokenClass::Comment, s_.lineCommentContinues), true;
    if (s_.metaLineContinues) return restOfLine(pos_, CodeTokenClass::Meta, s_.metaLineContinues), true;
    if (s_.inMarkupComment) return closedBy(pos_, pos_, "-->", CodeTokenClass::Comment, s_.inMarkupComment), true;
    if (s_.inBlockComment) return closedBy(pos_, pos_, "*/", CodeTokenClass::Comment, s_.inBlockComment), true;
    if (s_.inString) return stringBody(pos_, pos_, s_.stringQuote), true;
    return false;
  }

  void step() noexcept {
    const char c = text_[pos_];
    // A line break at the start of a piece ends the line comment or meta line carried over from
    // before. Strings and block comments run across it.
    if (c == '\n') s_.lineCommentContinues = s_.metaLineContinues = 0;
    if (continuing()) return;
    const std::uint64_t start = pos_;
    // The search starts behind the two opening bytes, so the opener's star cannot also serve as
    // the star of the closing mark.
    if (rules_.blockComments && startsWith(text_, length_, start, "/*"))
      return closedBy(start, start + 2, "*/", CodeTokenClass::Comment, s_.inBlockComment);
    if ((rules_.slashComments && startsWith(text_, length_, start, "//")) ||
        (rules_.dashDashComments && startsWith(text_, length_, start, "--")) || (rules_.hashComments && c == '#'))
      return restOfLine(start, CodeTokenClass::Comment, s_.lineCommentContinues);
    if (rules_.markupComments && startsWith(text_, length_, start, "<!--"))
      return closedBy(start, start + 4, "-->", CodeTokenClass::Comment, s_.inMarkupComment);
    if (rules_.tags && c == '<' && tagStarts(start)) return openTag(start);
    // Comes before the string check, because a quoted YAML key is a property as a whole and a
    // single quote in Rust need not open a string.
    if (special(start)) return;
    if (opensString(c)) return stringBody(start, start + 1, static_cast<std::uint8_t>(c));
    if (isDigit(c)) {
      // Letters, digits, underscores and dots all belong to the number, so 0xFF, 1_000 and 1.5f
      // are single tokens. A sign ends it: 1e-5 gives 1e, the minus and 5.
      std::uint64_t i = start + 1;
      while (i < length_ && (isLetter(text_[i]) || isDigit(text_[i]) || text_[i] == '_' || text_[i] == '.')) ++i;
      return emit(start, i, CodeTokenClass::Literal);
    }
    if (isLetter(c) || c == '$' || c == '@' || c == '_') return identifier(start);
    // Blanks are one-byte plain tokens; a run of them merges into one span all the same.
    std::uint64_t end = start + 1;
    if (c == ' ' || c == '\t')
      while (end < length_ && (text_[end] == ' ' || text_[end] == '\t')) ++end;
    emit(start, end, CodeTokenClass::Plain);
  }

  // Language-specific constructs tried before strings, numbers and identifiers.
  bool special(std::uint64_t start) noexcept {
    const char c = text_[start];
    // A false result from yaml lets the generic rules for strings, numbers and words try the same
    // position.
    if (language_ == lang::kYaml) return yaml(start);
    if (language_ == lang::kC && c == '#') return restOfLine(start, CodeTokenClass::Meta, s_.metaLineContinues), true;
    if (language_ == lang::kRust && c == '\'') {
      // When no character literal starts here, as with the lifetime 'a, only the quote is emitted
      // and the name that follows is read as a word.
      if (auto n = scanCharLiteral(text_ + start, length_ - start))
        return emit(start, start + *n, CodeTokenClass::Literal), true;
      return emit(start, start + 1, CodeTokenClass::Plain), true;
    }
    if (rules_.tags) {
      // The depth tells code in braces from markup. It is counted before the span is emitted and
      // stored in the state, so it carries over to the next piece.
      if (c == '{') return ++s_.braceDepth, emit(start, start + 1, CodeTokenClass::Plain), true;
      if (c == '}') {
        // A stray closing brace must not take the depth below zero.
        if (s_.braceDepth > 0) --s_.braceDepth;
        return emit(start, start + 1, CodeTokenClass::Plain), true;
      }
      // Only a closing bracket at the tag's own brace depth ends the tag. One inside an
      // attribute's braces, as in {x > 1}, is an operator.
      if (c == '>' && atTagDepth()) return closeTag(start), true;
    }
    return false;
  }

  // ---- YAML ----
  bool yaml(std::uint64_t start) noexcept {
    const char c = text_[start];
    // A hash inside a word, as in a#b, does not start a comment.
    if (c == '#' && (start == 0 || isSpace(text_[start - 1])))
      return restOfLine(start, CodeTokenClass::Comment, s_.lineCommentContinues), true;
    // Tried before the quotes and markers below, so that a key starting with a quote, an ampersand
    // or a star is coloured as a key.
    if (const std::uint64_t keyEnd = yamlKeyEnd(start); keyEnd > start)
      return emit(start, keyEnd, CodeTokenClass::Property), true;
    if ((startsWith(text_, length_, start, "---") || startsWith(text_, length_, start, "...")) &&
        (start + 3 == length_ || isSpace(text_[start + 3]) || text_[start + 3] == '#'))
      return emit(start, start + 3, CodeTokenClass::Keyword), true;
    if (c == '!' || c == '%' || c == '&' || c == '*')
      return emit(start, findPlainScalarEnd(text_, length_, start), CodeTokenClass::Meta), true;
    if (c == '>' || c == '|') return emit(start, start + 1, CodeTokenClass::Keyword), true;
    if (c == '~') return emit(start, start + 1, CodeTokenClass::Literal), true;
    return false;
  }

  // The end of a mapping key starting at start (before its ":" and trailing blanks), or start.
  std::uint64_t yamlKeyEnd(std::uint64_t start) const noexcept {
    const char c = text_[start];
    if (isSpace(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == ':' || c == '#') return start;
    // A question mark or dash followed by a blank is an indicator, not part of a key, whereas -a:
    // 1 does have the key -a.
    if ((c == '?' || c == '-') && start + 1 < length_ && isBlank(text_[start + 1])) return start;
    // Looks back over blanks: a key may only follow the start of the text, a line break or one of
    // the listed marks. In "a: b: c" the b comes after a colon and is not a key.
    std::uint64_t b = start;
    while (b > 0 && isBlank(text_[b - 1])) --b;
    if (b > 0) {
      const char p = text_[b - 1];
      if (p != '\n' && p != '\r' && p != ',' && p != '-' && p != '?' && p != '[' && p != '{') return start;
    }
    std::uint64_t i = start;
    while (i < length_) {
      const char d = text_[i];
      // Skips a quoted part as a whole, so that a colon or comma inside it does not count. Double
      // quotes use the backslash as escape, single quotes are doubled.
      if (d == '"' || d == '\'') {
        ++i;
        while (i < length_) {
          if (d == '"' && text_[i] == '\\' && i + 1 < length_) {
            i += 2;
            continue;
          }
          if (text_[i] == d) {
            if (d == '\'' && i + 1 < length_ && text_[i + 1] == '\'') {
              i += 2;
              continue;
            }
            break;
          }
          ++i;
        }
        if (i < length_) ++i;
        continue;
      }
      // The line or the flow item ends without a colon, so this is a value.
      if (d == '\n' || d == '\r' || d == ',' || d == ']' || d == '}') return start;
      if (d == ':') {
        // A colon only ends a key when a space, the end of the text or a flow mark follows, so the
        // one in 12:30 does not.
        const bool ends = i + 1 == length_ || isSpace(text_[i + 1]) || text_[i + 1] == ',' || text_[i + 1] == ']' ||
                          text_[i + 1] == '}';
        if (ends) {
          // Drops blanks before the colon: for "key : v" the colon is at offset 4 and the key ends
          // at 3.
          std::uint64_t e = i;
          while (e > start && isBlank(text_[e - 1])) --e;
          return e;
        }
      }
      ++i;
    }
    return start;
  }

  // ---- markup tags ----
  bool tagStarts(std::uint64_t start) const noexcept {
    if (start + 1 >= length_) return false;
    const char n = text_[start + 1];
    if (!(isLetter(n) || n == '@' || n == '!' || n == '$' || n == '/' || n == '>' || n == '?' || n == '_'))
      return false;
    // Outside braces HTML has no comparison operators, so the next byte alone decides.
    if (language_ == lang::kHtml && s_.braceDepth == 0) return true;
    // Between an element's tags, at the brace depth where it was opened, the bracket starts a
    // child or closing tag even after plain words.
    if (!s_.inTag && s_.elementDepth > 0 && s_.braceDepth == s_.elementStack[s_.elementDepth - 1]) return true;
    // Everywhere else it could be a less-than sign, so what stands before it decides. After the
    // word return a tag starts; after a variable name, as in a <b, it does not.
    std::uint64_t j = start;
    while (j > 0 && isSpace(text_[j - 1])) --j;
    // Only white space precedes it in this piece, so the last significant byte of the earlier
    // pieces is used.
    if (j == 0) return allowsExpressionAfter(s_.lastSignificant);
    if (allowsExpressionAfter(static_cast<std::uint8_t>(text_[j - 1]))) return true;
    std::uint64_t k = j;
    while (k > 0 && (isLetter(text_[k - 1]) || isDigit(text_[k - 1]) || text_[k - 1] == '_' || text_[k - 1] == '$'))
      --k;
    const std::string_view word(text_ + k, j - k);
    return word == "return" || word == "throw" || word == "yield";
  }

  void openTag(std::uint64_t start) noexcept {
    // A tag can open inside the braces of another tag's attribute. The outer tag's fields are
    // saved for closeTag to restore, and the limit keeps the index inside the arrays.
    if (s_.inTag && s_.tagContextDepth < kMaxCodeTagNesting) {
      s_.savedTagBraceDepths[s_.tagContextDepth] = s_.tagBraceDepth;
      s_.savedTagNamePending[s_.tagContextDepth] = s_.tagNamePending;
      s_.savedOpeningTag[s_.tagContextDepth] = s_.openingTag;
      ++s_.tagContextDepth;
    }
    s_.inTag = 1;
    s_.tagNamePending = 1;
    s_.openingTag = 0;
    s_.tagBraceDepth = s_.braceDepth;
    const char n = text_[start + 1];
    if (n == '/') {
      // The element is popped at the start of its closing tag. openingTag stays 0, so closeTag
      // does not pop a second one.
      if (s_.elementDepth > 0) --s_.elementDepth;
      return emit(start, start + 2, CodeTokenClass::Plain);
    }
    // Declarations and processing instructions, which start with an exclamation or question mark,
    // have no closing tag and are not pushed. An empty fragment tag is.
    if ((isLetter(n) || n == '@' || n == '$' || n == '>' || n == '_') && s_.elementDepth < kMaxCodeTagNesting) {
      s_.elementStack[s_.elementDepth++] = s_.braceDepth;
      s_.openingTag = 1;
    }
    emit(start, start + 1, CodeTokenClass::Plain);
  }

  void closeTag(std::uint64_t start) noexcept {
    // At the start of a piece the byte before is no longer in the text, so the remembered one
    // takes its place.
    const std::uint8_t before = start > 0 ? static_cast<std::uint8_t>(text_[start - 1]) : s_.lastSignificant;
    // A self-closing tag was pushed when it opened and has no closing tag, so it is popped here.
    if (before == '/' && s_.openingTag && s_.elementDepth > 0) --s_.elementDepth;
    // Back to the outer tag, if any. Say a tag at brace depth 0 holds another at depth 1: the
    // inner end restores depth 0, and the outer tag can end once the brace has closed.
    if (s_.tagContextDepth > 0) {
      --s_.tagContextDepth;
      s_.tagBraceDepth = s_.savedTagBraceDepths[s_.tagContextDepth];
      s_.tagNamePending = s_.savedTagNamePending[s_.tagContextDepth];
      s_.openingTag = s_.savedOpeningTag[s_.tagContextDepth];
    } else {
      s_.inTag = s_.tagNamePending = s_.openingTag = 0;
    }
    emit(start, start + 1, CodeTokenClass::Plain);
  }

  // ---- identifiers ----
  void identifier(std::uint64_t start) noexcept {
    // Dashes belong to names in CSS and inside tags, as in data-id. Elsewhere the dash is a minus
    // and ends the word.
    const bool dash = language_ == lang::kCss || (rules_.tags && atTagDepth());
    std::uint64_t i = start + 1;
    while (i < length_) {
      const char d = text_[i];
      if (isLetter(d) || isDigit(d) || d == '$' || d == '@' || d == '_' || (dash && d == '-')) ++i;
      else break;
    }
    const std::string_view word(text_ + start, i - start);
    if (rules_.tags && atTagDepth()) {
      // The first word of a tag is its name and the later ones are attributes. The flag is cleared
      // at once and lives in the state, so this also works when a piece ends between the two.
      const bool name = s_.tagNamePending != 0;
      s_.tagNamePending = 0;
      return emit(start, i, name ? CodeTokenClass::Literal : CodeTokenClass::Function);
    }
    std::uint8_t wordLanguage = language_;
    // JSX and TSX share the words of their base languages, and code in braces within HTML is read
    // as TypeScript.
    if (language_ == lang::kJsx) wordLanguage = lang::kJavaScript;
    else if (language_ == lang::kTsx) wordLanguage = lang::kTypeScript;
    else if (language_ == lang::kHtml && s_.braceDepth > 0) wordLanguage = lang::kTypeScript;
    // The word itself has priority. What follows it is looked at only when the word has no class
    // of its own.
    auto c = classifyCodeWord(wordLanguage, word);
    if (!c) c = classifyByNextChar(wordLanguage, text_, length_, i);
    emit(start, i, c.value_or(CodeTokenClass::Plain));
  }

  // ---- Markdown ----
  void markdownStep() noexcept {
    const std::uint64_t start = pos_;
    // Constructs that are still open come before the line start check, so that a hash or dash
    // inside a comment or inline code is not taken for a block marker.
    if (s_.inMarkupComment) return closedBy(start, start, "-->", CodeTokenClass::Comment, s_.inMarkupComment);
    if (s_.inlineCodeLength != 0) return inlineCode(start, start, s_.inlineCodeLength);
    if (s_.markdownLineStart) return markdownLineStart(start);
    const char c = text_[start];
    // The break is emitted alone and sets the flag, so that the next step looks for fences and
    // markers.
    if (c == '\n') {
      s_.markdownLineStart = 1;
      return emit(start, start + 1, CodeTokenClass::Plain);
    }
    // Reached in the middle of a line of an open fence, for example when the previous piece ended
    // within that line.
    if (s_.fenceChar != 0) return fencedLine(start);
    if (startsWith(text_, length_, start, "<!--"))
      return closedBy(start, start + 4, "-->", CodeTokenClass::Comment, s_.inMarkupComment);
    if (c == '`') {
      const std::uint64_t run = runLength(start, '`');
      return inlineCode(start, start + run, run);
    }
    if (c == '\\') return emit(start, std::min(start + 2, length_), CodeTokenClass::Meta);
    if (startsWith(text_, length_, start, "![")) return emit(start, start + 2, CodeTokenClass::Keyword);
    if (c == '[' || c == ']') return emit(start, start + 1, CodeTokenClass::Property);
    // Only a parenthesis directly after a closing bracket is a link target. It ends at the first
    // closing parenthesis or, without one, at the end of the line.
    if (c == '(' && start > 0 && text_[start - 1] == ']') {
      const std::uint64_t end = lineEnd(text_, length_, start);
      const void* close = std::memchr(text_ + start, ')', end - start);
      const std::uint64_t stop =
          close == nullptr ? end : static_cast<std::uint64_t>(static_cast<const char*>(close) - text_) + 1;
      return emit(start, stop, CodeTokenClass::Literal);
    }
    // Takes at most two marks at a time. A run of three becomes two tokens of the same class,
    // which merge.
    if (c == '*' || c == '_' || c == '~')
      return emit(start, start + std::min<std::uint64_t>(runLength(start, c), 2), CodeTokenClass::Keyword);
    // An address in angle brackets needs its closing bracket on the same line. Otherwise it is
    // read as plain text below.
    if (startsWith(text_, length_, start, "<http://") || startsWith(text_, length_, start, "<https://")) {
      const std::uint64_t end = lineEnd(text_, length_, start);
      if (const void* close = std::memchr(text_ + start, '>', end - start))
        return emit(start, static_cast<std::uint64_t>(static_cast<const char*>(close) - text_) + 1,
                    CodeTokenClass::Literal);
    }
    // Starts one byte further on, so a special character that none of the rules took is still
    // consumed as plain text.
    std::uint64_t i = start + 1;
    while (i < length_ && std::string_view("\n!(*<[\\]_`~").find(text_[i]) == std::string_view::npos) ++i;
    emit(start, i, CodeTokenClass::Plain);
  }

  std::uint64_t runLength(std::uint64_t start, char c) const noexcept {
    std::uint64_t i = start;
    while (i < length_ && text_[i] == c) ++i;
    return i - start;
  }

  // Inline code from start whose opening run (of run backticks) ends before from.
  void inlineCode(std::uint64_t start, std::uint64_t from, std::uint64_t run) noexcept {
    std::uint64_t i = from;
    while (i < length_) {
      if (text_[i] != '`') {
        ++i;
        continue;
      }
      // Only a run of exactly the opening length closes the code. With an opening run of two, a
      // single backtick inside is skipped as content.
      const std::uint64_t n = runLength(i, '`');
      if (n == run) {
        s_.inlineCodeLength = 0;
        return emit(start, i + n, CodeTokenClass::Literal);
      }
      i += n;
    }
    // The length is kept in one byte, hence the cap at 255. It is never 0 here, since 0 stands for
    // no open code.
    s_.inlineCodeLength = static_cast<std::uint8_t>(std::min<std::uint64_t>(run, 255));
    emit(start, length_, CodeTokenClass::Literal);
  }

  // A line inside an open fence, from start: literal with its line break.
  void fencedLine(std::uint64_t start) noexcept {
    const std::uint64_t end = lineEnd(text_, length_, start);
    // The next line start is checked only once the break has been consumed. A line cut off by the
    // end of the piece goes on in the next one.
    s_.markdownLineStart = end < length_ ? 1 : 0;
    emit(start, end < length_ ? end + 1 : end, CodeTokenClass::Literal);
  }

  void markdownLineStart(std::uint64_t start) noexcept {
    // Up to three spaces may stand before a fence or marker. With four, the fourth space is the
    // byte examined and nothing matches.
    std::uint64_t k = start;
    while (k < length_ && k - start < 3 && text_[k] == ' ') ++k;
    const std::uint64_t end = lineEnd(text_, length_, k);
    const char f = k < length_ ? text_[k] : '\0';
    const std::uint64_t run = (f == '`' || f == '~') ? runLength(k, f) : 0;
    if (run >= 3) {
      // No fence is open, so this run opens one. Its character and length are kept to recognise
      // the closing line, and the rest of the line is emitted as meta.
      if (s_.fenceChar == 0) {
        s_.fenceChar = static_cast<std::uint8_t>(f);
        s_.fenceLength = static_cast<std::uint8_t>(std::min<std::uint64_t>(run, 255));
        s_.markdownLineStart = 0;
        emit(start, k, CodeTokenClass::Plain);
        emit(k, k + run, CodeTokenClass::Keyword);
        emit(k + run, end, CodeTokenClass::Meta);
        pos_ = end;
        return;
      }
      bool blankRest = true;
      for (std::uint64_t i = k + run; i < end; ++i)
        if (text_[i] != ' ' && text_[i] != '\t' && text_[i] != '\r') blankRest = false;
      // A closing fence needs the same character, at least the opening length and nothing but
      // blanks after it. In a fence opened with four tildes, a line of three is still code.
      if (static_cast<std::uint8_t>(f) == s_.fenceChar && run >= s_.fenceLength && blankRest) {
        s_.fenceChar = 0;
        s_.fenceLength = 0;
        s_.markdownLineStart = 0;
        emit(start, k, CodeTokenClass::Plain);
        emit(k, k + run, CodeTokenClass::Keyword);
        emit(k + run, end, CodeTokenClass::Plain);
        pos_ = end;
        return;
      }
    }
    // Any other line within a fence is code from its first byte, indentation included.
    if (s_.fenceChar != 0) return fencedLine(start);
    // Cleared before the marker check, because a line without indentation and marker emits nothing
    // here. With the flag still set, the next step would come back to the same place without end.
    s_.markdownLineStart = 0;
    emit(start, k, CodeTokenClass::Plain);
    pos_ = k;
    // blockMarkerEnd reads the byte at k, so k must lie inside the text.
    if (k >= length_) return;
    const std::uint64_t m = blockMarkerEnd(k);
    if (m > k) emit(k, m, CodeTokenClass::Keyword);
  }

  // Returns the offset after a heading, list or quote marker, or k when there is none. All but the
  // quote mark need a blank after them, so "#tag" and "-5" remain text, and so does a run of seven
  // hashes.
  std::uint64_t blockMarkerEnd(std::uint64_t k) const noexcept {
    const char c = text_[k];
    auto blankAt = [&](std::uint64_t i) { return i < length_ && isBlank(text_[i]); };
    if (c == '#') {
      const std::uint64_t n = runLength(k, '#');
      return (n <= 6 && blankAt(k + n)) ? k + n : k;
    }
    if ((c == '*' || c == '+' || c == '-') && blankAt(k + 1)) return k + 1;
    if (c == '>') return k + 1;
    if (isDigit(c)) {
      std::uint64_t i = k;
      while (i < length_ && isDigit(text_[i])) ++i;
      // Covers ordered lists such as "12. " and "3) ". Digits alone or a decimal like 1.5 do not
      // match.
      if (i < length_ && (text_[i] == '.' || text_[i] == ')') && blankAt(i + 1)) return i + 1;
    }
    return k;
  }

  // Borrowed from the caller, like out_ and the state. Offsets in this class count from here.
  const char* text_;
  std::uint64_t length_;
  std::uint8_t language_;
  CodeLanguageRules rules_;
  TextSpan* out_;
  CodeHighlightState& s_;
  std::uint64_t count_ = 0;
  // Offset of the next byte to read. The bytes before it have already been through emit.
  std::uint64_t pos_ = 0;
  // Set once the last span has taken the rest of the text. From then on emit must not touch the
  // spans, or text would be covered twice.
  bool stopped_ = false;
};

}  // namespace

// Returns whether further spans may be added. A token that continues the last span in the same
// colour extends it and needs no new slot. The last slot is kept in reserve: when only that one is
// left, it takes everything from start to the end of the text as plain, so the spans still cover
// the whole text, and the result is false.
bool appendCodeSpan(TextSpan* spans, std::uint64_t& count, const char* text, std::uint64_t length, std::uint64_t start,
                    std::uint64_t end, CodeTokenClass c) noexcept {
  if (end <= start) return count < kMaxCodeSpans;
  if (count >= kMaxCodeSpans) return false;
  if (count > 0) {
    TextSpan& last = spans[count - 1];
    if (last.text + last.length == text + start && last.style.colorSlot == codeClassColorSlot(c)) {
      last.length += end - start;
      return true;
    }
  }
  if (count < kMaxCodeSpans - 1) {
    writeSpan(spans[count++], text, start, end, c);
    return true;
  }
  writeSpan(spans[count++], text, start, length, CodeTokenClass::Plain);
  return false;
}

// out needs room for kMaxCodeSpans spans. Empty text gives no spans and leaves the state as it
// was, so an open string or comment lasts through an empty piece. A hook replaces the tokenizers
// entirely and receives the language byte unmasked.
CodeSpans highlightCode(const void* codePolicyHook, const char* text, std::uint64_t length, std::uint8_t language,
                        TextSpan* out, CodeHighlightState& state) noexcept {
  if (text == nullptr || length == 0) return {out, 0, PlatformError::Success};
  if (codePolicyHook != nullptr) {
    const auto hook = reinterpret_cast<ExtensionHook>(const_cast<void*>(codePolicyHook));
    return {out, highlightCodeThroughHook(hook, text, length, language, out, state), PlatformError::Success};
  }
  // Only the low five bits select the language, so the comparisons and rules below must see the
  // masked value.
  language = static_cast<std::uint8_t>(language & 31u);
  if (language == lang::kNone) {
    // Text without a language is one plain span, and the state is not touched.
    writeSpan(out[0], text, 0, length, CodeTokenClass::Plain);
    return {out, 1, PlatformError::Success};
  }
  Highlighter h(text, length, language, out, state);
  if (language == lang::kMarkdown) h.runMarkdown();
  else h.runGeneric();
  return {out, h.count(), PlatformError::Success};
}

}  // namespace ui::widgets
