/*
 * Turns a SkillCatalog into its JSON document through one walk, writeDocument, which sends its
 * pieces by way of a DocumentOut to whatever CatalogDocumentWriter it is given. Serializing runs
 * that walk twice, first into a CountingWriter for the length and then into a FixedWriter over a
 * buffer of that length, so both runs must produce the same bytes. The element measures run
 * writeSkill or writeIssue alone against a counter. A failed write stops the walk and its error is
 * passed up, while a failed allocation becomes OutOfMemory in the outermost functions.
 */
#include "engine/skills/skill_catalog_document.h"

#include <cstdlib>
#include <initializer_list>
#include <new>

#include "engine/support/json_escape.h"

namespace engine::skills {
namespace {

// Writes literal fragments as they are and free texts through the engine's JSON string
// writer, reusing one scratch text for the escaping.
class DocumentOut {
 public:
  explicit DocumentOut(CatalogDocumentWriter& out) noexcept : out_(out) {}

  // Nothing is escaped here, so this takes JSON syntax and literals; a text that comes from a
  // skill or an issue has to go through string() instead.
  std::expected<void, Error> raw(std::string_view bytes) { return out_.write(bytes); }
  std::expected<void, Error> string(std::string_view text) {
    // The scratch still holds the previous text at this point. writeJsonString also supplies the
    // surrounding quotes, which is why the fragments next to a text carry none.
    scratch_.clear();
    support::writeJsonString(scratch_, text);
    return out_.write(scratch_);
  }

 private:
  CatalogDocumentWriter& out_;
  std::string scratch_;
};

// Each piece is a literal fragment or a free text; a document is a run of them.
struct Piece {
  // Borrowed, not copied: the viewed text must stay alive until emit returns.
  std::string_view bytes;
  bool text = false;
};

// Stops at the first failed write. The pieces before it have already reached the writer, so a
// failed document may be partly written.
std::expected<void, Error> emit(DocumentOut& out, std::initializer_list<Piece> pieces) {
  for (const Piece& p : pieces) {
    auto written = p.text ? out.string(p.bytes) : out.raw(p.bytes);
    if (!written) return written;
  }
  return {};
}

Piece lit(std::string_view bytes) { return Piece{bytes, false}; }
Piece str(std::string_view text) { return Piece{text, true}; }

// Used both for the whole document and for measuring one skill, so a change to the layout here
// changes the two together. The policy key is written a second time as the invocation name.
std::expected<void, Error> writeSkill(DocumentOut& out, const SkillEntry& s) {
  auto head = emit(out, {lit("{\"skill_id\":"), str(s.skillId), lit(",\"skill_policy_key\":"), str(s.skillPolicyKey),
                         lit(",\"invocation_name\":"), str(s.skillPolicyKey), lit(",\"source\":{\"provider_id\":"),
                         str(s.providerId), lit(",\"source_scope\":"), str(sourceScopeText(s.scope)),
                         lit(",\"source_instance_id\":"), str(s.sourceInstanceId), lit(",\"contribution_id\":"),
                         str(s.contributionId), lit("},\"content_revision\":"), str(s.contentRevision),
                         lit(",\"display_name\":"), str(s.definition.name), lit(",\"description\":"),
                         str(s.definition.description),
                         lit(",\"argument_schema\":{\"schema\":\"sorvik.skill-arguments/v1\",\"max_values\":64,"
                             "\"names\":[")});
  if (!head) return head;
  for (std::size_t i = 0; i < s.definition.argumentNames.size(); ++i) {
    // The comma goes before each name but the first, so the names target and mode give
    // ["target","mode"] and an empty list gives [].
    if (i > 0) {
      if (auto comma = out.raw(","); !comma) return comma;
    }
    if (auto name = out.string(s.definition.argumentNames[i]); !name) return name;
  }
  // Closes the names array, then the argument schema, then the skill.
  return out.raw("]}}");
}

std::expected<void, Error> writeIssue(DocumentOut& out, const SkillCatalogIssue& issue) {
  // The scan gives every invalid-resource issue a reason; one without is a broken invariant.
  if (issue.code == IssueCode::InvalidResource && !issue.reason) std::abort();
  // An absent key or reason goes out through lit as a bare null; through str it would become a
  // quoted text.
  return emit(out, {lit("{\"kind\":"), str(issueKindText(issue)), lit(",\"code\":"), str(issueCodeText(issue.code)),
                    lit(",\"skill_policy_key\":"), issue.skillPolicyKey ? str(*issue.skillPolicyKey) : lit("null"),
                    lit(",\"reason\":"), issue.reason ? str(issueReasonText(*issue.reason)) : lit("null"),
                    lit(",\"source_scope\":"), str(sourceScopeText(issue.scope)), lit(",\"provider_id\":"),
                    str(issue.providerId), lit(",\"source_instance_id\":"), str(issue.sourceInstanceId), lit("}")});
}

// Growing the scratch text can throw bad_alloc, which is not caught here; each caller runs this
// inside its own try block.
std::expected<void, Error> writeDocument(CatalogDocumentWriter& writer, const SkillCatalog& catalog) {
  DocumentOut out(writer);
  auto head = emit(out, {lit("{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":"),
                         str(catalog.catalogScopeId), lit(",\"catalog_revision\":"), str(catalog.catalogRevision),
                         lit(",\"health\":"), str(catalog.degraded ? "degraded" : "healthy"), lit(",\"skills\":[")});
  if (!head) return head;
  for (std::size_t i = 0; i < catalog.skills.size(); ++i) {
    if (i > 0) {
      if (auto comma = out.raw(","); !comma) return comma;
    }
    if (auto skill = writeSkill(out, catalog.skills[i]); !skill) return skill;
  }
  if (auto middle = out.raw("],\"issues\":["); !middle) return middle;
  for (std::size_t i = 0; i < catalog.issues.size(); ++i) {
    if (i > 0) {
      if (auto comma = out.raw(","); !comma) return comma;
    }
    if (auto issue = writeIssue(out, catalog.issues[i]); !issue) return issue;
  }
  return out.raw("]}");
}

// The first pass: only the length is kept.
class CountingWriter final : public CatalogDocumentWriter {
 public:
  std::expected<void, Error> write(std::string_view bytes) override {
    length_ += bytes.size();
    return {};
  }
  [[nodiscard]] std::size_t length() const noexcept { return length_; }

 private:
  std::size_t length_ = 0;
};

// The second pass: into a buffer of the length the first pass found, never beyond it.
class FixedWriter final : public CatalogDocumentWriter {
 public:
  explicit FixedWriter(std::string& buffer) noexcept : buffer_(buffer) {}
  std::expected<void, Error> write(std::string_view bytes) override {
    // used_ never exceeds the buffer's size, so the subtraction cannot wrap. With a buffer of 10
    // bytes and 8 used, a write of 2 fits and a write of 3 is refused whole.
    if (bytes.size() > buffer_.size() - used_) return std::unexpected(Error::TooLarge);
    // Replaces as many bytes as it inserts, so the buffer keeps its length.
    buffer_.replace(used_, bytes.size(), bytes);
    used_ += bytes.size();
    return {};
  }
  [[nodiscard]] std::size_t used() const noexcept { return used_; }

 private:
  std::string& buffer_;
  std::size_t used_ = 0;
};

}  // namespace

std::expected<void, Error> writeSkillCatalogDocument(CatalogDocumentWriter& out, const SkillCatalog& catalog) {
  try {
    return writeDocument(out, catalog);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// Counts one element by handing the callable a DocumentOut over a counter. A caller that adds up
// elements has to add the separators itself: three skills take the sum of their lengths plus two.
template <typename Write>
std::expected<std::size_t, Error> measure(Write write) {
  try {
    CountingWriter counter;
    DocumentOut out(counter);
    if (auto counted = write(out); !counted) return std::unexpected(counted.error());
    return counter.length();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// Applies no size limit, so a catalog that is too large to serialize still gets its length.
std::expected<std::size_t, Error> measureSkillCatalogDocument(const SkillCatalog& catalog) {
  try {
    CountingWriter counter;
    if (auto counted = writeDocument(counter, catalog); !counted) return std::unexpected(counted.error());
    return counter.length();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::size_t, Error> measureSkillDocumentElement(const SkillEntry& skill) {
  return measure([&](DocumentOut& out) { return writeSkill(out, skill); });
}

std::expected<std::size_t, Error> measureIssueDocumentElement(const SkillCatalogIssue& issue) {
  return measure([&](DocumentOut& out) { return writeIssue(out, issue); });
}

std::expected<std::string, Error> serializeSkillCatalogDocument(const SkillCatalog& catalog) {
  try {
    CountingWriter counter;
    if (auto counted = writeDocument(counter, catalog); !counted) return std::unexpected(counted.error());
    // Tested before the buffer is allocated, so an oversized catalog costs no large allocation. A
    // length equal to the limit passes.
    if (counter.length() > kMaxCatalogDocumentBytes) return std::unexpected(Error::ResourceLimit);
    // The zero bytes are placeholders; the second pass overwrites them all, which the comparison
    // of used() with the counted length confirms.
    std::string document(counter.length(), '\0');
    FixedWriter fixed(document);
    // Both passes write the same immutable catalog; a different length is a broken invariant.
    if (auto written = writeDocument(fixed, catalog); !written || fixed.used() != counter.length()) std::abort();
    return document;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::skills
