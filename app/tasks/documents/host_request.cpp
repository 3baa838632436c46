/*
 * Turns the JSON text of a host request into a record, sorted by the key it carries: "type" leads
 * to the permission reader, "ask_question" to the questions reader. Reading and judging are
 * separate steps for a permission: readPermission fills the fields, then checkPermissionRequest
 * tests them against each other and so needs them all read. Texts and lists go into the record's
 * arena, which the caller releases through freeHostRequest. Reading errors pass through
 * mapReadError, which folds them into the few a caller sees.
 */
#include "app/tasks/documents/host_request.h"

#include <array>

#include "app/stores/history_vocabulary.h"
#include "app/tasks/documents/read_macros.h"

namespace app {
namespace {

namespace json = platform::json;

// In these three tables the position of a word is the number stored in the record.
// checkPermissionRequest compares with those numbers, such as 0 for "builtin" and {0, 2} for the
// answers, so reordering a table would change what is accepted.
constexpr std::array<std::string_view, 3> kNamespaces{"builtin", "host", "mcp"};
constexpr std::array<std::string_view, 4> kResponses{"deny_once", "deny_session", "allow_once", "allow_session"};
constexpr std::array<std::string_view, 2> kScopes{"exact_arguments", "file_target"};
// 1 MiB in bytes; it bounds the candidate's target as well as the arguments.
constexpr std::uint64_t kMaxArgumentsBytes = 1'048'576;

// Faults of the text itself become MalformedJson. The default takes the faults of a value or key,
// such as MissingField, DuplicateField, Overflow and InvalidEnumTag, and any error added later
// unless it gets a case here.
Error mapReadError(Error e) noexcept {
  switch (e) {
    case Error::OutOfMemory: return Error::OutOfMemory;
    case Error::UnknownField: return Error::UnknownTag;
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::BufferUnderrun: return Error::MalformedJson;
    default: return Error::InvalidPayload;
  }
}

// The kind stays 0, the same as for a question, so callers must look at error before kind.
HostRequest failed(Error e) noexcept {
  HostRequest record;
  record.error = errorNumber(e);
  return record;
}

// The returned reader keeps a reference to names, so the table must outlive it; the constant
// tables above do.
template <std::size_t N>
auto enumOf(const std::array<std::string_view, N>& names) {
  return [&names](Node n) { return readEnum(n, std::span<const std::string_view>(names.data(), names.size())); };
}

// Both bounds are inclusive and count bytes, not characters: a single "é" has size 2.
bool textWithin(const DocText& t, std::size_t min, std::size_t max) noexcept {
  return t.size >= min && t.size <= max && isValidUtf8(t.view());
}

// Every member of the object appears once at most (the parser refuses duplicates already).
std::expected<void, Error> readPermission(DocReader& rd, Node root, PermissionRequestFields& f) noexcept {
  auto text = [&rd](Node n) { return readText(rd, n); };
  DOC_FIELD(f.type, root, "type", text);
  DOC_FIELD(f.requestId, root, "request_id", text);
  DOC_FIELD(f.sessionId, root, "session_id", text);
  DOC_FIELD(f.runId, root, "run_id", readU64);
  DOC_FIELD(f.toolCallId, root, "tool_call_id", text);
  auto toolMember = member(root, "tool");
  if (!toolMember) return std::unexpected(toolMember.error());
  const Node tool = *toolMember;
  DOC_CHECK(expectObject(tool));
  DOC_FIELD(f.tool.toolNamespace, tool, "namespace", enumOf(kNamespaces));
  DOC_FIELD(f.tool.name, tool, "name", text);
  DOC_FIELD(f.tool.binding, tool, "binding", text);
  DOC_FIELD(f.canonicalArgumentsDigest, root, "canonical_arguments_digest", text);
  DOC_FIELD(f.policyGeneration, root, "policy_generation", readU64);
  DOC_FIELD(f.argumentsJson, root, "arguments_json", text);
  auto responsesMember = member(root, "responses");
  if (!responsesMember) return std::unexpected(responsesMember.error());
  const Node responses = *responsesMember;
  DOC_CHECK(expectArray(responses));
  // The list is sized from the array before it is filled, so the index below cannot run past its
  // end.
  DOC_TRY(f.responses, rd.arena.list<std::uint8_t>(responses.size()));
  std::size_t i = 0;
  // Each answer is an enumeration like any other: its word, or its ordinal as a number or a string.
  for (Node r : responses.elements()) DOC_TRY(f.responses.items[i++], enumOf(kResponses)(r));
  auto candidateMember = member(root, "candidate");
  if (!candidateMember) return std::unexpected(candidateMember.error());
  const Node candidate = *candidateMember;
  // Null means that no rule is offered and ends the reading with candidatePresent still false. The
  // key itself is required: leaving "candidate" out is a MissingField, which the caller sees as
  // InvalidPayload.
  if (candidate.isNull()) return {};
  DOC_CHECK(expectObject(candidate));
  f.candidatePresent = true;
  DOC_FIELD(f.candidateRuleId, candidate, "rule_id", text);
  DOC_FIELD(f.candidateScope, candidate, "scope", enumOf(kScopes));
  auto targetMember = member(candidate, "target");
  if (!targetMember) return std::unexpected(targetMember.error());
  const Node target = *targetMember;
  // The target follows the same pattern: its key must be there, its value may be null. Whether
  // null is allowed depends on the scope and is decided in checkPermissionRequest.
  if (!target.isNull()) {
    DOC_TRY(f.candidateTarget, text(target));
    f.candidateTargetPresent = true;
  }
  return {};
}

// Order counts: [2, 0] does not match {0, 2}. Comparing the counts first keeps the loop inside the
// list.
bool responsesAre(const DocList<std::uint8_t>& list, std::initializer_list<std::uint8_t> want) noexcept {
  if (list.count != want.size()) return false;
  std::size_t i = 0;
  for (const std::uint8_t w : want) {
    if (list.items[i++] != w) return false;
  }
  return true;
}

// Returns Error{} when every rule holds. The rules on candidate, scope and answers depend on one
// another, so they are tested here and not while reading.
Error checkPermissionRequest(const PermissionRequestFields& f) noexcept {
  if (f.type.view() != "permission") return Error::InvalidPayload;
  if (!isLowerHex(f.requestId.view(), 64) || !isLowerHex(f.sessionId.view(), 24)) return Error::InvalidPayload;
  if (f.runId == 0 || f.policyGeneration == 0) return Error::InvalidPayload;
  if (!textWithin(f.toolCallId, 1, 4096) || !checkToolIdentity(f.tool)) return Error::InvalidPayload;
  if (!isLowerHex(f.canonicalArgumentsDigest.view(), 64)) return Error::InvalidPayload;
  if (!textWithin(f.argumentsJson, 1, kMaxArgumentsBytes)) return Error::InvalidPayload;
  // This parse only checks the arguments and is then dropped; the record keeps their text.
  json::Document arguments;
  // The arguments go on to the tool as they are: a key given twice anywhere in them is refused.
  auto parsed = parseEngineDocument(arguments, f.argumentsJson.view(), KeyRepeats::Refused);
  // Broken JSON inside arguments_json is MalformedJson too, although the document around it
  // parsed.
  if (!parsed) return mapReadError(parsed.error());
  if (!parsed->isObject()) return Error::InvalidPayload;
  // Without a candidate only deny_once and allow_once may be offered, in that order; the answers
  // for a session need a rule to go with them.
  if (!f.candidatePresent) return responsesAre(f.responses, {0, 2}) ? Error{} : Error::InvalidPayload;
  if (!isLowerHex(f.candidateRuleId.view(), 64)) return Error::InvalidPayload;
  // exact_arguments must come without a target. file_target needs one and is limited to the
  // built-in Write and Edit tools; a host tool that happens to be called "Write" fails on its
  // namespace.
  if (f.candidateScope == 0) {
    if (f.candidateTargetPresent) return Error::InvalidPayload;
  } else {
    if (!f.candidateTargetPresent || !textWithin(f.candidateTarget, 1, kMaxArgumentsBytes)) return Error::InvalidPayload;
    const std::string_view name = f.tool.name.view();
    if (f.tool.toolNamespace != 0 || (name != "Write" && name != "Edit")) return Error::InvalidPayload;
  }
  // With a candidate, allow_session is the only answer that may be left out.
  if (!responsesAre(f.responses, {0, 1, 2}) && !responsesAre(f.responses, {0, 1, 2, 3})) return Error::InvalidPayload;
  return Error{};
}

// Fills three levels: questions, their options and the texts of each. One bad option fails the
// whole request, not just its question.
std::expected<void, Error> readQuestions(DocReader& rd, Node list, DocList<Question>& out) noexcept {
  auto text = [&rd](Node n) { return readText(rd, n); };
  DOC_CHECK(expectArray(list));
  DOC_TRY(out, rd.arena.list<Question>(list.size()));
  std::size_t i = 0;
  for (Node q : list.elements()) {
    DOC_CHECK(expectObject(q));
    Question& question = out.items[i++];
    DOC_FIELD(question.question, q, "question", text);
    DOC_FIELD(question.header, q, "header", text);
    DOC_FIELD(question.multi, q, "multi", readBool);
    auto optionsMember = member(q, "options");
    if (!optionsMember) return std::unexpected(optionsMember.error());
    const Node options = *optionsMember;
    DOC_CHECK(expectArray(options));
    DOC_TRY(question.options, rd.arena.list<QuestionOption>(options.size()));
    std::size_t k = 0;
    for (Node o : options.elements()) {
      DOC_CHECK(expectObject(o));
      QuestionOption& option = question.options.items[k++];
      DOC_FIELD(option.label, o, "label", text);
      DOC_FIELD(option.description, o, "description", text);
      // The only member that may be absent. The option then keeps an empty preview, which passes
      // the UTF-8 test below.
      std::optional<Node> preview;
      DOC_TRY(preview, optionalMember(o, "preview"));
      if (preview) DOC_TRY(option.preview, text(*preview));
      // The document being UTF-8 does not settle this: a text may also be given as an array of
      // bytes, and [255] would yield a byte that is not valid UTF-8.
      if (!isValidUtf8(option.label.view()) || !isValidUtf8(option.description.view()) ||
          !isValidUtf8(option.preview.view())) {
        return std::unexpected(Error::InvalidPayload);
      }
    }
    if (!isValidUtf8(question.question.view()) || !isValidUtf8(question.header.view())) {
      return std::unexpected(Error::InvalidPayload);
    }
  }
  return {};
}

}  // namespace

HostRequest readHostRequestDocument(const StateAllocator& allocator, std::string_view document) noexcept {
  if (!isValidUtf8(document)) return failed(Error::MalformedJson);
  json::Document doc;
  auto root = parseEngineDocument(doc, document);
  if (!root) return failed(mapReadError(root.error()));
  if (!root->isObject()) return failed(Error::InvalidPayload);

  HostRequest record;
  // The arena is set up before the reader that allocates from it. On the failing returns below,
  // record is dropped and its arena's destructor frees what had been read so far.
  record.arena = DocumentArena(allocator);
  DocReader reader{record.arena, true};
  if (auto type = root->find("type")) {
    if (type->asString() != std::optional<std::string_view>("permission")) return failed(Error::UnknownTag);
    if (auto r = readPermission(reader, *root, record.permission); !r) return failed(mapReadError(r.error()));
    if (const Error e = checkPermissionRequest(record.permission); e != Error{}) return failed(e);
    record.kind = 1;
    return record;
  }
  auto questions = root->find("ask_question");
  if (!questions) return failed(Error::UnknownTag);
  // "ask_question" must stand alone: {"ask_question":[],"x":1} is an InvalidPayload.
  if (root->size() != 1) return failed(Error::InvalidPayload);
  if (auto r = readQuestions(reader, *questions, record.questions); !r) return failed(mapReadError(r.error()));
  record.kind = 0;
  return record;
}

HostRequest parseHostRequest(const StateAllocator& allocator, std::string_view document) noexcept {
  HostRequest record = readHostRequestDocument(allocator, document);
  // The error is tested first because a failed record also has kind 0 and would otherwise be
  // reported as an unsupported question.
  if (record.error != 0 || record.kind == 1) return record;
  record.arena.release();
  return failed(Error::UnsupportedUiRequest);
}

// The record's texts and lists still point into the released arena and are not cleared, so they
// must not be read afterwards.
void freeHostRequest(HostRequest& record) noexcept { record.arena.release(); }

}  // namespace app
