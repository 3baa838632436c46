/*
 * Reads nodes and neighbour lists of the knowledge graph through read commands and turns their
 * replies into evidence and associations. The fetching functions return text; the two composite
 * readers parse it and check it with the small JSON helpers, which treat a missing field like one
 * of the wrong type. An unusable evidence node costs its own entry, whereas a malformed neighbour
 * reply makes the whole association read invalid. Memory exhaustion is kept apart from bad data
 * and ends the call as an error. Both readers update the caller's metrics as they go, also when
 * they fail later.
 */
#include "engine/kg/kg_node_read.h"

#include <new>

#include <fmt/format.h>

#include "engine/kg/kg_runner.h"
#include "engine/support/kg_state.h"
#include "engine/support/text.h"
#include "platform/codec/hex_digit.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

constexpr std::string_view kBlanks = " \t\r\n";
// Both text limits are in bytes and are applied by utf8Prefix, so the kept text can be a few bytes
// shorter than the limit but does not end inside a character.
constexpr std::size_t kEvidenceBytes = 640;
constexpr std::size_t kLabelBytes = 320;
// Limits the ids tried, not the evidence found: an id that fails uses up its place.
constexpr std::size_t kMaxEvidenceIds = 2;
// Limits the accepted associations; edges that are skipped do not count against it.
constexpr std::size_t kMaxAssociations = 4;

using platform::codec::hexValue;

// The single place that marks a command as a read, by the last argument. A command that changes
// the store must not go through here.
std::expected<KgCommandResult, Error> runRead(KgTransport& transport,
                                              std::initializer_list<std::string> args) {
  const std::vector<std::string> commandLine(args);
  return runKgCommand(transport, commandLine, true);
}

std::string decimal(std::uint64_t n) { return fmt::format_int(n).str(); }

// A word outside these three gives none, and readEdge then skips the edge instead of rejecting the
// reply.
std::optional<AssociationRelation> relationOf(std::string_view word) noexcept {
  if (word == "acts_on") return AssociationRelation::acts_on;
  if (word == "uses") return AssociationRelation::uses;
  if (word == "produces") return AssociationRelation::produces;
  return std::nullopt;
}

// A parse that tells memory exhaustion (an error of the call) from a bad text (none).
std::expected<std::optional<json::Value>, Error> parseReply(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::optional<json::Value>(std::move(*parsed));
  // Exhaustion goes into the outer error so that the callers stop, while a text that is not JSON
  // gives an empty optional they can count or report as invalid.
  if (parsed.error().code == json::ParseErrorCode::OutOfMemory) {
    return std::unexpected(Error::OutOfMemory);
  }
  return std::optional<json::Value>{};
}

// One verification node; false when it does not meet the rules.
bool readEvidence(const json::Value& reply, std::uint64_t id, std::vector<VerifiedEvidence>& out) {
  if (!reply.isObject() || !jsonStringEquals(reply, "schema_version", kRetrievalSchema)) return false;
  const json::Value* found = reply.find("found");
  // Comparing the optional with true also rejects a "found" that is not a boolean.
  if (found == nullptr || found->asBool() != true) return false;
  const json::Value* node = jsonObjectField(reply, "node");
  // The id is compared with the requested one, so a reply about another node is not stored under
  // this id.
  if (node == nullptr || !jsonIdEquals(*node, "id", id) ||
      !jsonStringEquals(*node, "kind", "verification") || !nodeIsCurrent(*node)) {
    return false;
  }
  auto text = jsonStringField(*node, "text");
  if (!text) return false;
  const std::string_view trimmed = support::trimAnyOf(*text, kBlanks);
  if (trimmed.empty()) return false;
  // Reached after every check has passed; out is untouched when the function returns false.
  out.push_back(VerifiedEvidence{id, std::string(utf8Prefix(trimmed, kEvidenceBytes))});
  return true;
}

// fail makes the caller give up the whole reply, skip drops this edge alone, and accept means the
// association has been filled in.
enum class EdgeOutcome : std::uint8_t { fail, skip, accept };

// Judges one edge, cheap checks first; the command that fetches the label runs last, for edges
// that passed everything else. Broken structure fails, while a well-formed edge that is not wanted
// is skipped. On skip or fail, out may already hold a state, so the caller must use it on accept
// only. outOfMemory is set together with fail.
EdgeOutcome readEdge(KgTransport& transport, const json::Value& edge, const json::Value& nodes,
                     std::uint64_t rootId, RetrievalMetrics& metrics, Association& out,
                     bool& outOfMemory) {
  if (!edge.isObject()) return EdgeOutcome::fail;
  auto rel = jsonStringField(edge, "rel");
  if (!rel) return EdgeOutcome::fail;
  auto relation = relationOf(*rel);
  if (!relation) return EdgeOutcome::skip;
  // Checked after the relation, so an edge with an unknown relation is skipped even when its
  // source is not the root.
  if (!jsonIdEquals(edge, "src", rootId)) return EdgeOutcome::fail;
  auto direction = jsonStringField(edge, "direction");
  if (!direction) return EdgeOutcome::fail;
  if (*direction != "outgoing") return EdgeOutcome::skip;
  auto dst = jsonPositiveId(edge, "dst");
  if (!dst) return EdgeOutcome::fail;
  auto current = findCurrentNode(nodes, *dst, "concept");
  // None means the node list itself is malformed. The false tested next means the target is
  // absent, not a concept or not current, which merely drops the edge.
  if (!current) return EdgeOutcome::fail;
  if (!*current) return EdgeOutcome::skip;
  const json::Value* props = jsonObjectField(edge, "props");
  if (props == nullptr) return EdgeOutcome::fail;
  auto state = jsonStringField(*props, "state");
  // A missing state compares unequal to both words and ends in the skip below.
  if (state == "tentative") out.state = AssociationState::tentative;
  else if (state == "confirmed") out.state = AssociationState::confirmed;
  else return EdgeOutcome::skip;
  // Counted before the call, so a fetch that fails is included.
  ++metrics.subprocessCallsLowerBound;
  auto label = kgGetNode(transport, *dst);
  if (!label) {
    if (label.error() == Error::OutOfMemory) {
      outOfMemory = true;
      return EdgeOutcome::fail;
    }
    // An unreadable label is counted and costs this edge alone; a label that is merely blank is
    // skipped below without being counted.
    ++metrics.associationLabelFailures;
    return EdgeOutcome::skip;
  }
  const std::string_view trimmed = support::trimAnyOf(*label, kBlanks);
  if (trimmed.empty()) return EdgeOutcome::skip;
  out.targetNodeId = *dst;
  out.label.assign(utf8Prefix(trimmed, kLabelBytes));
  out.relation = *relation;
  return EdgeOutcome::accept;
}

}  // namespace

// Undoes the escapes of a text field in one pass: a\,b\x41 becomes a,bA. An unknown escape and a
// backslash at the very end are kept as they stand.
std::string unescapeNodeField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '\\' || i + 1 == field.size()) {
      out += c;
      continue;
    }
    const char next = field[i + 1];
    switch (next) {
      // The ++i here and the loop's own step together pass both characters; continue leaves the
      // switch and goes on with the loop.
      case 'n': out += '\n'; ++i; continue;
      case 'r': out += '\r'; ++i; continue;
      case 't': out += '\t'; ++i; continue;
      case '\\': out += '\\'; ++i; continue;
      case ',': out += ','; ++i; continue;
      case ':': out += ':'; ++i; continue;
      default: break;
    }
    // The size test covers the backslash, the x and two digits, so i + 2 and i + 3 stay inside the
    // field. For \x41 the byte is 4 * 16 + 1 = 65, "A"; i += 3 and the loop's step then pass all
    // four characters.
    if (next == 'x' && field.size() - i >= 4) {
      const int high = hexValue(field[i + 2]);
      const int low = hexValue(field[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    // The backslash and the next character stay; the next is read normally.
    out += '\\';
  }
  return out;
}

// Takes the text from the third tab-separated field of the first output line: "7\tconcept\tUse
// pnpm" gives "Use pnpm". A line without a tab is a Data error and sets lastError, while a line
// without a second tab gives an empty text.
std::expected<std::string, Error> kgGetNode(KgTransport& transport, std::uint64_t node) {
  try {
    auto got = runRead(transport, {"get", std::string(kgStoreDesignation(transport)), decimal(node)});
    if (!got) return std::unexpected(got.error());
    std::string_view line = got->standardOutput;
    // Everything after the first line is dropped. When there is no newline, find returns npos and
    // the whole output is kept.
    line = line.substr(0, line.find('\n'));
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      support::setKgLastError(transport.errorState, fmt::format("get {} 输出缺 kind", node));
      return std::unexpected(Error::Data);
    }
    const std::size_t second = line.find('\t', tab + 1);
    // Splitting stops at the second tab, so a further tab stays part of the text.
    const std::string_view text =
        second == std::string_view::npos ? std::string_view{} : line.substr(second + 1);
    return unescapeNodeField(text);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Returns the reply trimmed but not parsed or checked; the evidence reader does both.
std::expected<std::string, Error> kgGetNodeJson(KgTransport& transport, std::uint64_t node) {
  try {
    auto got = runRead(transport, {"get", std::string(kgStoreDesignation(transport)), decimal(node),
                                   "--format", "json", "--meta", "--include-text"});
    if (!got) return std::unexpected(got.error());
    return std::string(support::trimAnyOf(got->standardOutput, kBlanks));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The output is handed on unchecked. When the limit cuts the list short, it is kgReadAssociations
// that looks at the reply's truncated flag.
std::expected<std::string, Error> kgNeighborsJson(KgTransport& transport, std::uint64_t node,
                                                  std::uint64_t limit) {
  try {
    auto got = runRead(transport, {"neighbors", std::string(kgStoreDesignation(transport)),
                                   decimal(node), "--limit", decimal(limit), "--format", "json"});
    if (!got) return std::unexpected(got.error());
    return std::move(got->standardOutput);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The view owns no text, so it must not be used after the parsed value is gone. A missing key and
// a value that is not a string both give none.
std::optional<std::string_view> jsonStringField(const json::Value& object,
                                                std::string_view key) noexcept {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->asString() : std::nullopt;
}

const json::Value* jsonObjectField(const json::Value& object, std::string_view key) noexcept {
  const json::Value* v = object.find(key);
  return v != nullptr && v->isObject() ? v : nullptr;
}

std::optional<std::uint64_t> jsonPositiveId(const json::Value& object, std::string_view key) noexcept {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  const json::Number* n = v->asNumber();
  // The number's written form is checked before it is converted: 5.0, 5e0 and -5 are all refused,
  // even where their value would be a whole number.
  if (n == nullptr || n->text().find_first_of(".eE-") != std::string_view::npos) return std::nullopt;
  auto id = n->asUint64();
  // Zero is not an id, so none is returned for it as well.
  if (!id || *id == 0) return std::nullopt;
  return id;
}

bool jsonIdEquals(const json::Value& object, std::string_view key, std::uint64_t id) noexcept {
  // An unusable id field gives none, which equals no number, so the result is false.
  return jsonPositiveId(object, key) == id;
}

bool jsonStringEquals(const json::Value& object, std::string_view key, std::string_view text) noexcept {
  return jsonStringField(object, key) == text;
}

bool nodeIsCurrent(const json::Value& node) noexcept {
  const json::Value* status = jsonObjectField(node, "status");
  if (status == nullptr) return false;
  const json::Value* current = status->find("current_generation");
  const json::Value* deprecated = status->find("deprecated_by");
  // deprecated_by must be present and null. A node that lacks the key does not count as current,
  // so an incomplete status is not taken for a good one.
  return current != nullptr && current->asBool() == true && deprecated != nullptr &&
         deprecated->isNull();
}

// Three answers: none when the list is not an array or an item before the match is not an object,
// true when the node is found with that kind and is current, false otherwise. The first item with
// the id decides; a later duplicate is not looked at.
std::optional<bool> findCurrentNode(const json::Value& nodes, std::uint64_t id,
                                    std::string_view kind) noexcept {
  const json::Value::Array* items = nodes.asArray();
  if (items == nullptr) return std::nullopt;
  for (const json::Value& item : *items) {
    if (!item.isObject()) return std::nullopt;
    if (!jsonIdEquals(item, "id", id)) continue;
    return jsonStringEquals(item, "kind", kind) && nodeIsCurrent(item);
  }
  return false;
}

std::string_view utf8Prefix(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than max. While
  // it continues a character, the cut moves back: with max 3, "ab" followed by a three-byte
  // character is cut to "ab".
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view associationRelationWord(AssociationRelation relation) noexcept {
  switch (relation) {
    case AssociationRelation::acts_on: return "acts_on";
    case AssociationRelation::uses: return "uses";
    case AssociationRelation::produces: return "produces";
  }
  // Reached only by a value outside the enumeration; without it the function could end without
  // returning.
  return "acts_on";
}

// The result can be shorter than the id list, even empty, without being an error; each entry
// carries its own id, so positions must not be matched up.
std::expected<std::vector<VerifiedEvidence>, Error> kgReadVerifiedEvidence(
    KgTransport& transport, std::span<const std::uint64_t> nodeIds, RetrievalMetrics& metrics) {
  try {
    std::vector<VerifiedEvidence> out;
    for (std::size_t i = 0; i < nodeIds.size() && i < kMaxEvidenceIds; ++i) {
      ++metrics.subprocessCallsLowerBound;
      auto text = kgGetNodeJson(transport, nodeIds[i]);
      if (!text) {
        // Other errors cost this id alone and are counted; running out of memory ends the whole
        // read.
        if (text.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
        ++metrics.evidenceExcerptFailures;
        continue;
      }
      auto reply = parseReply(*text);
      if (!reply) return std::unexpected(reply.error());
      // Bad JSON and a node that breaks a rule are counted alike, once per id.
      if (!*reply || !readEvidence(**reply, nodeIds[i], out)) ++metrics.evidenceExcerptFailures;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<AssociationRead, Error> kgReadAssociations(KgTransport& transport,
                                                         std::string_view neighboursJson,
                                                         std::uint64_t rootId,
                                                         RetrievalMetrics& metrics) {
  try {
    // Returned for every structural defect, with no associations in it, so a caller gets no
    // partial list from a malformed reply.
    AssociationRead invalid{{}, AssociationStatus::invalid};
    auto parsed = parseReply(neighboursJson);
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return invalid;
    const json::Value& reply = **parsed;
    if (!reply.isObject() || !jsonStringEquals(reply, "schema_version", kRetrievalSchema) ||
        !jsonStringEquals(reply, "mode", "neighbors")) {
      return invalid;
    }
    const json::Value* query = jsonObjectField(reply, "query");
    const json::Value* summary = jsonObjectField(reply, "summary");
    // The reply must repeat the id that was asked for; otherwise its edges would be credited to
    // the wrong root.
    if (query == nullptr || !jsonIdEquals(*query, "root_id", rootId) || summary == nullptr) {
      return invalid;
    }
    const json::Value* truncated = summary->find("truncated");
    if (truncated == nullptr || !truncated->isBool()) return invalid;
    // A cut list gives no associations at all instead of a partial set. The test comes before
    // those of the root and the edges, so their defects do not matter in a truncated reply.
    if (truncated->asBool() == true) return AssociationRead{{}, AssociationStatus::truncated};
    const json::Value* root = jsonObjectField(reply, "root");
    if (root == nullptr || !jsonIdEquals(*root, "id", rootId) || !nodeIsCurrent(*root)) {
      return invalid;
    }
    const json::Value* edges = reply.find("edges");
    const json::Value* nodes = reply.find("nodes");
    if (edges == nullptr || !edges->isArray() || nodes == nullptr || !nodes->isArray()) {
      return invalid;
    }
    AssociationRead read;
    for (const json::Value& edge : *edges->asArray()) {
      // Tested before the edge is read, so after four accepted associations no further label is
      // fetched and a malformed later edge goes unnoticed.
      if (read.associations.size() >= kMaxAssociations) break;
      // Fresh for each edge, so a state left by a skipped edge cannot reach the next one.
      Association one;
      bool outOfMemory = false;
      switch (readEdge(transport, edge, *nodes, rootId, metrics, one, outOfMemory)) {
        case EdgeOutcome::fail:
          if (outOfMemory) return std::unexpected(Error::OutOfMemory);
          // Associations accepted from earlier edges are dropped too.
          return invalid;
        case EdgeOutcome::skip:
          // Leaves the switch only; the loop goes on with the next edge.
          break;
        case EdgeOutcome::accept:
          read.associations.push_back(std::move(one));
          break;
      }
    }
    return read;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
