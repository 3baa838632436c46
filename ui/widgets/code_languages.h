// The per-language rules of the code highlighter: which comments, strings and escapes a language
// code has, its word lists (keywords, constants, built-in types) and the small scanners its
// special constructs need (YAML plain scalars, character literals, the expression test of the
// tag-aware languages). Pure functions over bytes; nothing allocates.
//
// Language codes: 0 none, 1 kiln, 2 JavaScript, 3 TypeScript, 4 JSON, 5 YAML, 6 shell, 7 Python,
// 8 Rust, 9 C family, 10 Go, 11 HTML, 12 CSS, 13 SQL, 14 JSX, 15 TSX, 16 Markdown, 17 to 31 a
// generic C-like language without comments.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ui::widgets {

enum class CodeTokenClass : std::uint8_t {
  Plain = 0,
  Comment = 1,
  Keyword = 2,
  Literal = 3,
  Function = 4,
  Property = 5,
  Meta = 6,
};

// The theme palette slot a class is coloured with (6 to 12).
[[nodiscard]] constexpr std::uint8_t codeClassColorSlot(CodeTokenClass c) noexcept {
  return static_cast<std::uint8_t>(6 + static_cast<std::uint8_t>(c));
}

namespace code_language {
inline constexpr std::uint8_t kNone = 0, kKiln = 1, kJavaScript = 2, kTypeScript = 3, kJson = 4, kYaml = 5, kShell = 6,
                              kPython = 7, kRust = 8, kC = 9, kGo = 10, kHtml = 11, kCss = 12, kSql = 13, kJsx = 14,
                              kTsx = 15, kMarkdown = 16;
}

// The lexical rules of one language code.
struct CodeLanguageRules {
  bool slashComments;     // "//" line comments
  bool blockComments;     // "/*" to "*/"
  bool hashComments;      // "#" line comments anywhere a token starts
  bool dashDashComments;  // "--" line comments (SQL)
  bool markupComments;    // "<!--" to "-->"
  bool tags;              // markup tags with brace tracking
  bool doubleQuote, singleQuote, backtick;
  bool caseInsensitiveWords;
};

[[nodiscard]] CodeLanguageRules codeLanguageRules(std::uint8_t language) noexcept;

// Whether word equals one of the space-separated entries of list; with caseInsensitive, ASCII
// letters are folded to lower case on both sides.
[[nodiscard]] bool isWordInList(std::string_view word, std::string_view list, bool caseInsensitive) noexcept;

// The class a whole identifier gets from the language's word lists, if any.
[[nodiscard]] std::optional<CodeTokenClass> classifyCodeWord(std::uint8_t language, std::string_view word) noexcept;

// The class an unlisted identifier gets from what follows it on its line ("(" a function; in CSS
// ":" a property and "{" a literal), if any.
[[nodiscard]] std::optional<CodeTokenClass> classifyByNextChar(std::uint8_t language, const char* text,
                                                               std::uint64_t length, std::uint64_t wordEnd) noexcept;

// The first offset after start holding a tab, line feed, carriage return, space, ",", "[", "]",
// "{" or "}"; length when there is none; never less than start + 1.
[[nodiscard]] std::uint64_t findPlainScalarEnd(const char* text, std::uint64_t length, std::uint64_t start) noexcept;

// A character literal starting at text[0] == '\'': the length of the literal including both
// quotes, or nothing when the bytes are not one.
[[nodiscard]] std::optional<std::uint64_t> scanCharLiteral(const char* text, std::uint64_t length) noexcept;

// Whether a "<" after this significant byte can open a markup tag (an expression may follow).
[[nodiscard]] bool allowsExpressionAfter(std::uint8_t byte) noexcept;

}  // namespace ui::widgets
