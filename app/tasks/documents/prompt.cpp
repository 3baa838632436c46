/*
 * Turns parsed JSON nodes into prompt manifests and profile operations, and checks finished
 * records in a separate step. The readers stop at the first missing member, wrong type or unknown
 * word, but they accept any id, digest or section order. A caller that needs those rules kept must
 * therefore run the matching check after reading. The section list comes from the reader's arena,
 * so a manifest must not outlive it.
 */
#include "app/tasks/documents/prompt.h"

#include <array>

#include "app/stores/history_vocabulary.h"
#include "app/tasks/documents/read_macros.h"

namespace app {

namespace {
// The index of a word is the number stored in the record, so reordering these lists changes what
// stored numbers mean: "remove" is 2 because it stands third.
constexpr std::array<std::string_view, 3> kOps{"add", "replace", "remove"};
constexpr std::array<std::string_view, 2> kOrigins{"kernel", "host"};
constexpr std::array<std::string_view, 4> kClasses{"locked", "replaceable", "removable", "generated"};

bool lowerOrDigit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

std::expected<PromptManifest, Error> readPromptManifest(DocReader& reader, Node value) noexcept {
  DOC_CHECK(expectObject(value));
  const auto text = [&](Node n) { return readText(reader, n); };
  PromptManifest manifest;
  DOC_FIELD(manifest.sha256, value, "sha256", text);
  auto sectionsNode = member(value, "sections");
  if (!sectionsNode) return std::unexpected(sectionsNode.error());
  DOC_CHECK(expectArray(*sectionsNode));
  const Node sections = *sectionsNode;
  // Sized from the same array the loop walks, one slot for each element, so i stays inside the
  // list.
  DOC_TRY(manifest.sections, reader.arena.list<PromptManifestSection>(sections.size()));
  std::size_t i = 0;
  for (Node s : sections.elements()) {
    DOC_CHECK(expectObject(s));
    PromptManifestSection& out = manifest.sections.items[i++];
    DOC_FIELD(out.id, s, "id", text);
    DOC_FIELD(out.order, s, "order", readI64);
    DOC_FIELD(out.origin, s, "origin", [](Node n) { return readEnum(n, kOrigins); });
    DOC_FIELD(out.sectionClass, s, "class", [](Node n) { return readEnum(n, kClasses); });
    DOC_FIELD(out.sha256, s, "sha256", text);
  }
  return manifest;
}

// The five members are required whatever the operation is, so even a "remove" must carry order,
// text and interpolate.
std::expected<PromptProfileOp, Error> readPromptProfileOp(DocReader& reader, Node value) noexcept {
  DOC_CHECK(expectObject(value));
  const auto text = [&](Node n) { return readText(reader, n); };
  PromptProfileOp op;
  DOC_FIELD(op.op, value, "op", [](Node n) { return readEnum(n, kOps); });
  DOC_FIELD(op.id, value, "id", text);
  DOC_FIELD(op.order, value, "order", readI64);
  DOC_FIELD(op.text, value, "text", text);
  DOC_FIELD(op.interpolate, value, "interpolate", readBool);
  return op;
}

bool isPromptSectionId(std::string_view id) noexcept {
  std::string_view name;
  if (id.starts_with("host:")) name = id.substr(5);
  else if (id.starts_with("quarniks:")) name = id.substr(9);
  else return false;
  // The limit of 64 leaves the prefix out. The empty test has to come first, because front() needs
  // a character.
  if (name.empty() || name.size() > 64 || !lowerOrDigit(name.front())) return false;
  for (const char c : name) {
    if (!lowerOrDigit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

std::expected<void, Error> checkPromptProfile(std::span<const PromptProfileOp> ops) noexcept {
  if (ops.size() > kMaxPromptProfileOps) return std::unexpected(Error::InvalidPayload);
  for (const PromptProfileOp& op : ops) {
    if (!isPromptSectionId(op.id.view()) || !isValidUtf8(op.text.view())) return std::unexpected(Error::InvalidPayload);
  }
  return {};
}

std::expected<void, Error> checkPromptManifest(const PromptManifest& manifest) noexcept {
  if (!isLowerHex(manifest.sha256.view(), 64) || manifest.sections.count > kMaxPromptManifestSections) {
    return std::unexpected(Error::InvalidPayload);
  }
  const PromptManifestSection* previous = nullptr;
  for (const PromptManifestSection& s : manifest.sections) {
    if (!isPromptSectionId(s.id.view()) || !isLowerHex(s.sha256.view(), 64)) return std::unexpected(Error::InvalidPayload);
    if (previous != nullptr) {
      // Strictly ascending by order, then by id bytes, so a pair of order and id cannot occur
      // twice. With equal orders, host:a may precede host:ab but not the reverse.
      const bool after = previous->order < s.order || (previous->order == s.order && previous->id.view() < s.id.view());
      if (!after) return std::unexpected(Error::InvalidPayload);
    }
    previous = &s;
  }
  return {};
}

}  // namespace app
