/*
 * Turns the bytes of a SKILL.md into a SkillDefinition or a single error. parseSkillDefinition
 * wraps parse to catch a failed allocation; parse checks the encoding, cuts the text into front
 * matter and body, has the YAML reader build a node tree and fills the definition from it key by
 * key. The scalar readers share one contract: an absent key leaves the field's default, a value of
 * the wrong kind is an error. Lists take another way, through readFrontMatterList, which returns a
 * fresh vector.
 */
#include "engine/skills/skill_definition.h"

#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "engine/support/text.h"

namespace engine::skills {
namespace {

// Converts to a std::expected of whatever value type the caller returns, so functions with
// different results can share it.
std::unexpected<Error> invalid() { return std::unexpected(Error::InvalidDefinition); }

// Line ends do not count as blanks here, which is why trimFenceLine names the carriage return
// itself.
bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A front matter fence line is compared without trailing blanks, tabs and carriage returns.
std::string_view trimFenceLine(std::string_view s) noexcept {
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Both views point into the text given to splitFrontMatter and hold only as long as those bytes
// do.
struct Split {
  bool hasFrontMatter = false;
  std::string_view frontMatter;
  std::string_view body;
};

// Finds the front matter: a first line "---", closed by the first later line "---" or "...".
std::expected<Split, Error> splitFrontMatter(std::string_view text) {
  const std::size_t firstLf = text.find('\n');
  if (firstLf == std::string_view::npos) {
    // A text of one line has no room for a closing fence, so a lone "---" is an unclosed front
    // matter and not a body.
    if (trimFenceLine(text) == "---") return invalid();
    return Split{false, {}, text};
  }
  // Only the end of the line is trimmed: " ---" with a leading blank opens nothing, and the whole
  // text is body.
  if (trimFenceLine(text.substr(0, firstLf)) != "---") return Split{false, {}, text};
  std::size_t start = firstLf + 1;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    if (last) lf = text.size();
    const std::string_view line = trimFenceLine(text.substr(start, lf - start));
    if (line == "---" || line == "...") {
      // In "---\nname: last\n---" firstLf is 3 and the closing line starts at 15, so the front
      // matter is the 11 bytes from 4. That fence ends the text, so lf + 1 would lie past the end,
      // where substr throws; `last` gives an empty body instead.
      return Split{true, text.substr(firstLf + 1, start - (firstLf + 1)),
                   last ? std::string_view{} : text.substr(lf + 1)};
    }
    start = lf + 1;
  }
  return invalid();
}

// A key that must hold a text: absent leaves `field` as it is.
std::expected<void, Error> readText(const YamlNode& root, std::initializer_list<std::string_view> names,
                                    std::string& field) {
  // Null means the key is absent. A key with an empty text does reach the assignment and empties
  // the field.
  const YamlNode* node = readFrontMatterKey(root, names);
  if (node == nullptr) return {};
  if (node->kind != YamlKind::Text) return invalid();
  field = node->text;
  return {};
}

// A text is taken as written, while a sequence is rebuilt as text: items file and mode give
// "[file, mode]", no items give "[]". The hint grows in a local, so a bad item leaves `field`
// untouched.
std::expected<void, Error> readArgumentHint(const YamlNode& root, std::string& field) {
  const YamlNode* node = readFrontMatterKey(root, {"argument-hint", "argument_hint"});
  if (node == nullptr) return {};
  if (node->kind == YamlKind::Text) {
    field = node->text;
    return {};
  }
  if (node->kind != YamlKind::Sequence) return invalid();
  std::string hint = "[";
  for (std::size_t i = 0; i < node->items.size(); ++i) {
    if (node->items[i].kind != YamlKind::Text) return invalid();
    if (i > 0) hint += ", ";
    hint += node->items[i].text;
  }
  field = hint + "]";
  return {};
}

std::expected<void, Error> readBoolean(const YamlNode& root, std::initializer_list<std::string_view> names,
                                       bool& field) {
  const YamlNode* node = readFrontMatterKey(root, names);
  if (node == nullptr) return {};
  if (node->kind != YamlKind::Text) return invalid();
  // An empty text is no boolean, so "user-invocable:" without a value is refused and does not fall
  // back to the default.
  const std::optional<bool> value = parseYamlBoolean(node->text);
  if (!value) return invalid();
  field = *value;
  return {};
}

// One of the words of `choices` (word, value); anything else, or a node that is no text, is
// invalid. Absent leaves `field` as it is.
std::expected<void, Error> readWord(const YamlNode& root, std::initializer_list<std::string_view> names,
                                    std::initializer_list<std::pair<std::string_view, bool>> choices,
                                    bool& field) {
  const YamlNode* node = readFrontMatterKey(root, names);
  if (node == nullptr) return {};
  if (node->kind != YamlKind::Text) return invalid();
  // Words match byte for byte. The empty word passes only where the table lists it, as the one for
  // `context` does and the one for `model-activation` does not.
  for (const auto& [word, value] : choices)
    if (node->text == word) {
      field = value;
      return {};
    }
  return invalid();
}

std::expected<void, Error> readShell(const YamlNode& root, std::string& field) {
  const YamlNode* node = readFrontMatterKey(root, {"shell"});
  if (node == nullptr) return {};
  if (node->kind != YamlKind::Text) return invalid();
  // An empty value counts as unset and keeps the "bash" that `field` already holds.
  if (node->text.empty()) return {};
  if (node->text != "bash" && node->text != "powershell") return invalid();
  field = node->text;
  return {};
}

// A piece with "(" is one tool pattern; any other piece is split at blanks and tabs.
void appendToolPieces(std::string_view piece, std::vector<std::string>& out) {
  if (piece.find('(') != std::string_view::npos) {
    out.emplace_back(piece);
    return;
  }
  std::size_t i = 0;
  while (i < piece.size()) {
    while (i < piece.size() && isBlank(piece[i])) ++i;
    const std::size_t start = i;
    while (i < piece.size() && !isBlank(piece[i])) ++i;
    if (i > start) out.emplace_back(piece.substr(start, i - start));
  }
}

// The text "[Read, Bash(a, b)]" first loses its brackets. Its first comma is met at depth 0 and
// splits, the second at depth 1 and does not, so the items are "Read" and "Bash(a, b)".
void splitToolText(std::string_view text, std::vector<std::string>& out) {
  text = trimBlanks(text);
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  long depth = 0;
  std::size_t start = 0;
  // The extra round at i == text.size() reads no character; it hands over the last piece, which no
  // comma ends.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')') --depth;
      if (text[i] != ',' || depth > 0) continue;
    }
    const std::string_view piece = trimBlanks(text.substr(start, i - start));
    if (!piece.empty()) appendToolPieces(piece, out);
    start = i + 1;
  }
}

bool isArgumentName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxArgumentNameBytes) return false;
  // Letters are the ASCII ones and "_", so a byte of a multi-byte UTF-8 character is refused.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::expected<void, Error> checkArgumentNames(const std::vector<std::string>& names) {
  if (names.size() > kMaxArgumentNames) return invalid();
  // Views are enough because `names` outlives the set. Names differ by case: "mode" and "Mode" may
  // stand together.
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : names)
    if (!isArgumentName(name) || !seen.insert(name).second) return invalid();
  return {};
}

std::expected<SkillDefinition, Error> parse(std::string_view bytes, std::string_view fallbackName) {
  // Checked over the whole text before it is cut, so a bad byte in the body fails the definition
  // too.
  if (!support::isValidUtf8(bytes)) return invalid();
  // The byte order mark has to go before the fence search, as a first line that starts with it
  // would not equal "---".
  if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto split = splitFrontMatter(bytes);
  if (!split) return std::unexpected(split.error());

  YamlNode root;
  // Without front matter the root stays an empty mapping, so the lookups below find nothing and
  // the defaults stand.
  root.kind = YamlKind::Mapping;
  if (split->hasFrontMatter) {
    auto read = parseYamlDocument(split->frontMatter);
    if (!read) return std::unexpected(read.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidDefinition);
    root = std::move(*read);
  }

  SkillDefinition def;
  std::string frontName;
  // The braced list runs all its readers, left to right, before the loop looks at the first
  // result. Some fields may be filled although another key failed; `def` is discarded then.
  for (auto step : {readText(root, {"name"}, frontName), readText(root, {"description"}, def.description),
                    readText(root, {"when_to_use", "when-to-use"}, def.whenToUse),
                    readArgumentHint(root, def.argumentHint), readText(root, {"agent"}, def.agent),
                    readText(root, {"model"}, def.model),
                    readBoolean(root, {"disable-model-invocation", "disable_model_invocation"},
                                def.disableModelInvocation),
                    readBoolean(root, {"user-invocable", "user_invocable"}, def.userInvocable),
                    readWord(root, {"model-activation", "model_activation"},
                             {{"advisory", false}, {"required-first", true}, {"required_first", true}},
                             def.requiredFirst),
                    readWord(root, {"context"}, {{"", false}, {"inline", false}, {"fork", true}}, def.fork),
                    readShell(root, def.shell)}) {
    if (!step) return std::unexpected(step.error());
  }
  // An absent name and an empty one look the same here, and both take the fallback.
  def.name = frontName.empty() ? std::string(fallbackName) : std::move(frontName);
  if (def.name.empty()) return invalid();

  auto allowed = readFrontMatterList(root, {"allowed-tools", "allowed_tools"});
  if (!allowed) return std::unexpected(allowed.error());
  auto disallowed = readFrontMatterList(root, {"disallowed-tools", "disallowed_tools"});
  if (!disallowed) return std::unexpected(disallowed.error());
  auto arguments = readFrontMatterList(root, {"arguments"});
  if (!arguments) return std::unexpected(arguments.error());
  // The names are checked after the list is read, so a sequence and a text such as "a b, c" meet
  // the same rules.
  if (auto checked = checkArgumentNames(*arguments); !checked) return std::unexpected(checked.error());
  def.allowedTools = std::move(*allowed);
  def.disallowedTools = std::move(*disallowed);
  def.argumentNames = std::move(*arguments);
  def.body = std::string(split->body);
  return def;
}

}  // namespace

// A key that is present with an empty value still counts as found and hides the later spellings.
const YamlNode* readFrontMatterKey(const YamlNode& root, std::initializer_list<std::string_view> names) noexcept {
  for (std::string_view name : names)
    if (const YamlNode* node = root.find(name)) return node;
  return nullptr;
}

std::expected<std::vector<std::string>, Error> readFrontMatterList(const YamlNode& root,
                                                                   std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  const YamlNode* node = readFrontMatterKey(root, names);
  if (node == nullptr) return out;
  switch (node->kind) {
    case YamlKind::Mapping: return invalid();
    case YamlKind::Sequence:
      for (const YamlNode& item : node->items) {
        if (item.kind != YamlKind::Text) return invalid();
        // Items of a sequence are trimmed but not split: a quoted "Bash(a, b)" stays one entry,
        // and so does "Grep Glob".
        const std::string_view trimmed = trimBlanks(item.text);
        if (!trimmed.empty()) out.emplace_back(trimmed);
      }
      return out;
    case YamlKind::Text: splitToolText(node->text, out); return out;
  }
  return out;
}

std::expected<SkillDefinition, Error> parseSkillDefinition(std::string_view bytes, std::string_view fallbackName) {
  try {
    return parse(bytes, fallbackName);
  } catch (const std::bad_alloc&) {
    // Strings, vectors and the set allocate without checks inside parse; their exception becomes
    // an error value here.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::skills
