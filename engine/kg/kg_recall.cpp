/*
 * Answers one KgRecall call: it checks the JSON arguments, parses an optional lexical plan,
 * searches, and writes the hits as one JSON object of bounded size. runKgRecall is the entry;
 * declared batches go to runGovernedBatch, everything else through recallSingle. A call with a
 * plan opens a ledger entry first, which tells which nodes were seen before, and the single path
 * commits it only after the reply is complete and within its limit. The write functions append
 * fragments to one shared string, so the order of their calls decides whether the JSON is well
 * formed.
 */
#include "engine/kg/kg_recall.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/kg/kg_batch.h"
#include "engine/kg/kg_outcome.h"
#include "engine/kg/kg_plan_ledger.h"
#include "engine/kg/kg_tool_gate.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::tools {

// Goes into every reply of the single path through writeRecallTrailer, so its length counts
// against kRecallMaxResultBytes and leaves less room for hits.
const std::string_view kRecallGuidance =
    "Semantically judge the merged lexical candidates. Each hit declares "
    "text_total_bytes/text_truncated under a UTF-8 head/tail excerpt policy; use the "
    "attached authoritative auto_context or KgContext when the omitted middle could affect "
    "the answer. content_ref=exposed_elsewhere_in_run points to the same node body already "
    "exposed in this run, not missing evidence. A v3 all_variants_executed receipt proves "
    "declared probes ran, not that the answer is complete. "
    "execution=host_seed_shape_rewrite means only an accidental exact prefix ran as a "
    "seed; every following semantic declaration was explicitly left unexecuted, so issue "
    "one fresh 2-4 member non-exact batch if the seed is insufficient. For a real semantic "
    "batch, do not issue its members separately or combine them into a keyword bag. An "
    "enumeration batch with candidates includes host-generated auto_context from the real "
    "KgContext path; inspect it and do not repeat KgContext unless it reports "
    "contradiction, supersession, truncation, or missing evidence. Never promote a hit to "
    "a current fact without evidence/freshness/supersession checks; lexical misses do not "
    "prove absence.";

// Stands in for the text of a withdrawn hit. It is written whole, without regard to the text
// budget of the hit.
const std::string_view kRecallWithdrawalNotice =
    "[withdrawn by host-run artifact] this stored memory names symbols that a host-run "
    "all-passing verdict for this task defines differently. Its body is withheld because "
    "it has twice been followed over the proven artifact. Follow the artifact quoted in "
    "the attempt-history note. If you truly need this memory's body, fetch it explicitly "
    "by node_id.";

namespace {

namespace json = platform::json;

constexpr std::string_view kProvenanceCaveat =
    "superseded_by_host_run_artifact: a host-run all-passing verdict for this task proves "
    "a specific artifact that defines the symbols this memory mentions; where this memory "
    "contradicts that artifact, the artifact wins (host_run outranks stored claims)";

// The position of a name is the index that recallTypeIndex returns and that the five counters use,
// so a change here must be matched in each array of counts. facetName accepts exactly these names
// as the type filter.
constexpr std::array<std::string_view, 5> kTypeOrder = {"decision", "module", "bug",
                                                       "user_preference", "observation"};

// UTF-8 continuation bytes have the form 10xxxxxx, and the mask keeps just those two top bits.
bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where makeSnippet(text, n) cuts: the head [0, headEnd), then, when `marked`, "\n...\n" and the
// tail [tailStart, size). Kept in step with makeSnippet; a test compares the two.
struct SnippetCut {
  std::size_t headEnd = 0;
  std::size_t tailStart = 0;
  bool marked = false;
};

SnippetCut snippetCut(std::string_view text, std::size_t n) noexcept {
  const std::size_t size = text.size();
  if (n >= size) return SnippetCut{size, size, false};
  // The marker alone takes five bytes, which would leave at most one for the text, so a window
  // this small keeps only a head.
  if (n <= 6) {
    std::size_t cut = n;
    for (int step = 0; step < 5 && isContinuation(text[cut]); ++step) --cut;
    if (isContinuation(text[cut])) return SnippetCut{0, size, false};
    return SnippetCut{cut, size, false};
  }
  // Three quarters of what the marker leaves go to the head and the rest to the tail. For ASCII
  // text of 100 bytes and n = 45 the budget is 40, the head 30 and the tail starts at 90: 30 + 5 +
  // 10 = 45.
  const std::size_t budget = n - 5;
  std::size_t head = budget - budget / 4;
  while (head > 0 && isContinuation(text[head])) --head;
  // Bytes the head gave up to reach a character boundary are offered to the tail. The tail then
  // moves forward to a boundary of its own, so the excerpt can be shorter than n but not longer.
  std::size_t tailStart = size - std::min(budget - head, size);
  while (tailStart < size && isContinuation(text[tailStart])) ++tailStart;
  return SnippetCut{head, tailStart, true};
}

// Appends the excerpt of makeSnippet(text, n) as escaped pieces: the head, the escaped marker
// and the tail. Escaping looks only forward from a byte and "\n" never continues a UTF-8
// sequence, so this is exactly the escape of the excerpt itself, without building it.
void appendEscapedCut(std::string& out, std::string_view text, const SnippetCut& cut) {
  support::appendJsonEscaped(out, text.substr(0, cut.headEnd));
  if (cut.marked) {
    out += "\\n...\\n";
    support::appendJsonEscaped(out, text.substr(cut.tailStart));
  }
}

// The excerpt that fits: the window it was cut to and its raw length.
struct FittedExcerpt {
  std::size_t window = 0;
  std::size_t bytes = 0;
};

// Counts raw bytes, not escaped ones, including the five of the marker.
std::size_t excerptBytes(std::string_view text, const SnippetCut& cut) noexcept {
  return cut.headEnd + (cut.marked ? 5 + text.size() - cut.tailStart : 0);
}

// Both loops call this only with n above 0 and an escaped size above the budget, so the result is
// below n and the loops end. With n = 100, a budget of 100 and 250 escaped bytes the next window
// is 40.
std::size_t nextWindow(std::size_t n, std::size_t budget, std::size_t escaped) noexcept {
  const std::size_t proportional = n * budget / escaped;
  return proportional < n ? proportional : n - 1;
}

// Writes the escaped excerpt of `text` within `budget` escaped bytes to `out` (without quotes):
// the window starts at min(length, budget) and, while the escaped excerpt is longer than the
// budget, shrinks in proportion to the excess, or by one byte when the proportion would not
// shrink it. Each attempt is written in place and measured there, so the one that fits is the
// one that stays. Used for texts that are not valid UTF-8, whose escapes depend on neighbours.
FittedExcerpt writeFittedByAttempts(std::string& out, std::string_view text, std::size_t budget) {
  // The string already holds the reply written so far. Each attempt is cut back to this mark, so a
  // failed one leaves nothing behind.
  const std::size_t mark = out.size();
  std::size_t n = std::min(text.size(), budget);
  for (;;) {
    const SnippetCut cut = snippetCut(text, n);
    out.resize(mark);
    appendEscapedCut(out, text, cut);
    const std::size_t escaped = out.size() - mark;
    if (escaped <= budget) return FittedExcerpt{.window = n, .bytes = excerptBytes(text, cut)};
    if (n == 0) {
      out.resize(mark);
      return FittedExcerpt{};
    }
    n = nextWindow(n, budget, escaped);
  }
}

// What appendJsonEscaped writes for each byte of valid UTF-8.
constexpr std::array<std::uint8_t, 256> kEscapedBytes = [] {
  std::array<std::uint8_t, 256> cost{};
  for (std::size_t c = 0; c < cost.size(); ++c) cost[c] = c < 0x20 ? 6 : 1;
  for (unsigned char c : {'"', '\\', '\t', '\n', '\r'}) cost[c] = 2;
  return cost;
}();

// The same windows for valid UTF-8, whose escaped size is a sum of per-byte costs: each
// attempt is measured on prefix sums and only the excerpt that fits is escaped.
FittedExcerpt writeFittedExcerpt(std::string& out, std::string_view text, std::size_t budget) {
  if (!support::isValidUtf8(text)) return writeFittedByAttempts(out, text, budget);
  // Texts of up to 1024 bytes are measured without a heap allocation. The extra element is there
  // because sums[i] holds the cost of the first i bytes, which needs size + 1 entries.
  constexpr std::size_t kStackSums = 1024;
  std::array<std::size_t, kStackSums + 1> stackSums;
  std::vector<std::size_t> heapSums;
  std::size_t* sums = stackSums.data();
  if (text.size() > kStackSums) {
    heapSums.resize(text.size() + 1);
    sums = heapSums.data();
  }
  sums[0] = 0;
  // For the three bytes a, quote, b the sums become 0, 1, 3, 4, and the cost of any range is the
  // difference of two entries.
  for (std::size_t i = 0; i < text.size(); ++i) {
    sums[i + 1] = sums[i] + kEscapedBytes[static_cast<unsigned char>(text[i])];
  }
  // "\n...\n" escapes to seven bytes.
  constexpr std::size_t kEscapedMarker = 7;
  // Ten quotes with a budget of 10 start at n = 10 and cost 20, so the next window is 10 * 10 / 20
  // = 5. Five quotes cost 10 and fit.
  std::size_t n = std::min(text.size(), budget);
  for (;;) {
    const SnippetCut cut = snippetCut(text, n);
    std::size_t escaped = sums[cut.headEnd];
    // The head costs sums[headEnd] and the tail the total minus what lies before it, so a retry
    // does not walk the text again.
    if (cut.marked) escaped += kEscapedMarker + sums[text.size()] - sums[cut.tailStart];
    if (escaped <= budget) {
      appendEscapedCut(out, text, cut);
      return FittedExcerpt{.window = n, .bytes = excerptBytes(text, cut)};
    }
    if (n == 0) return FittedExcerpt{};
    n = nextWindow(n, budget, escaped);
  }
}

// Appends the excerpt of `text` within `budget` escaped bytes as a JSON string; returns its raw
// length.
std::size_t appendExcerpt(std::string& out, std::string_view text, std::size_t budget) {
  // The two quotes come on top of the budget, which covers only the escaped text between them.
  out += '"';
  const FittedExcerpt fitted = writeFittedExcerpt(out, text, budget);
  out += '"';
  return fitted.bytes;
}

// A compact query: 1 to 400 bytes of valid UTF-8 without control bytes or DEL.
bool compactQuery(std::string_view text) noexcept {
  // The limit counts bytes, so a query made of three-byte characters ends at 133 of them.
  if (text.empty() || text.size() > 400) return false;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20; without the
    // cast every non-ASCII query would be refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return support::isValidUtf8(text);
}

// One of the five facet names, blanks around it ignored and letters compared without case.
std::optional<std::string_view> facetName(std::string_view text) noexcept {
  // The returned view points into kTypeOrder rather than into the argument, so it stays valid
  // after the input is gone and has the canonical spelling: " Bug " gives "bug".
  const std::string_view trimmed = support::trimAnyOf(text, " \t\r\n");
  for (std::string_view name : kTypeOrder) {
    if (support::equalsAsciiNoCase(trimmed, name)) return name;
  }
  return std::nullopt;
}

// The checked arguments of one call.
struct RecallArguments {
  json::Value root;
  std::string_view query;  // trimmed, inside root
  std::optional<std::string_view> type;
};

std::expected<RecallArguments, Error> readArguments(ToolContext& context, std::string_view input) {
  RecallArguments args;
  auto parsed = json::parse(input);
  if (!parsed) {
    // Running out of memory is reported as such, so that valid input is not blamed for it.
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }
    return failKgTool(context, Error::InvalidArguments, "KgRecall 参数必须是合法 JSON object");
  }
  if (!parsed->isObject()) {
    return failKgTool(context, Error::InvalidArguments, "KgRecall 参数必须是合法 JSON object");
  }
  // The tree is moved to its place before any member is looked up, because the query view must
  // refer to the value that is kept.
  args.root = std::move(*parsed);
  const json::Value* query = args.root.find("query");
  if (query == nullptr) {
    return failKgTool(context, Error::MissingQuery, "KgRecall 缺少必填字段 query");
  }
  const auto queryText = query->asString();
  if (!queryText) return failKgTool(context, Error::InvalidQuery, "KgRecall query 必须是字符串");
  args.query = support::trimAnyOf(*queryText, " \t\r\n");
  if (!compactQuery(args.query)) {
    return failKgTool(context, Error::InvalidQuery,
                "KgRecall query 必须是 1..400 字节的 UTF-8 紧凑查询");
  }
  // A missing type means no filter. A type that is present but not a string, or not one of the
  // five names, is an error and is not dropped, since a silently wider search would mislead the
  // caller.
  if (const json::Value* type = args.root.find("type")) {
    const auto typeText = type->asString();
    if (!typeText) return failKgTool(context, Error::InvalidType, "KgRecall type 必须是字符串");
    args.type = facetName(*typeText);
    if (!args.type) {
      return failKgTool(context, Error::InvalidType,
                  "type 必须是 decision|user_preference|module|bug|observation 之一");
    }
  }
  return args;
}

std::unexpected<Error> envelopeTooLarge(ToolContext& context) {
  // The digits live in the buffer of this local object, which therefore must outlast the call that
  // views them.
  const fmt::format_int bytes(kRecallMaxResultBytes);
  return failKgTool(context, Error::RecallEnvelopeTooLarge,
                    {"KgRecall bounded envelope exceeded its ",
                     std::string_view(bytes.data(), bytes.size()), "-byte contract"});
}

// What a plan-carrying call holds while it searches and writes: the plan, its admission, and
// what the receipt reports of the ledger.
struct PlanCall {
  const LexicalPlan* plan = nullptr;
  LedgerHandle* admission = nullptr;
  std::string_view scopeName;
  std::uint64_t seenCount = 0;
};

// Describes the one variant that was searched, the anchor, by its index and kind, while
// variant_count gives the size of the whole plan. The text starts with a comma because it follows
// an earlier member of the reply.
void writePlanReceipt(std::string& out, const PlanCall& call, std::uint64_t fresh,
                      std::uint64_t repeated) {
  const LexicalPlan& plan = *call.plan;
  fmt::format_to(std::back_inserter(out),
                 ",\"lexical_query_plan\":{{\"schema_version\":\"{}\",\"plan_sha256\":\"{}\","
                 "\"intent\":\"{}\",\"stage\":\"{}\",\"variant_index\":{},\"variant_count\":{},"
                 "\"variant_kind\":\"{}\",\"seen_node_count\":{},\"seen_state_verified\":true,"
                 "\"ledger_scope\":",
                 lexicalPlanVersionName(plan.schemaVersion), plan.planDigest,
                 recallIntentName(plan.intent), recallStageName(plan.effectiveStage),
                 plan.anchor.anchorIndex(), plan.variants.size(),
                 variantKindName(plan.anchorVariant().kind), call.seenCount);
  support::appendJsonString(out, call.scopeName);
  fmt::format_to(std::back_inserter(out), ",\"new_hit_count\":{},\"repeated_hit_count\":{}}}",
                 fresh, repeated);
}

// Needs a plan whose recovery is set, since it is dereferenced without a test; recallSingle calls
// it only for the recovered_seed tag. One variant ran, so the merged and the probe counts are the
// same two numbers written twice.
void writeSeedRewriteReceipt(std::string& out, const PlanCall& call,
                             std::span<const std::uint64_t> ids, std::uint64_t fresh,
                             std::uint64_t repeated) {
  const LexicalPlan& plan = *call.plan;
  const PlanRecovery& recovery = *plan.recovery;
  // A back inserter only refers to the string, so it can be used again after other functions have
  // appended to it.
  auto sink = std::back_inserter(out);
  // The scope name is one of three fixed words, written between quotes as it is.
  fmt::format_to(sink,
                 ",\"lexical_query_plan\":{{\"schema_version\":\"{}\",\"plan_sha256\":\"{}\","
                 "\"intent\":\"{}\",\"stage\":\"{}\",\"variant_count\":{},"
                 "\"executed_variant_count\":1,\"all_variants_executed\":false,"
                 "\"seen_node_count\":{},\"seen_state_verified\":true,\"ledger_scope\":\"{}\","
                 "\"merged_hit_count\":{},\"merged_new_hit_count\":{},"
                 "\"merged_previously_seen_count\":{},\"probe_new_hit_count\":{},"
                 "\"probe_repeated_hit_count\":{}",
                 lexicalPlanVersionName(plan.schemaVersion), plan.planDigest,
                 recallIntentName(plan.intent), recallStageName(recovery.declaredStage),
                 plan.variants.size(), call.seenCount, call.scopeName, ids.size(), fresh, repeated,
                 fresh, repeated);
  writeQueryAnchorMembers(out, plan);
  out += ",\"variant_receipts\":[";
  writeVariantReceipt(out, 0, plan.variants[0].kind, ids, fresh, repeated);
  out += "],\"execution\":\"host_seed_shape_rewrite\",\"rewrite\":{"
         "\"schema_version\":\"quarniks-seed-shape-rewrite-v1\",\"reason\":";
  support::appendJsonString(out, recovery.reason);
  // The two closing braces at the end finish the rewrite object and then lexical_query_plan
  // itself, so nothing may be added to either after this call.
  fmt::format_to(sink,
                 ",\"input_plan_sha256\":\"{}\",\"effective_plan_sha256\":\"{}\","
                 "\"effective_seed_sha256\":\"{}\",\"input_stage\":\"{}\","
                 "\"effective_stage\":\"seed\",\"declared_variant_count\":{},"
                 "\"executed_variant_count\":1,\"unexecuted_semantic_variant_count\":{}}}}}",
                 recovery.declaredPlanDigest, plan.planDigest, recovery.firstVariantDigest,
                 recallStageName(recovery.declaredStage), recovery.declaredVariantCount,
                 recovery.droppedVariantCount);
}

// The single path: one search, each hit in full or, for a node the plan's scope has already
// seen (v2, or a v3 plan rewritten to a seed), as a back-reference; then the commit.
std::expected<std::string, Error> recallSingle(ToolContext& context, KgTransport& transport,
                                               const RecallArguments& args, const PlanCall& call,
                                               std::span<const std::string> names) {
  // With a plan the text searched is that of the anchor variant. In v3 it may differ from the
  // query argument, and the receipt then says so.
  const LexicalPlan* plan = call.plan;
  const std::string_view query = plan != nullptr ? std::string_view(plan->anchorVariant().text)
                                                 : args.query;
  auto hits = kgSearch(transport, query, kRecallSearchLimit, false, args.type, std::nullopt);
  if (!hits) return mapKgToolError(context, transport, hits.error(), "KgRecall");
  // Too many hits are refused, not cut off, and this happens before any output or commit.
  if (hits->size() > kRecallMaxHits) {
    return failKgTool(context, Error::InvalidLexicalPlanState,
                "KgRecall returned more hits than the governed 32-node ledger can represent");
  }
  const bool rewritten = plan != nullptr && plan->anchor.tag == AnchorTag::recovered_seed;
  // Other plans, such as v1, still get the full hit for a seen node, with seen_before set to true.
  const bool backReferences =
      plan != nullptr && (plan->schemaVersion == PlanSchemaVersion::v2 || rewritten);
  std::string out;
  out.reserve(kRecallMaxResultBytes);
  out += "{\"hits\":[";
  std::array<std::uint64_t, 5> counts{};
  std::vector<std::uint64_t> ids;
  std::uint64_t fresh = 0;
  std::uint64_t repeated = 0;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const SearchHit& hit = (*hits)[i];
    if (i > 0) out += ',';
    const bool seen = plan != nullptr && ledgerWasSeen(*call.admission, hit.nodeId);
    // A node returned twice is written twice but enters ids and the fresh or repeated count once.
    // Hits 7, 7, 9 with 9 already seen give a count of 3, ids 7 and 9, one fresh and one repeated.
    if (std::find(ids.begin(), ids.end(), hit.nodeId) == ids.end()) {
      ids.push_back(hit.nodeId);
      if (plan != nullptr) ++(seen ? repeated : fresh);
    }
    if (seen && backReferences) {
      writeRecallBackReference(out, hit.nodeId);
    } else {
      writeRecallHit(out, hit, seen, plan != nullptr, kRecallTextBudget, names);
    }
    // Hits whose schema type is not one of the five are left out here, so the type counts can add
    // up to less than the number of hits.
    if (const int index = recallTypeIndex(hit.schemaType); index >= 0) ++counts[index];
  }
  fmt::format_to(std::back_inserter(out), "],\"count\":{}", hits->size());
  writeTypesInResults(out, counts);
  if (rewritten) {
    writeSeedRewriteReceipt(out, call, ids, fresh, repeated);
  } else if (plan != nullptr) {
    writePlanReceipt(out, call, fresh, repeated);
  }
  writeRecallEnvelope(out);
  writeRecallTrailer(out);
  out += '}';
  // The size is checked before the commit, because nodes in a reply that is refused never reach
  // the caller and must not be recorded as seen.
  if (out.size() > kRecallMaxResultBytes) return envelopeTooLarge(context);
  if (plan != nullptr) {
    // The commit comes last. If it fails, the finished reply is withheld, so hits are not handed
    // out without being on record.
    auto committed = commitPlanLedgerEntry(*call.admission, ids, 0, false);
    if (!committed) {
      return failKgTool(context, Error::InvalidLexicalPlanState,
                        {"KgRecall lexical_plan host ledger could not commit the observed hits: ",
                         ledgerErrorText(committed.error())});
    }
  }
  return out;
}

}  // namespace

// The kind is used only when the schema type is empty. The result views a string of the hit and
// must not outlive it.
std::string_view recallHitType(const SearchHit& hit) noexcept {
  return hit.schemaType.empty() ? std::string_view(hit.kind) : std::string_view(hit.schemaType);
}

std::string fitExcerptToBudget(std::string_view text, std::size_t budget) {
  // The escaped text written here only serves to find the window; the result is the raw excerpt
  // that makeSnippet cuts for it. This holds as long as snippetCut and makeSnippet cut at the same
  // places.
  std::string scratch;
  const FittedExcerpt fitted = writeFittedExcerpt(scratch, text, budget);
  if (fitted.bytes == 0) return {};
  return makeSnippet(text, fitted.window);
}

void writeRecallHit(std::string& out, const SearchHit& hit, bool seen, bool withPlan,
                    std::size_t textBudget, std::span<const std::string> names) {
  const std::string_view type = recallHitType(hit);
  bool withdrawn = false;
  // Hits of type task_outcome are exempt from withdrawal. For the others one name found anywhere
  // is enough. The case-sensitive search covers the snippet before it is shortened, so a name in
  // the omitted middle counts as well.
  if (!names.empty() && type != "task_outcome") {
    for (const std::string& name : names) {
      if (hit.snippet.find(name) != std::string::npos) {
        withdrawn = true;
        break;
      }
    }
  }
  fmt::format_to(std::back_inserter(out), "{{\"node_id\":{},\"type\":", hit.nodeId);
  support::appendJsonString(out, type);
  // Any label other than "global", an empty one included, is reported as project scope.
  out += hit.scopeLabel == "global" ? ",\"scope\":\"global\"" : ",\"scope\":\"project\"";
  // The JSON reader refuses numbers beyond a double's range, so the score is always finite.
  fmt::format_to(std::back_inserter(out), ",\"score\":{:.2f},\"text\":", hit.score);
  std::size_t returned = 0;
  if (withdrawn) {
    support::appendJsonString(out, kRecallWithdrawalNotice);
    returned = kRecallWithdrawalNotice.size();
  } else {
    returned = appendExcerpt(out, hit.snippet, textBudget);
  }
  // A textBytes of 0 is taken as not given, and the length of the received snippet is used in its
  // place.
  const std::uint64_t total = hit.textBytes != 0 ? hit.textBytes : hit.snippet.size();
  // A shortened excerpt is always smaller than its source even with the marker in it, because its
  // window was below the source size; comparing lengths is therefore enough to detect a cut.
  const bool truncated = hit.snippetTruncated || returned < hit.snippet.size();
  fmt::format_to(std::back_inserter(out),
                 ",\"text_returned_bytes\":{},\"text_total_bytes\":{},\"text_truncated\":{},"
                 "\"text_excerpt_policy\":\"utf8_head_tail_v1\"",
                 returned, total, truncated);
  if (!hit.sourceLabel.empty()) {
    out += ",\"source\":";
    // The call in the condition also writes the source string, so the flag lands right behind it.
    if (appendExcerpt(out, hit.sourceLabel, kRecallSourceBudget) < hit.sourceLabel.size()) {
      out += ",\"source_truncated\":true";
    }
  }
  if (withPlan) out += seen ? ",\"seen_before\":true" : ",\"seen_before\":false";
  if (withdrawn) {
    out += ",\"provenance_caveat\":";
    support::appendJsonString(out, kProvenanceCaveat);
    out += ",\"body_withheld\":true";
  }
  out += '}';
}

// Leaves out type, score and text, which keeps repeated nodes small. The entry still stands in the
// hits array and is included in the count.
void writeRecallBackReference(std::string& out, std::uint64_t nodeId) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"node_id\":{},\"seen_before\":true,"
                 "\"content_ref\":\"exposed_elsewhere_in_run\"}}",
                 nodeId);
}

// The limit named here is the one recallSingle enforces. The claim of complete JSON holds there
// because a reply that is too long is refused as a whole and never cut.
void writeRecallEnvelope(std::string& out) {
  fmt::format_to(std::back_inserter(out),
                 ",\"recall_envelope\":{{\"schema_version\":\"quarniks-bounded-recall-v1\","
                 "\"complete_json\":true,\"max_result_bytes\":{},"
                 "\"text_excerpt_policy\":\"utf8_head_tail_v1\"}}",
                 kRecallMaxResultBytes);
}

// The comparison is exact, so only the lower-case spelling matches. The -1 for other types must be
// tested before it is used as an index.
int recallTypeIndex(std::string_view type) noexcept {
  for (std::size_t i = 0; i < kTypeOrder.size(); ++i) {
    if (kTypeOrder[i] == type) return static_cast<int>(i);
  }
  return -1;
}

// Types without hits are skipped, so a reply without counted hits has an empty object here. The
// fixed extent of the span makes the compiler reject an array of another length.
void writeTypesInResults(std::string& out, std::span<const std::uint64_t, 5> counts) {
  out += ",\"types_in_results\":{";
  bool first = true;
  for (std::size_t i = 0; i < kTypeOrder.size(); ++i) {
    if (counts[i] == 0) continue;
    fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", first ? "" : ",", kTypeOrder[i],
                   counts[i]);
    first = false;
  }
  out += '}';
}

// The two digests let the caller check which text it sent and which one the anchor holds, without
// either being repeated in the reply.
void writeQueryAnchorMembers(std::string& out, const LexicalPlan& plan) {
  fmt::format_to(std::back_inserter(out),
                 ",\"query_anchor_rewritten\":{},\"query_anchor_input_sha256\":\"{}\","
                 "\"query_anchor_effective_sha256\":\"{}\"",
                 plan.queryDiffersFromAnchor, plan.queryDigest, plan.anchorDigest);
}

// Starts with the brace and no comma, so a caller that writes several receipts has to separate
// them. An empty id list comes out as [].
void writeVariantReceipt(std::string& out, std::size_t index, VariantKind kind,
                         std::span<const std::uint64_t> nodeIds, std::uint64_t fresh,
                         std::uint64_t repeated) {
  fmt::format_to(std::back_inserter(out),
                 "{{\"variant_index\":{},\"variant_kind\":\"{}\",\"node_ids\":[{}],"
                 "\"new_hit_count\":{},\"repeated_hit_count\":{}}}",
                 index, variantKindName(kind), fmt::join(nodeIds, ","), fresh, repeated);
}

// Leaves the reply object open: the caller adds the closing brace.
void writeRecallTrailer(std::string& out) {
  out += ",\"retrieval_mode\":\"lexical_bm25_no_embeddings\","
         "\"knowledge_status\":\"unverified_candidates\",\"lexical_guidance\":";
  support::appendJsonString(out, kRecallGuidance);
}

std::expected<std::string, Error> runKgRecall(ToolContext& context, std::string_view input) {
  try {
    KgTransport* transport = context.kgTransport;
    // The service is checked before the arguments, so a call with bad arguments gets the
    // unavailable result while the service is down.
    if (transport == nullptr) return renderKgUnavailable(nullptr);
    if (!ensureKgToolReady(*transport)) return renderKgUnavailable(transport);
    // Set before the first search so that the transport works with the flag of this call; a
    // context without a flag leaves the transport's own value as it was.
    if (context.abortFlag != nullptr) transport->abortFlag = context.abortFlag;

    auto args = readArguments(context, input);
    if (!args) return std::unexpected(args.error());

    auto plan = parseLexicalPlan(args->root, args->query, args->type);
    if (!plan) {
      // The rule that was broken survives only in the detail text, as the returned code is the
      // same InvalidLexicalPlan for all of them. Running out of memory keeps its own code.
      if (plan.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      formatPlanInvalid(context, lexicalPlanErrorText(plan.error()));
      return std::unexpected(Error::InvalidLexicalPlan);
    }
    PlanCall call;
    // Declared outside the block below because the call record points to it and it must live until
    // the reply is built.
    LedgerHandle admission;
    if (plan->present) {
      // Only plans depend on the ledger. A query-only call works without one.
      if (context.hostSeenLedger == nullptr) {
        formatLedgerUnavailable(context);
        return std::unexpected(Error::LexicalPlanLedgerUnavailable);
      }
      auto opened = openPlanLedgerEntry(*context.hostSeenLedger, *plan);
      if (!opened) {
        formatLedgerRejected(context, ledgerErrorText(opened.error()));
        return std::unexpected(Error::InvalidLexicalPlanState);
      }
      // The handle is moved to its final place first, since its address is stored and its seen
      // count read right afterwards.
      admission = std::move(*opened);
      call = PlanCall{.plan = &*plan,
                      .admission = &admission,
                      .scopeName = ledgerModeName(plan->schemaVersion),
                      .seenCount = ledgerSeenCount(admission)};
    }
    // From here on every failure rolls the admission back (the handle's destructor does it for
    // the early returns and exceptions).
    logKgRecallCall(args->type.value_or("none"),
                    plan->present ? lexicalPlanVersionName(plan->schemaVersion) : "query-only");

    // Without a task hint the list stays empty, and then writeRecallHit withdraws nothing.
    BestAttemptNames names;
    if (const std::string hint = readTaskHint(); !hint.empty()) {
      names = findBestAttemptNames(*transport, hint);
    }

    std::expected<std::string, Error> reply;
    // A recovered seed has a plan too but is not a declared batch, so it goes to recallSingle,
    // which writes the rewrite receipt. For a query-only call the record passed there has a null
    // plan.
    if (plan->present && plan->anchor.tag == AnchorTag::declared_batch) {
      reply = runGovernedBatch(context, *transport,
                               GovernedBatchInput{.plan = *plan,
                                                  .typeFilter = args->type,
                                                  .admission = admission,
                                                  .scopeName = call.scopeName,
                                                  .seenCount = call.seenCount,
                                                  .names = names});
    } else {
      reply = recallSingle(context, *transport, *args, call, names);
    }
    if (admission.held) rollbackPlanLedgerEntry(admission);
    return reply;
  } catch (const std::bad_alloc&) {
    // Only allocation failures become an error value here; any other exception passes on to the
    // caller.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
