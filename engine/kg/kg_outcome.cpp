/*
 * Finds the names defined in the best earlier attempt at a task, as recorded in the graph. The
 * entry point searches the outcome records for the task hint twice, once for a window of recent
 * records and once for the latest, and goes on only if one of them shows all tests passed. It then
 * picks a record by reward and provenance and scans its artifact text for definitions. Records are
 * plain text with " key=value" fields, read by small parsers that give a default when a field is
 * absent or malformed. Failed searches and lack of memory end in an empty list.
 */
#include "engine/kg/kg_outcome.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_search.h"

namespace engine::tools {
namespace {

constexpr std::size_t kMaxHintBytes = 200;
constexpr std::uint64_t kOutcomeSearchLimit = 98;
constexpr std::size_t kRecentWindow = 8;
constexpr std::size_t kMinNameBytes = 4;
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::string_view kArtifactWords = "best-attempt artifact";
// The trailing space is part of each keyword, so "default" or "classes" does not match.
constexpr std::array<std::string_view, 4> kDefinitionKeywords = {"def ", "class ", "fn ",
                                                                  "function "};

struct OutcomeRecord {
  std::uint64_t nodeId = 0;
  std::string text;
};

bool isWordByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The record's whole text: the snippet, unless it was cut, then the node itself (the snippet
// again when that read fails).
std::string recordText(KgTransport& transport, const SearchHit& hit) {
  // Only a cut snippet costs an extra "get"; if that fails, the record is kept with its shorter
  // text.
  if (hit.snippetTruncated) {
    if (auto full = kgGetNode(transport, hit.nodeId)) return std::move(*full);
  }
  return hit.snippet;
}

std::optional<std::vector<SearchHit>> searchOutcomes(KgTransport& transport, std::string_view hint) {
  std::string query = "task-outcome-v1 ";
  query += hint;
  auto hits = kgSearch(transport, query, kOutcomeSearchLimit, false, std::string_view("task_outcome"),
                       std::nullopt);
  if (!hits) return std::nullopt;
  return std::move(*hits);
}

// Better: the higher reward, then the higher provenance rank; a tie goes to `candidate`, the
// later record.
bool atLeastAsGood(const OutcomeRecord& candidate, const OutcomeRecord& best) {
  // A record without a readable reward counts as -1, so it loses even to a reward of 0.
  const double a = outcomeReward(candidate.text);
  const double b = outcomeReward(best.text);
  if (a != b) return a > b;
  return outcomeProvenanceRank(candidate.text) >= outcomeProvenanceRank(best.text);
}

std::vector<OutcomeRecord> outcomeWindow(KgTransport& transport, std::string_view hint,
                                         std::string_view marker) {
  std::vector<OutcomeRecord> records;
  std::optional<std::vector<SearchHit>> hits = searchOutcomes(transport, hint);
  if (!hits) return records;
  for (const SearchHit& hit : *hits) {
    // The search can return other tasks' records, so the marker decides. Testing it on the snippet
    // first avoids a "get" for hits that are dropped anyway.
    if (hit.snippet.find(marker) == std::string::npos) continue;
    // Caught per record, so running out of memory on one long text does not lose the others.
    try {
      records.push_back(OutcomeRecord{.nodeId = hit.nodeId, .text = recordText(transport, hit)});
    } catch (const std::bad_alloc&) {
      // A record that cannot be kept is left out of the window.
    }
  }
  // Ascending ids put the newest records last, which both the tie rule and the window below rely
  // on.
  std::stable_sort(records.begin(), records.end(),
                   [](const OutcomeRecord& a, const OutcomeRecord& b) { return a.nodeId < b.nodeId; });
  if (records.size() <= kRecentWindow) return records;

  std::size_t best = 0;
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (atLeastAsGood(records[i], records[best])) best = i;
  }
  // With 12 records this is 4, so records 4 to 11 stay. A best record at 2 is put in front, giving
  // nine in ascending order; one at 6 is already inside and is not added twice.
  const std::size_t firstKept = records.size() - kRecentWindow;
  std::vector<OutcomeRecord> window;
  window.reserve(kRecentWindow + 1);
  if (best < firstKept) window.push_back(std::move(records[best]));
  for (std::size_t i = firstKept; i < records.size(); ++i) window.push_back(std::move(records[i]));
  return window;
}

std::optional<OutcomeRecord> latestOutcome(KgTransport& transport, std::string_view hint,
                                           std::string_view marker) {
  std::optional<std::vector<SearchHit>> hits = searchOutcomes(transport, hint);
  if (!hits) return std::nullopt;
  const SearchHit* latest = nullptr;
  for (const SearchHit& hit : *hits) {
    if (hit.snippet.find(marker) == std::string::npos) continue;
    // Only a pointer is kept while looking, so the full text is fetched for the winner alone. It
    // stays valid because hits is not changed before the return.
    if (latest == nullptr || hit.nodeId > latest->nodeId) latest = &hit;
  }
  if (latest == nullptr) return std::nullopt;
  return OutcomeRecord{.nodeId = latest->nodeId, .text = recordText(transport, *latest)};
}

// The value of " key=" up to the next space or the end of the text, or none.
std::optional<std::string_view> fieldValue(std::string_view text, std::string_view key) {
  // The key must carry its leading space and "=", or it could match inside another field. With "
  // prov=" the text "x prov=host_run tests=3/3" gives "host_run".
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  return rest.substr(0, std::min(rest.find(' '), rest.size()));
}

}  // namespace

std::string readTaskHint() {
  // getenv needs a zero-terminated name, so the constant must view a whole string literal. The
  // variable is read anew on each call, and an unset one gives the empty hint that
  // findBestAttemptNames refuses.
  const char* value = std::getenv(kTaskHintVariable.data());
  return value == nullptr ? std::string() : std::string(value);
}

// The spaces on both sides make the match exact: hint "fix" finds " task=fix " but not "
// task=fix-2 ".
std::string taskOutcomeMarker(std::string_view taskHint) {
  std::string marker = " task=";
  marker += taskHint;
  marker += ' ';
  return marker;
}

bool outcomeTestsAllPassed(std::string_view text) noexcept {
  constexpr std::string_view kKey = " tests=";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return false;
  std::size_t i = at + kKey.size();
  // Reads the digits at i and moves i past them, so the two calls consume the text in turn. No
  // digits, or a number beyond 64 bits, gives none.
  const auto readNumber = [&]() -> std::optional<std::uint64_t> {
    const std::size_t first = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + first, text.data() + i, value);
    if (first == i || ec != std::errc{} || end != text.data() + i) return std::nullopt;
    return value;
  };
  const std::optional<std::uint64_t> passed = readNumber();
  if (!passed || i >= text.size() || text[i] != '/') return false;
  ++i;
  const std::optional<std::uint64_t> total = readNumber();
  // The space proves the number is complete: a snippet cut after " tests=3/3" might have gone on
  // as "3/30".
  if (!total || i >= text.size() || text[i] != ' ') return false;
  // "12/12" passes, "11/12" does not, and "0/0" does not either, since no test ran.
  return *total != 0 && *passed == *total;
}

// A missing or unknown provenance ranks 3, level with "external_oracle" and below only "user".
int outcomeProvenanceRank(std::string_view text) noexcept {
  const std::optional<std::string_view> value = fieldValue(text, " prov=");
  if (!value) return 3;
  if (*value == "self_claim") return 0;
  if (*value == "host_run_tainted") return 1;
  if (*value == "host_run") return 2;
  if (*value == "external_oracle") return 3;
  if (*value == "user") return 4;
  return 3;
}

double outcomeReward(std::string_view text) noexcept {
  constexpr std::string_view kKey = " reward=";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return -1;
  const std::size_t first = at + kKey.size();
  std::size_t last = first;
  while (last < text.size() && (isDigit(text[last]) || text[last] == '.')) ++last;
  if (last == first) return -1;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + first, text.data() + last, value,
                                         std::chars_format::fixed);
  // The run must be one whole number. "0.75" gives 0.75, but in "1.2.3" the parse stops after
  // "1.2" and the result is -1. A minus sign is not in the run, so "-0.5" also gives -1, and no
  // real reward is negative.
  if (ec != std::errc{} || end != text.data() + last) return -1;
  return value;
}

// Scans from left to right, one definition per round. "fn load_cfg() class Reader" gives load_cfg
// and then Reader, while "def f(" gives nothing because the name is under 4 bytes.
BestAttemptNames artifactDefinedNames(std::string_view region) {
  BestAttemptNames names;
  std::size_t position = 0;
  while (names.size() < kMaxBestAttemptNames && position < region.size()) {
    // The earliest keyword whose first occurrence from here does not continue a word.
    std::size_t best = std::string_view::npos;
    std::size_t keywordLength = 0;
    for (const std::string_view keyword : kDefinitionKeywords) {
      const std::size_t at = region.find(keyword, position);
      if (at == std::string_view::npos) continue;
      if (at > 0 && isWordByte(region[at - 1])) continue;
      if (at < best) {
        best = at;
        keywordLength = keyword.size();
      }
    }
    if (best == std::string_view::npos) break;
    const std::size_t nameStart = best + keywordLength;
    std::size_t nameEnd = nameStart;
    while (nameEnd < region.size() && isWordByte(region[nameEnd])) ++nameEnd;
    const std::string_view name = region.substr(nameStart, nameEnd - nameStart);
    if (name.size() >= kMinNameBytes && name.size() <= kMaxNameBytes &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.emplace_back(name);
    }
    // The scan goes on after the name even when it was rejected. This is always past the old
    // position, as the keyword itself has length, so the loop ends.
    position = nameEnd;
  }
  return names;
}

BestAttemptNames findBestAttemptNames(KgTransport& transport, std::string_view taskHint) {
  if (taskHint.empty() || taskHint.size() > kMaxHintBytes) return {};
  try {
    const std::string marker = taskOutcomeMarker(taskHint);
    const std::vector<OutcomeRecord> window = outcomeWindow(transport, taskHint, marker);
    const std::optional<OutcomeRecord> latest = latestOutcome(transport, taskHint, marker);
    if (!latest) return {};

    // One full pass in the window is enough, even if the latest attempt failed. The latest is
    // tested separately because it comes from its own search.
    const bool anyPassed = std::any_of(window.begin(), window.end(), [](const OutcomeRecord& r) {
      return outcomeTestsAllPassed(r.text);
    });
    if (!outcomeTestsAllPassed(latest->text) && !anyPassed) return {};

    // The latest record sets the bar, and chosen stays null until another record beats it.
    double bestReward = outcomeReward(latest->text);
    const OutcomeRecord* chosen = nullptr;
    for (const OutcomeRecord& record : window) {
      // The latest normally appears in the window too and is recognised by its text, so it does
      // not compete with itself.
      if (record.text == latest->text) continue;
      const double reward = outcomeReward(record.text);
      // A tie counts only against a record already chosen, so a tie with the latest keeps the
      // latest. With the latest at 0.5 and a window of 0.5, 0.8 from host_run and 0.8 from
      // self_claim, the first is passed over, the second is chosen, and the third loses on rank 0
      // against 2.
      if (reward > bestReward ||
          (reward == bestReward && chosen != nullptr &&
           outcomeProvenanceRank(record.text) >= outcomeProvenanceRank(chosen->text))) {
        chosen = &record;
        bestReward = reward;
      }
    }
    // Only a view: window and latest own the text and outlive the scan, which copies the names it
    // returns.
    const std::string_view source = chosen != nullptr ? chosen->text : latest->text;
    const std::size_t artifact = source.find(kArtifactWords);
    if (artifact == std::string_view::npos) return {};
    // Scanning starts at the artifact words, so a "def " or "class " earlier in the record yields
    // no name.
    return artifactDefinedNames(source.substr(artifact));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace engine::tools
