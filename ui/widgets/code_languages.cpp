/*
 * Answers the lexical questions of a code highlighter from a numeric language code and raw bytes.
 * The space-separated word lists become length-sorted tables at compile time; classifyCodeWord
 * picks tables by language and inTable searches one length bucket of each. A word that no table
 * holds can still get a class from classifyByNextChar, which looks at the text behind it. The
 * remaining functions report which comment and quote forms a language has, or measure a scalar or
 * literal in the text. Nothing here keeps state between calls, so they may come in any order.
 */
#include "ui/widgets/code_languages.h"

#include <array>
#include <cstddef>

namespace ui::widgets {
namespace {

namespace lang = code_language;

// Shared by the languages other than Kiln and tested before their keywords. A word in both lists,
// such as "this" in kCKeywords, therefore comes out as Literal and not as Keyword.
constexpr std::string_view kConstants = "true false null nil none undefined this self super";
constexpr std::string_view kPythonConstants = "True False None";
// Matched without regard to case, so "Yes" and "NO" count. That is why true, false and null are
// repeated here: kConstants alone would miss "True" in YAML.
constexpr std::string_view kYamlConstants = "true false null yes no on off";

constexpr std::string_view kScriptKeywords =
    "async await break case catch class const continue debugger default delete do else export extends finally for "
    "from function get if import in instanceof let new of return set static switch throw try typeof var void while "
    "with yield";
constexpr std::string_view kTypedScriptKeywords =
    "abstract any as asserts async await bigint boolean break case catch class const constructor continue declare "
    "default delete do else enum export extends finally for from function get if implements import in infer "
    "interface instanceof is keyof let module namespace never new number object of override private protected "
    "public readonly require return satisfies set static string super switch symbol this throw try type typeof "
    "undefined unique unknown var void while with yield";
constexpr std::string_view kShellKeywords =
    "case coproc do done elif else esac fi for function if in select then time until while";
constexpr std::string_view kPythonKeywords =
    "and as assert async await break case class continue def del elif else except finally for from global if "
    "import in is lambda match nonlocal not or pass raise return try while with yield";
constexpr std::string_view kRustKeywords =
    "as async await break const continue crate dyn else enum extern fn for if impl in let loop match mod move mut "
    "pub ref return self Self static struct super trait type union unsafe use where while";
constexpr std::string_view kCKeywords =
    "abstract alignas alignof asm auto break case catch class const constexpr continue default delete do else enum "
    "explicit export extends extern final finally for foreach friend goto if implements import in inline interface "
    "internal namespace native new noexcept operator override package private protected public register "
    "reinterpret_cast return sealed signed sizeof static strictfp struct switch synchronized template this throw "
    "throws trait transient try typedef typeid typename union unsigned using virtual volatile while";
constexpr std::string_view kGoKeywords =
    "break case chan const continue default defer else fallthrough for func go goto if import interface map package "
    "range return select struct switch type var";
constexpr std::string_view kCssKeywords = "and important inherit initial none not only or revert unset";
constexpr std::string_view kSqlKeywords =
    "add all alter and any as asc begin between by case check column commit constraint create cross database "
    "default delete desc distinct drop else end exists foreign from full grant group having in index inner insert "
    "intersect into is join key left like limit not null on or order outer primary references right rollback row "
    "select set table then union unique update values view when where with";

constexpr std::string_view kScriptTypes =
    "Array BigInt Boolean Date Error Map Number Object Promise RegExp Set String Symbol";
constexpr std::string_view kPythonTypes = "bool bytes dict float int list object set str tuple";
constexpr std::string_view kRustTypes =
    "bool char str String Vec Option Result Box i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64";
constexpr std::string_view kCTypes =
    "bool boolean byte char decimal double float int long object sbyte short string uint ulong ushort void";
constexpr std::string_view kGoTypes =
    "any bool byte comparable complex64 complex128 error float32 float64 int int8 int16 int32 int64 rune string uint "
    "uint8 uint16 uint32 uint64 uintptr";

// The words here and in kKilnLiterals are 2 to 14 bytes long ("or" up to "usingnamespace").
// classifyCodeWord rejects other lengths before the lookup, so a longer or shorter word added here
// needs that range changed too.
constexpr std::string_view kKilnKeywords =
    "or if fn asm for try pub and var enum else test defer async catch error while align break union await const "
    "packed struct opaque orelse inline resume return export extern switch suspend noalias anytype noinline comptime "
    "callconv anyframe continue volatile errdefer nosuspend allowzero addrspace threadlocal linksection unreachable "
    "usingnamespace";
constexpr std::string_view kKilnLiterals =
    "i8 u8 u16 i16 u64 f80 f64 f32 f16 i32 u32 i64 i128 null void true type bool f128 u128 false usize isize "
    "noreturn anyerror undefined comptime_int comptime_float";

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass through unchanged, and the
// result does not depend on the locale.
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Words are short: a byte loop beats a call to memcmp.
bool equalWord(std::string_view a, std::string_view b, bool caseInsensitive) noexcept {
  // Equal sizes let the loops below index both views with one counter.
  if (a.size() != b.size()) return false;
  if (caseInsensitive) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (lower(a[i]) != lower(b[i])) return false;
    return true;
  }
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The word lists split once, at compile time, so that a lookup compares lengths before bytes
// instead of scanning the list text for every identifier.
// Words sorted by length; start[n] is the first word of length n (lengths above 31 share 31).
struct WordList {
  // Points into the matching SplitWords array, which has static storage; a WordList owns nothing
  // and is cheap to pass by value.
  const std::string_view* words;
  // Entries are one byte wide and the last one equals the word count, so a list can hold at most
  // 255 words.
  const std::uint8_t* start;  // 33 entries, or null for an empty list
};

constexpr std::size_t kLengthBuckets = 32;
// Puts 31 and all greater lengths in bucket 31. Words in that bucket can differ in length, which
// equalWord sorts out with its size test.
constexpr std::size_t bucketOf(std::size_t length) noexcept {
  return length < kLengthBuckets ? length : kLengthBuckets - 1;
}

// One more than the number of spaces: "True False None" has two spaces and gives 3. The result
// sizes the arrays that splitWords fills, so both must split in the same way, at each single
// space.
constexpr std::size_t countWords(std::string_view list) noexcept {
  std::size_t n = list.empty() ? 0 : 1;
  for (char c : list) n += c == ' ' ? 1 : 0;
  return n;
}

template <std::size_t N>
struct SplitWords {
  // Views into the list literal, not copies of its text.
  std::array<std::string_view, N> words{};
  std::array<std::uint8_t, kLengthBuckets + 1> start{};
};

template <std::size_t N>
constexpr SplitWords<N> splitWords(std::string_view list) noexcept {
  SplitWords<N> out{};
  std::size_t begin = 0, k = 0;
  // Runs one step past the last byte so that the end of the list closes the final word as a space
  // would. The size test comes first, which keeps list[i] from being read at that step.
  for (std::size_t i = 0; i <= list.size(); ++i)
    if (i == list.size() || list[i] == ' ') {
      out.words[k++] = list.substr(begin, i - begin);
      begin = i + 1;
    }
  // A stable insertion sort by length bucket (constant evaluation, a few hundred words at most).
  for (std::size_t i = 1; i < N; ++i)
    for (std::size_t j = i; j > 0 && bucketOf(out.words[j - 1].size()) > bucketOf(out.words[j].size()); --j) {
      // The swap happens only when the left word's bucket is strictly greater, so words of equal
      // length keep their list order.
      const std::string_view t = out.words[j];
      out.words[j] = out.words[j - 1];
      out.words[j - 1] = t;
    }
  // Fills start with the index of the first word whose bucket is at least b. For "True False None"
  // the sorted order is True, None, False, so start[0] to start[4] are 0, start[5] is 2 and
  // start[6] to start[32] are 3. A word of length 4 is then compared with entries 0 and 1 only.
  // Lengths without words get an empty range.
  std::size_t w = 0;
  for (std::size_t b = 0; b <= kLengthBuckets; ++b) {
    while (w < N && bucketOf(out.words[w].size()) < b) ++w;
    out.start[b] = static_cast<std::uint8_t>(w);
  }
  return out;
}

// Makes two constants for each list: the arrays, and a WordList pointing into them. The arrays
// need a name of their own at namespace scope, since the pointers are constant expressions only if
// they refer to static storage.
#define ORVANE_WORD_TABLE(name, list)                              \
  constexpr auto name##Words = splitWords<countWords(list)>(list); \
  constexpr WordList name{name##Words.words.data(), name##Words.start.data()};

ORVANE_WORD_TABLE(kConstantsTable, kConstants)
ORVANE_WORD_TABLE(kPythonConstantsTable, kPythonConstants)
ORVANE_WORD_TABLE(kYamlConstantsTable, kYamlConstants)
ORVANE_WORD_TABLE(kScriptKeywordsTable, kScriptKeywords)
ORVANE_WORD_TABLE(kTypedScriptKeywordsTable, kTypedScriptKeywords)
ORVANE_WORD_TABLE(kShellKeywordsTable, kShellKeywords)
ORVANE_WORD_TABLE(kPythonKeywordsTable, kPythonKeywords)
ORVANE_WORD_TABLE(kRustKeywordsTable, kRustKeywords)
ORVANE_WORD_TABLE(kCKeywordsTable, kCKeywords)
ORVANE_WORD_TABLE(kGoKeywordsTable, kGoKeywords)
ORVANE_WORD_TABLE(kCssKeywordsTable, kCssKeywords)
ORVANE_WORD_TABLE(kSqlKeywordsTable, kSqlKeywords)
ORVANE_WORD_TABLE(kScriptTypesTable, kScriptTypes)
ORVANE_WORD_TABLE(kPythonTypesTable, kPythonTypes)
ORVANE_WORD_TABLE(kRustTypesTable, kRustTypes)
ORVANE_WORD_TABLE(kCTypesTable, kCTypes)
ORVANE_WORD_TABLE(kGoTypesTable, kGoTypes)
ORVANE_WORD_TABLE(kKilnKeywordsTable, kKilnKeywords)
ORVANE_WORD_TABLE(kKilnLiteralsTable, kKilnLiterals)
#undef ORVANE_WORD_TABLE

bool inTable(std::string_view word, WordList table, bool caseInsensitive) noexcept {
  // Languages without a table pass null pointers, so this test has to come before start is read.
  if (table.words == nullptr) return false;
  // The bucket is at most 31, so start[b + 1] below stays within the 33 entries.
  const std::size_t b = bucketOf(word.size());
  for (std::size_t i = table.start[b]; i < table.start[b + 1]; ++i)
    if (equalWord(word, table.words[i], caseInsensitive)) return true;
  return false;
}

// Picks the keyword list for classifyCodeWord. A null table does not leave a language without
// classes: "true" in JSON still becomes Literal through kConstantsTable. Kiln is null here because
// classifyCodeWord handles it with its own two tables and returns earlier.
WordList keywordTable(std::uint8_t language) noexcept {
  switch (language) {
    case lang::kJavaScript:
    case lang::kJsx: return kScriptKeywordsTable;
    case lang::kTypeScript:
    case lang::kTsx: return kTypedScriptKeywordsTable;
    case lang::kShell: return kShellKeywordsTable;
    case lang::kPython: return kPythonKeywordsTable;
    case lang::kRust: return kRustKeywordsTable;
    case lang::kC: return kCKeywordsTable;
    case lang::kGo: return kGoKeywordsTable;
    case lang::kCss: return kCssKeywordsTable;
    case lang::kSql: return kSqlKeywordsTable;
    case lang::kNone:
    case lang::kKiln:
    case lang::kJson:
    case lang::kYaml:
    case lang::kHtml:
    case lang::kMarkdown: return {nullptr, nullptr};
    default: return kScriptKeywordsTable;  // the generic codes 17 to 31
  }
}

// SQL has no entry here, which is why classifyCodeWord can search this table with case-sensitive
// matching for all languages.
WordList builtinTypeTable(std::uint8_t language) noexcept {
  switch (language) {
    case lang::kJavaScript:
    case lang::kTypeScript:
    case lang::kJsx:
    case lang::kTsx: return kScriptTypesTable;
    case lang::kPython: return kPythonTypesTable;
    case lang::kRust: return kRustTypesTable;
    case lang::kC: return kCTypesTable;
    case lang::kGo: return kGoTypesTable;
    default: return {nullptr, nullptr};
  }
}

}  // namespace

CodeLanguageRules codeLanguageRules(std::uint8_t language) noexcept {
  // Value initialization sets each flag to false, so the cases below name just what a language
  // has.
  CodeLanguageRules r{};
  switch (language) {
    case lang::kNone: return r;
    case lang::kKiln:
    case lang::kC:
      r.slashComments = r.blockComments = true;
      r.doubleQuote = r.singleQuote = true;
      return r;
    case lang::kJavaScript:
    case lang::kTypeScript:
    case lang::kGo:
      r.slashComments = r.blockComments = true;
      r.doubleQuote = r.singleQuote = r.backtick = true;
      return r;
    case lang::kJson: r.doubleQuote = true; return r;
    case lang::kYaml: r.doubleQuote = r.singleQuote = true; return r;
    case lang::kShell:
      r.hashComments = true;
      r.doubleQuote = r.singleQuote = r.backtick = true;
      return r;
    case lang::kPython:
      r.hashComments = true;
      r.doubleQuote = r.singleQuote = true;
      return r;
    case lang::kRust:
      r.slashComments = r.blockComments = true;
      // singleQuote stays off because an apostrophe in Rust can also begin a lifetime such as 'a,
      // which has no closing quote.
      r.doubleQuote = true;
      return r;
    case lang::kHtml:
      r.markupComments = r.tags = true;
      r.doubleQuote = r.singleQuote = r.backtick = true;
      return r;
    case lang::kCss:
      // CSS has no "//" comment, so slashComments stays off.
      r.blockComments = true;
      r.doubleQuote = r.singleQuote = true;
      return r;
    case lang::kSql:
      r.dashDashComments = r.blockComments = true;
      r.doubleQuote = r.singleQuote = true;
      // classifyCodeWord does not read this flag but compares the language with kSql itself; the
      // two must agree if another language becomes case-insensitive.
      r.caseInsensitiveWords = true;
      return r;
    case lang::kJsx:
    case lang::kTsx:
      r.slashComments = r.blockComments = r.tags = true;
      r.doubleQuote = r.singleQuote = r.backtick = true;
      return r;
    case lang::kMarkdown: return r;
    default: r.doubleQuote = r.singleQuote = true; return r;
  }
}

bool isWordInList(std::string_view word, std::string_view list, bool caseInsensitive) noexcept {
  // Searches the list text directly, without the compile-time tables, so it accepts lists known
  // only at run time. An empty list gives false.
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(' ', start);
    if (end == std::string_view::npos) end = list.size();
    if (equalWord(word, list.substr(start, end - start), caseInsensitive)) return true;
    // Steps over the space. After the last word end equals the list size, so start passes it and
    // the loop stops: in "a bc" start goes 0, 2, 5.
    start = end + 1;
  }
  return false;
}

std::optional<CodeTokenClass> classifyCodeWord(std::uint8_t language, std::string_view word) noexcept {
  if (word.empty()) return std::nullopt;
  // Decided before the language is looked at, so a word starting with "@" is a Function under each
  // code, even kNone.
  if (word[0] == '@') return CodeTokenClass::Function;
  if (language == lang::kKiln) {
    if (word.size() < 2 || word.size() > 14) return std::nullopt;
    if (inTable(word, kKilnKeywordsTable, false)) return CodeTokenClass::Keyword;
    if (inTable(word, kKilnLiteralsTable, false)) return CodeTokenClass::Literal;
    return std::nullopt;
  }
  // A miss falls through to the shared lists, so Python accepts "True" here and also "true" from
  // kConstants.
  if (language == lang::kPython && inTable(word, kPythonConstantsTable, false)) return CodeTokenClass::Literal;
  if (language == lang::kYaml && inTable(word, kYamlConstantsTable, true)) return CodeTokenClass::Literal;
  const bool sql = language == lang::kSql;
  // The order decides overlaps: constants win over keywords, and keywords over built-in types. In
  // SQL the first two ignore case, so "NULL" is a Literal and "Select" a Keyword.
  if (inTable(word, kConstantsTable, sql)) return CodeTokenClass::Literal;
  if (inTable(word, keywordTable(language), sql)) return CodeTokenClass::Keyword;
  if (inTable(word, builtinTypeTable(language), false)) return CodeTokenClass::Literal;
  return std::nullopt;
}

std::optional<CodeTokenClass> classifyByNextChar(std::uint8_t language, const char* text, std::uint64_t length,
                                                 std::uint64_t wordEnd) noexcept {
  // wordEnd is the offset just past the word. With "foo  (x)" and wordEnd 3, i skips two blanks to
  // 5, finds the parenthesis and the word is a Function.
  std::uint64_t i = wordEnd;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  // Blanks are skipped but line ends are not, so a parenthesis on the next line has no effect on
  // this word.
  if (i >= length || text[i] == '\n' || text[i] == '\r') return std::nullopt;
  if (text[i] == '(' && language != lang::kNone && language != lang::kJson) return CodeTokenClass::Function;
  if (language == lang::kCss) {
    if (text[i] == ':') return CodeTokenClass::Property;
    if (text[i] == '{') return CodeTokenClass::Literal;
  }
  return std::nullopt;
}

std::uint64_t findPlainScalarEnd(const char* text, std::uint64_t length, std::uint64_t start) noexcept {
  // The byte at start is never tested, so a scalar that begins with a stop byte still has length
  // one. A colon does not stop the scan: "12:30, x" from 0 ends at 5.
  for (std::uint64_t i = start + 1; i < length; ++i) {
    switch (text[i]) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
      case ',':
      case '[':
      case ']':
      case '{':
      case '}': return i;
      default: break;
    }
  }
  return length > start + 1 ? length : start + 1;
}

namespace {

bool isHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the valid UTF-8 scalar at text[0], or 0.
std::uint64_t utf8ScalarLength(const char* text, std::uint64_t length) noexcept {
  if (length == 0) return 0;
  // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass the
  // ASCII test below.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::uint64_t n = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  // The leading byte gives the sequence length and the top bits of the code point. For C3 A9, n is
  // 2 and cp starts as 3; the loop then makes it (3 << 6) | 0x29, which is 0xE9.
  if ((b0 & 0xE0) == 0xC0) n = 2, cp = b0 & 0x1Fu;
  else if ((b0 & 0xF0) == 0xE0) n = 3, cp = b0 & 0x0Fu;
  else if ((b0 & 0xF8) == 0xF0) n = 4, cp = b0 & 0x07u;
  else return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (length < n) return 0;
  for (std::uint64_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Refuses overlong forms, surrogates and values above the Unicode range. C0 80 has a well-formed
  // bit pattern but decodes to 0, below the two-byte minimum of 0x80.
  const std::uint32_t minimum = n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u;
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::optional<std::uint64_t> scanCharLiteral(const char* text, std::uint64_t length) noexcept {
  // The shortest literal is two quotes around one byte, so text[1] and text[2] exist from here on.
  if (length < 3 || text[0] != '\'') return std::nullopt;
  std::uint64_t i = 1;
  if (text[i] == '\\') {
    ++i;
    if (i >= length) return std::nullopt;
    if (text[i] == 'u') {
      ++i;
      if (i >= length || text[i] != '{') return std::nullopt;
      ++i;
      // An underscore is taken only right after a digit, so 1_F6 passes while _1 and 1__2 do not.
      // A trailing underscore passes the loop and is refused by the lastWasDigit test after it.
      std::uint64_t digits = 0;
      bool lastWasDigit = false;
      while (i < length && (isHexDigit(text[i]) || (text[i] == '_' && lastWasDigit))) {
        if (isHexDigit(text[i])) ++digits;
        lastWasDigit = isHexDigit(text[i]);
        ++i;
      }
      if (digits == 0 || !lastWasDigit || i >= length || text[i] != '}') return std::nullopt;
      ++i;
    } else if (text[i] == 'x') {
      // i is at the x, and exactly two hex digits must follow; adding 3 moves past all of them.
      if (i + 2 >= length || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
      i += 3;
    } else {
      // Accepts whichever single byte follows the backslash. This also steps over an escaped
      // quote, so '\'' is four bytes long and does not end at its second quote.
      ++i;
    }
  } else {
    const std::uint64_t n = utf8ScalarLength(text + i, length - i);
    // Refuses malformed UTF-8 and the empty literal, where the closing quote follows at once.
    if (n == 0 || text[i] == '\'') return std::nullopt;
    i += n;
  }
  // The quote must come right after one character, so 'ab' and an apostrophe in running text are
  // not literals.
  if (i >= length || text[i] != '\'') return std::nullopt;
  return i + 1;
}

// Letters, digits and closing brackets give false, so the "<" in "a < b" or "f(x) < y" is not
// taken for a tag. The ">" entry covers a tag after an arrow, as in "=> <b>".
bool allowsExpressionAfter(std::uint8_t byte) noexcept {
  switch (byte) {
    case 0:
    case '!':
    case '&':
    case '(':
    case ',':
    case ':':
    case ';':
    case '=':
    case '>':
    case '?':
    case '[':
    case '{':
    case '|': return true;
    default: return false;
  }
}

}  // namespace ui::widgets
