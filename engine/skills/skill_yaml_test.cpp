/*
 * Exercises the YAML reader through its two entry points with tables of inputs, so a new case is
 * one more row. Accepted inputs go through parsed, which parses the text and flattens the tree
 * with render, letting a whole tree be compared as one string. Refused inputs go straight to
 * parseYamlDocument and are matched against the error. Two further tests probe the size and node
 * limits from both sides and the boolean words. The tests share no state; the limit constants come
 * from the header, so those inputs follow a change to them.
 */
#include "engine/skills/skill_yaml.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::skills {
namespace {

// A compact picture of a tree: texts quoted with \n for a line feed, sequences in [], mappings
// in {} with key:value.
std::string render(const YamlNode& node) {
  std::string out;
  switch (node.kind) {
    case YamlKind::Text:
      out += '"';
      for (char c : node.text) {
        // The line feed is the one byte that gets rewritten. Tabs, quotes and backslashes come out
        // raw, so an expected string must hold a real tab where the text has one.
        if (c == '\n') {
          out += "\\n";
        } else {
          out += c;
        }
      }
      out += '"';
      break;
    case YamlKind::Sequence:
      out += '[';
      // The separator precedes each item but the first, so an empty sequence gives []. The
      // recursion is bounded because the parser refuses trees deeper than kYamlMaxDepth.
      for (std::size_t i = 0; i < node.items.size(); ++i) out += (i ? "," : "") + render(node.items[i]);
      out += ']';
      break;
    case YamlKind::Mapping:
      // Keys are written bare and in document order, so the expected string must list them as the
      // input does: the key "quoted: key" shows up as {quoted: key:"v"}.
      out += '{';
      for (std::size_t i = 0; i < node.entries.size(); ++i)
        out += (i ? "," : "") + node.entries[i].key + ":" + render(node.entries[i].value);
      out += '}';
      break;
  }
  return out;
}

std::expected<std::string, Error> parsed(std::string_view text) {
  auto root = parseYamlDocument(text);
  // The error is handed on unchanged, so a failed parse shows its own code in the matcher's
  // message.
  if (!root) return std::unexpected(root.error());
  return render(*root);
}

// k0:\n  k1:\n ... : x, which holds `mappings` mappings, the top one included.
std::string nestedMappings(std::size_t mappings) {
  std::string text;
  // Each key is indented two spaces more than its parent, and just the last one gets a value: 2
  // gives "k0:", then "  k1: x". That final text sits at the level of the mapping holding it, so
  // it adds no depth.
  for (std::size_t i = 0; i < mappings; ++i) {
    text += std::string(2 * i, ' ') + "k" + std::to_string(i) + ":";
    text += i + 1 == mappings ? " x\n" : "\n";
  }
  return text;
}

struct Good {
  std::string_view name;
  // Owns its bytes because some rows are built at run time; a view of such a temporary would
  // dangle once the table is initialised. The other two members view string literals, which
  // outlive the test.
  std::string text;
  std::string_view want;
};

TEST(SkillYaml, ReadsTheBlockSubsetIntoTrees) {
  const Good cases[] = {
      {"empty text", "", "{}"},
      {"only comments and blanks", "# a\n\n   # b\n", "{}"},
      {"plain texts stay texts", "a: 1\nb: yes\n", R"({a:"1",b:"yes"})"},
      {"key without value", "a:\nb: 2\n", R"({a:"",b:"2"})"},
      {"nested mappings", "a:\n  b: 1\n  c:\n    d: x\n", R"({a:{b:"1",c:{d:"x"}}})"},
      {"sequence at the key's indentation", "list:\n- a\n- b\n", R"({list:["a","b"]})"},
      {"indented sequence", "list:\n  - a\n  - b\n", R"({list:["a","b"]})"},
      {"flow sequence", "flow: [a, b]\n", R"({flow:["a","b"]})"},
      {"flow mapping", "flow: {x: 1, y: [2, 3], z:}\n", R"({flow:{x:"1",y:["2","3"],z:""}})"},
      {"flow over lines, trailing comma", "flow: [\n  a,\n  'b c',\n]\n", R"({flow:["a","b c"]})"},
      {"empty flows", "s: []\nm: {}\n", "{s:[],m:{}}"},
      {"apostrophe inside a flow word", "f: [don't, x]\n", R"({f:["don't","x"]})"},
      {"single quotes", "s: 'it''s # not a comment'\n", R"({s:"it's # not a comment"})"},
      {"double-quoted escapes", "d: \"A\\x41\\u00e9\\U0001F600\\t.\"\n", "{d:\"AA\xC3\xA9\xF0\x9F\x98\x80\t.\"}"},
      {"quoted text folds its lines", "d: \"one  \n  two\n\n  three\"\n", R"({d:"one two\nthree"})"},
      {"escaped line break joins", "d: \"joined\\\n   here\"\n", R"({d:"joinedhere"})"},
      {"escaped blank before a break stays", "d: \"a\\ \n b\"\n", R"({d:"a  b"})"},
      {"plain text continues", "p: one\n  two\n\n  three # c\n", R"({p:"one two\nthree"})"},
      {"comment after a plain text", "p: value # comment\n", R"({p:"value"})"},
      {"hash inside a word", "url: http://x.org/a#b\n", R"({url:"http://x.org/a#b"})"},
      {"literal block", "lit: |\n  a\n   b\n\n", R"({lit:"a\n b\n"})"},
      {"folded block over two lines", "fold: >\n  one\n  two\n", R"({fold:"one two\n"})"},
      {"folded block keeps breaks", "fold: >\n  a\n\n  b\n    c\n  d\n", R"({fold:"a\nb\n  c\nd\n"})"},
      {"strip chomping", "s: |-\n  a\n\n", R"({s:"a"})"},
      {"keep chomping", "k: |+\n  a\n\n", R"({k:"a\n\n"})"},
      {"indentation indicator", "i: |2-\n   x\n", R"({i:" x"})"},
      {"block without lines", "b: |\nc: d\n", R"({b:"",c:"d"})"},
      {"comment line inside a block is text", "b: |\n  # kept\n  x\n", R"({b:"# kept\nx\n"})"},
      {"sequence items of every form", "seq:\n- a: 1\n  b: 2\n- - x\n  - y\n-\n  k: v\n- [f]\n",
       R"({seq:[{a:"1",b:"2"},["x","y"],{k:"v"},["f"]]})"},
      {"quoted key", "\"quoted: key\": v\n'q': w\n", R"({quoted: key:"v",q:"w"})"},
      {"same key in two mappings", "a:\n  x: 1\nb:\n  x: 2\n", R"({a:{x:"1"},b:{x:"2"}})"},
      {"carriage returns", "a: v\r\nb: w\r\n", R"({a:"v",b:"w"})"},
      {"indented top mapping", "  a: 1\n  b: 2\n", R"({a:"1",b:"2"})"},
      {"32 nested mappings", nestedMappings(32), ""},
      {"32 levels of flow", "a: " + std::string(31, '[') + std::string(31, ']') + "\n", ""},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty want asks for success alone. It cannot clash with a real expectation, since even an
    // empty document renders as {}. The two rows at the depth limit use it: the top mapping is
    // level 1 and 31 brackets reach level 32.
    if (c.want.empty()) {
      EXPECT_THAT(parsed(c.text), IsOk());
    } else {
      EXPECT_THAT(parsed(c.text), IsOkAndHolds(std::string(c.want)));
    }
  }
}

struct Bad {
  std::string_view name;
  std::string text;
};

TEST(SkillYaml, RefusesWhatLiesOutsideTheSubset) {
  // All rows expect the same error, so the result can't tell which rule refused the input. Keep a
  // new row valid apart from the one thing its name states.
  const Bad cases[] = {
      {"top-level sequence", "- a\n"},
      {"top-level scalar", "just text\n"},
      {"document marker", "---\na: b\n"},
      {"directive", "%YAML 1.2\na: b\n"},
      {"duplicate key", "a: 1\nb: 2\na: 3\n"},
      {"duplicate flow key", "a: {b: 1, b: 2}\n"},
      {"tab indentation", "a:\n\tb: 1\n"},
      {"tab before the first key", "\ta: 1\n"},
      {"tab before a sequence item", "a:\n  \t- x\n"},
      {"anchor", "a: &x 1\n"},
      {"tag", "a: !t 1\n"},
      {"alias", "a: *x\n"},
      {"complex key", "? a\n: b\n"},
      {"flow key", "[a]: b\n"},
      {"no colon", "a b\n"},
      {"comment before the colon", "a #c: b\n"},
      {"deeper line after a mapping entry", "a: 1\n  b: 2\n"},
      {"stray indentation", "a:\n  b: 1\n c: 2\n"},
      {"lone surrogate escape", "a: \"\\ud800\"\n"},
      {"code point past U+10FFFF", "a: \"\\U00110000\"\n"},
      {"unknown escape", "a: \"\\q\"\n"},
      {"short hex escape", "a: \"\\x4\"\n"},
      {"unclosed quote", "a: \"open\nb: c\n"},
      {"text after a closing quote", "a: \"x\" y\n"},
      {"quoted key without colon", "\"k\" : v\n"},
      {"unclosed flow", "a: [1, 2\n"},
      {"text after a flow", "a: [1] x\n"},
      {"missing flow item", "a: [a,,b]\n"},
      {"flow map key without colon", "a: {b}\n"},
      {"bad block header", "a: |x\n  y\n"},
      {"invalid UTF-8", "a: \xff\n"},
      {"33 nested mappings", nestedMappings(33)},
      {"33 levels of flow", "a: " + std::string(32, '[') + std::string(32, ']') + "\n"},
      {"content after the mapping", "a: 1\n- b\n"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parseYamlDocument(c.text), ErrorIs(Error::InvalidYaml));
  }
}

TEST(SkillYaml, InputAndNodeLimitsHoldAtTheLimitAndFailOnePast) {
  // The top mapping and the flow sequence are two nodes; each item is one more.
  auto flowOf = [](std::size_t items) {
    std::string text = "a: [";
    for (std::size_t i = 0; i < items; ++i) text += i ? ",x" : "x";
    return text + "]\n";
  };
  // 8,190 items plus the two collections make exactly 8,192 nodes. The text is about 16 KB, far
  // below the byte limit, so the node count alone decides both results.
  EXPECT_THAT(parseYamlDocument(flowOf(kYamlMaxNodes - 2)), IsOk());
  EXPECT_THAT(parseYamlDocument(flowOf(kYamlMaxNodes - 1)), ErrorIs(Error::InvalidYaml));

  // The 4 taken off are the three bytes of "a: " and the line feed.
  std::string atLimit = "a: " + std::string(kYamlMaxBytes - 4, 'x') + "\n";
  // Stops the test here if the length is off, as the next two checks mean nothing unless the text
  // sits exactly on the limit.
  ASSERT_EQ(atLimit.size(), kYamlMaxBytes);
  EXPECT_THAT(parseYamlDocument(atLimit), IsOk());
  // A trailing blank would otherwise be ignored as an empty line, so only the size can cause this
  // refusal.
  EXPECT_THAT(parseYamlDocument(atLimit + " "), ErrorIs(Error::InvalidYaml));
}

TEST(SkillYaml, BooleansAreReadOnlyByTheBooleanRule) {
  struct Case {
    std::string_view text;
    // Three outcomes are told apart: an empty optional does not compare equal to false, so an
    // unknown word can't pass as a no.
    std::optional<bool> want;
  };
  const Case cases[] = {{"true", true},  {"YES", true},   {"On", true},    {"1", true},
                        {"false", false}, {"No", false},  {"OFF", false},  {"0", false},
                        {"", std::nullopt}, {" true", std::nullopt}, {"y", std::nullopt},
                        {"2", std::nullopt}, {"truee", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parseYamlBoolean(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace engine::skills
