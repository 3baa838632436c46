/*
 * Turns tool observation records into JSON and back, with one field list per record type serving
 * both directions. visitFields picks the list for a record and calls a visitor once per field:
 * FieldWriter appends the value, FieldReader looks the key up and stores it. Writing starts from
 * the variant's active alternative. Decoding takes the single outer key, finds the kind with that
 * name, and fills a record of that type. A reader must be asked finish() after its last field,
 * because only then are leftover keys noticed. Each object, nested ones included, gets its own
 * writer or reader, so no state passes between objects.
 */
#include "engine/journal/observation_codec.h"

#include <array>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/journal/json_access.h"
#include "engine/journal/run_events.h"
#include "engine/support/int128.h"
#include "platform/json/parse.h"

namespace engine::journal {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, kToolObservationKindCount> kKindNames = {
    "system_one_decision", "requirement_ledger", "delivery_cadence", "progress_updates",
    "stall_gate", "check_gate", "test_integrity", "verification_final_gate",
    "rule_bounds_overflow", "test_weakening_candidate", "rule_coverage_gap", "rule_filter",
    "formal_decision", "formal_decision_batch", "dispatch_started", "dispatch_finished",
};

// Same tag order as kKindNames. The last two kinds share one schema text, so the schema alone
// cannot tell a started record from a finished one; the outer key does that.
constexpr std::array<std::string_view, kToolObservationKindCount> kSchemas = {
    "quarniks-system-one-decision-v1",
    "quarniks-requirement-ledger-v1",
    "quarniks-delivery-cadence-v1",
    "quarniks-progress-updates-v1",
    "quarniks-stall-gate-v1",
    "quarniks-check-gate-v1",
    "quarniks-test-integrity-v1",
    "quarniks-verification-final-gate-v3",
    "quarniks-project-rule-bounds-overflow-v1",
    "quarniks-test-weakening-candidate-v1",
    "quarniks-project-rule-coverage-gap-v1",
    "quarniks-project-rule-filter-v1",
    "quarniks-project-formal-decision-v2",
    "quarniks-project-formal-decision-batch-v6",
    tools::kToolObservationSchema,
    tools::kToolObservationSchema,
};

// A word outside its list is a broken invariant of the record's producer.
template <class E, std::size_t N>
std::string_view wordOf(E value, const std::string_view (&words)[N]) {
  // A negative value converts to a huge index, so this one comparison covers both ends of the
  // range.
  const auto i = static_cast<std::size_t>(value);
  if (i >= N) std::abort();
  return words[i];
}

// Adds no escapes, so it suits only words from the fixed vocabularies. Texts carried by a record
// go through writeJournalText instead.
void appendWord(std::string& out, std::string_view word) {
  out.push_back('"');
  out.append(word);
  out.push_back('"');
}

// The dispatch kinds' field lists, in written order (the gate kinds' are in gate_records.h).
// Both phases open with the same head.
template <class V, class R>
void visitDispatchHead(V& v, R& r) {
  // A trailing argument in these lists is the default for an absent key. Only the reader uses it;
  // the writer accepts and ignores it, and writes the field even when it equals the default. The
  // schema text is stored as read and not compared with the default.
  v.text("schema_version", r.schemaVersion, tools::kToolObservationSchema);
  v.text("id", r.id);
  v.text("requested_name", r.requestedName);
  v.text("dispatched_name", r.dispatchedName);
  v.word("origin", r.origin, dispatch_words::kOrigin);
  v.u8("agent_depth", r.agentDepth);
}

template <class V, class R>
void visitDispatchFields(V& v, R& r, const tools::DispatchStarted*) {
  visitDispatchHead(v, r);
  v.u64("input_bytes", r.inputBytes);
  v.digest("input_sha256", r.inputSha256);
  v.replay("replay", r.replay);
  // This key and within_root may be absent when reading: they then become Unobserved and true. By
  // contrast, input_bytes has no default, so its absence refuses the record.
  v.fileTargetState("file_target_state", r.fileTargetState, tools::FileTargetState::Unobserved);
  v.flag("within_root", r.withinRoot, true);
}

template <class V, class R>
void visitDispatchFields(V& v, R& r, const tools::DispatchFinished*) {
  visitDispatchHead(v, r);
  v.word("outcome", r.outcome, dispatch_words::kOutcome);
  v.nullableText("error_code", r.errorCode);
  v.u64("elapsed_ms", r.elapsedMs);
  v.flag("result_present", r.resultPresent);
  v.u64("result_bytes", r.resultBytes);
  v.digest("result_sha256", r.resultSha256);
  // The key must be present even when there is no effect; that case is spelled as null.
  v.effect("effect", r.effect);
  v.flag("effect_valid", r.effectValid);
}

// No field here has a default, so an object lacking even one of these keys is refused. The same
// holds for the reobservation list below.
template <class V, class R>
void visitMutationFields(V& v, R& r, const tools::FileMutation*) {
  v.digest("path_sha256", r.pathSha256);
  v.word("before_state", r.beforeState, dispatch_words::kBeforeState);
  v.digest("before_sha256", r.beforeSha256);
  v.digest("after_sha256", r.afterSha256);
  v.u64("before_bytes", r.beforeBytes);
  v.u64("after_bytes", r.afterBytes);
  v.word("change", r.change, dispatch_words::kChange);
}

template <class V, class R>
void visitMutationFields(V& v, R& r, const tools::Reobservation*) {
  v.word("state", r.state, dispatch_words::kReobservationState);
  v.digest("observed_sha256", r.observedSha256);
  v.u64("observed_bytes", r.observedBytes);
}

template <class V, class R>
void visitFields(V& v, R& r) {
  using T = std::remove_const_t<R>;
  // R is const when writing and mutable when reading, so the type is compared with const removed.
  // The null pointers passed below are never read; their type alone selects the overload.
  if constexpr (std::is_same_v<T, tools::DispatchStarted> || std::is_same_v<T, tools::DispatchFinished>) {
    visitDispatchFields(v, r, static_cast<const T*>(nullptr));
  } else if constexpr (std::is_same_v<T, tools::FileMutation> || std::is_same_v<T, tools::Reobservation>) {
    visitMutationFields(v, r, static_cast<const T*>(nullptr));
  } else {
    visitGateFields(v, r, static_cast<const T*>(nullptr));
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}

  // The unnamed pack takes in the reader's default so that one field list compiles against both
  // visitors.
  template <class... D>
  void text(std::string_view k, const std::string& s, D&&...) {
    key(k);
    writeJournalText(out_, s);
  }
  template <class... D>
  void flag(std::string_view k, bool b, D&&...) {
    key(k);
    out_.append(b ? "true" : "false");
  }
  template <class... D>
  void u8(std::string_view k, std::uint8_t n, D&&...) {
    number(k, n);
  }
  template <class... D>
  void u32(std::string_view k, std::uint32_t n, D&&...) {
    number(k, n);
  }
  template <class... D>
  void u64(std::string_view k, std::uint64_t n, D&&...) {
    number(k, n);
  }
  void digest(std::string_view k, const std::string& s) { text(k, s); }
  // The flag says whether absence may be read as null. It has no effect here, since an empty value
  // is written as an explicit null.
  void nullableDigest(std::string_view k, const std::optional<std::string>& s, bool) { nullableText(k, s); }
  void nullableText(std::string_view k, const std::optional<std::string>& s) {
    key(k);
    if (s) {
      writeJournalText(out_, *s);
    } else {
      out_.append("null");
    }
  }
  template <class E, std::size_t N, class... D>
  void word(std::string_view k, E e, const std::string_view (&words)[N], D&&...) {
    key(k);
    appendWord(out_, wordOf(e, words));
  }
  template <class... D>
  void fileTargetState(std::string_view k, tools::FileTargetState s, D&&...) {
    key(k);
    writeFileTargetState(out_, s);
  }
  void replay(std::string_view k, const tools::ReplayClass& r) {
    key(k);
    writeReplayClass(out_, r);
  }
  void effect(std::string_view k, const std::optional<tools::FileMutationEffect>& e) {
    key(k);
    if (e) {
      writeFileMutationEffect(out_, *e);
    } else {
      out_.append("null");
    }
  }
  void decisions(std::string_view k, const std::vector<FormalBatchDecision>& list) {
    key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out_.push_back(',');
      // Each element gets a fresh FieldWriter, so its first key has no comma in front, whatever
      // this writer has already written.
      writeObject(out_, list[i]);
    }
    out_.push_back(']');
  }

  // Braces and fields are appended straight to out, which lets nested objects build in place
  // without temporary strings.
  template <class R>
  static void writeObject(std::string& out, const R& record) {
    out.push_back('{');
    FieldWriter w(out);
    visitFields(w, record);
    out.push_back('}');
  }

 private:
  // Puts a comma before each key but the first. The key is copied unescaped, so field names must
  // be plain literals without quotes or backslashes.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
  }
  void number(std::string_view k, std::uint64_t n) {
    key(k);
    // Int128 holds the whole unsigned range; 18446744073709551615 would turn negative in a signed
    // 64-bit integer.
    writeJournalInteger(out_, static_cast<Int128>(n));
  }

  std::string& out_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------------------------
// Reading

constexpr Int128 kU64Max = static_cast<Int128>(~std::uint64_t{0});

// Reads one object under the object rule: every key names a field and occurs once, an absent
// field takes its default or refuses the object. The first refusal sticks; the fields read
// after it are left as they are. V is the form of the value: a json::Value tree or a node of a
// json::Document.
template <class V>
class FieldReader {
 public:
  using Ref = json_access::Ref<V>;

  explicit FieldReader(const V& value) : object_(json_access::refTo(value)) {
    // A value that is not an object is refused before any lookup. take() then returns at once, so
    // object_ is never searched for members.
    if (!value.isObject()) {
      ok_ = false;
      return;
    }
    size_ = value.size();
    // The first 64 members are tracked in used_, so an object of 70 members needs six more flags
    // here.
    if (size_ > 64) usedBeyond_.assign(size_ - 64, false);
  }

  // True when every field was read and no key was left over.
  [[nodiscard]] bool finish() const noexcept {
    if (!ok_) return false;
    // One bit per member: three members give (1 << 3) - 1 = 7. If used_ is 5, the member at
    // position 1 matched no field. Size 64 is handled apart because shifting a 64-bit value by 64
    // is undefined. An empty object gives 0 and passes if no required field was missing.
    const std::uint64_t all = size_ >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size_) - 1;
    if (used_ != all) return false;  // a key that names no field
    for (bool u : usedBeyond_)
      if (!u) return false;
    return true;
  }

  template <class... D>
  void text(std::string_view k, std::string& out, D&&... def) {
    // Size 0 switches the length check off; digest passes 64 through the same path.
    fixedText(k, out, 0, def...);
  }
  template <class... D>
  void flag(std::string_view k, bool& out, D&&... def) {
    const auto v = takeOrDefault(k, out, def...);
    if (!v) return;
    auto b = v->asBool();
    if (!b) return fail();
    out = *b;
  }
  template <class... D>
  void u8(std::string_view k, std::uint8_t& out, D&&... def) {
    integer(k, out, 255, def...);
  }
  template <class... D>
  void u32(std::string_view k, std::uint32_t& out, D&&... def) {
    integer(k, out, 4294967295LL, def...);
  }
  template <class... D>
  void u64(std::string_view k, std::uint64_t& out, D&&... def) {
    integer(k, out, kU64Max, def...);
  }
  void digest(std::string_view k, std::string& out) { fixedText(k, out, 64); }
  // A nullable digest; defaultsToNull: its absence reads as null, else the key is required.
  void nullableDigest(std::string_view k, std::optional<std::string>& out, bool defaultsToNull) {
    nullableFixedText(k, out, 64, defaultsToNull);
  }
  void nullableText(std::string_view k, std::optional<std::string>& out) { nullableFixedText(k, out, 0, false); }
  template <class E, std::size_t N, class... D>
  void word(std::string_view k, E& out, const std::string_view (&words)[N], D&&... def) {
    const auto v = takeOrDefault(k, out, def...);
    if (!v) return;
    auto i = readJournalWord(*v, std::span<const std::string_view>(words, N));
    if (!i) return fail();
    // The word's position becomes the enum value, so each list must follow its enum's order. In
    // kOutcome, "tool_error" is at position 1 and gives the outcome with value 1.
    out = static_cast<E>(*i);
  }
  template <class... D>
  void fileTargetState(std::string_view k, tools::FileTargetState& out, D&&... def) {
    word(k, out, dispatch_words::kFileTargetState, def...);
  }
  // The replay union; absent reads as never.
  void replay(std::string_view k, tools::ReplayClass& out) {
    const auto v = take(k, true);
    if (!v) {
      // take() also returns nothing once the object is refused, so ok_ is what separates a
      // permitted absence from a refusal.
      if (ok_) out = tools::ReplayClass{};
      return;
    }
    const auto m = journalUnionMember(*v);
    if (!m) return fail();
    // The union is built in a local and moved to out only at the end, so a refusal halfway leaves
    // out unchanged.
    tools::ReplayClass r;
    if (m->key == "never" || m->key == "read_only") {
      // These two members carry no data, so anything but an empty object is refused, matching what
      // writeReplayClass appends for them.
      if (!isEmptyObject(m->value)) return fail();
      r.kind = m->key == "never" ? tools::ReplayKind::Never : tools::ReplayKind::ReadOnly;
    } else if (m->key == "idempotent") {
      r.kind = tools::ReplayKind::Idempotent;
      // The inner reader keeps its own refusal state. Its finish() result has to be passed on
      // through fail(), or a bad inner object would go unnoticed by the outer one.
      FieldReader inner(m->value);
      inner.digest("bytes", r.digest);
      if (!inner.finish()) return fail();
    } else if (m->key == "reobservable") {
      r.kind = tools::ReplayKind::Reobservable;
      FieldReader inner(m->value);
      inner.word("kind", r.reobservableKind, dispatch_words::kReobservableKind);
      inner.digest("receipt_sha256", r.digest);
      if (!inner.finish()) return fail();
    } else {
      return fail();
    }
    out = std::move(r);
  }
  void effect(std::string_view k, std::optional<tools::FileMutationEffect>& out) {
    const auto v = take(k, false);
    if (!v) return;
    // Null is an accepted value and clears out, whereas an absent key has already refused the
    // object in take().
    if (v->isNull()) {
      out.reset();
      return;
    }
    const auto m = journalUnionMember(*v);
    if (!m) return fail();
    tools::FileMutationEffect e;
    if (m->key == "file_mutation_v1") {
      e.version = 1;
      // In version 1 the mutation's fields sit directly under the union key, and e.reobservation
      // keeps its initial value. Version 2 wraps both parts in one more object.
      if (!readObject(m->value, e.mutation)) return fail();
    } else if (m->key == "file_mutation_v2") {
      e.version = 2;
      FieldReader inner(m->value);
      inner.nested("mutation", e.mutation);
      inner.nested("reobservation", e.reobservation);
      if (!inner.finish()) return fail();
    } else {
      return fail();
    }
    out = std::move(e);
  }
  void decisions(std::string_view k, std::vector<FormalBatchDecision>& out) {
    const auto v = take(k, false);
    if (!v) return;
    if (!v->isArray()) return fail();
    // Sized from the array up front, so list[i++] stays within bounds. One refused element refuses
    // the whole list, and out then keeps its old contents.
    std::vector<FormalBatchDecision> list(v->size());
    std::size_t i = 0;
    for (const auto& element : json_access::elementsOf(*v))
      if (!readObject(element, list[i++])) return fail();
    out = std::move(list);
  }
  template <class R>
  void nested(std::string_view k, R& out) {
    const auto v = take(k, false);
    if (!v) return;
    if (!readObject(*v, out)) fail();
  }

  // On failure out may be partly filled, since fields read before the refusal have been stored.
  // Callers therefore pass a local, or part of one, and drop it when this returns false.
  template <class R>
  [[nodiscard]] static bool readObject(const V& value, R& out) {
    FieldReader r(value);
    visitFields(r, out);
    return r.finish();
  }

  [[nodiscard]] static bool isEmptyObject(const V& v) noexcept { return json_access::isEmptyObject(v); }

 private:
  void fail() noexcept { ok_ = false; }

  // The member named k (marking it read), or nothing when it is absent or the object is
  // already refused. An absent field refuses the object unless it is optional; a repeated key
  // refuses it always.
  Ref take(std::string_view k, bool optional) {
    if (!ok_) return {};
    Ref found{};
    if constexpr (!json_access::kIsTree<V>) {
      // A document refuses repeated keys, so the first match is the only one. Fields are
      // mostly read in the order they are written: look from the member after the last one
      // found, then from the start.
      const std::size_t n = object_->size();
      const auto members = json_access::membersOf(*object_);
      auto it = members.begin();
      std::size_t at = 0;
      // The iterator only moves forward, so reaching the cursor means stepping from the beginning.
      // The cursor saves key comparisons, not steps.
      for (; at < cursor_ && at < n; ++at) ++it;
      // Visits each member at most once, wrapping at the end. With n = 3 and cursor_ = 2 the order
      // is 2, 0, 1. If the last match was the final member, at starts equal to n and wraps
      // immediately.
      for (std::size_t step = 0; step < n; ++step, ++at, ++it) {
        if (at == n) {
          at = 0;
          it = members.begin();
        }
        const auto m = *it;
        if (m.key != k) continue;
        found = json_access::refOfMember(m);
        markUsed(at);
        cursor_ = at + 1;
        break;
      }
    } else {
      // A tree may hold the same key twice, so the scan goes on after a match; stopping early
      // would let the second one pass as the field's value.
      std::size_t i = 0;
      for (const auto& m : json_access::membersOf(*object_)) {
        const std::size_t at = i++;
        if (m.key != k) continue;
        if (found) {
          fail();
          return {};
        }
        found = json_access::refOfMember(m);
        markUsed(at);
      }
    }
    // A missing required field is recorded here, so callers need only return when they get nothing
    // back.
    if (!found && !optional) fail();
    return found;
  }

  void markUsed(std::size_t i) noexcept {
    if (i < 64) {
      used_ |= std::uint64_t{1} << i;
    } else {
      // Member 70 maps to flag 6. The constructor has already made room, because at is always
      // below size_.
      usedBeyond_[i - 64] = true;
    }
  }

  // take() for a field whose absence is allowed when a default is given: an absent field then
  // sets out to the default (unless the object is already refused) and nothing is returned.
  template <class T, class... D>
  Ref takeOrDefault(std::string_view k, T& out, D&&... def) {
    // Giving a default is what makes a field optional; there is no separate flag.
    auto v = take(k, sizeof...(D) != 0);
    if constexpr (sizeof...(D) != 0) {
      // The fold yields the last argument of the pack, which is the default itself when one is
      // passed. The cast allows conversions that are only explicit, such as std::string_view to
      // std::string. With an empty pack there would be no value to cast, hence the if constexpr.
      if (!v && ok_) out = static_cast<T>((def, ...));
    }
    return v;
  }

  // A text of `size` bytes (any length when 0).
  template <class... D>
  void fixedText(std::string_view k, std::string& out, std::size_t size, D&&... def) {
    const auto v = takeOrDefault(k, out, def...);
    if (!v) return;
    auto s = readJournalFixedText(*v, size);
    if (!s) return fail();
    out = std::move(*s);
  }

  // A nullable text of `size` bytes (any length when 0); absentIsNull: its absence reads as
  // null, else the key is required.
  void nullableFixedText(std::string_view k, std::optional<std::string>& out, std::size_t size, bool absentIsNull) {
    const auto v = take(k, absentIsNull);
    if (!v) {
      if (ok_) out.reset();  // only reached when absence is allowed
      return;
    }
    // Null has to be tested before the text is read, because it stands for an empty optional and
    // is not a text.
    if (v->isNull()) {
      out.reset();
      return;
    }
    auto s = readJournalFixedText(*v, size);
    if (!s) return fail();
    out = std::move(*s);
  }

  template <class T, class... D>
  void integer(std::string_view k, T& out, Int128 max, D&&... def) {
    const auto v = takeOrDefault(k, out, def...);
    if (!v) return;
    // Only numbers and strings go on to the integer reader; booleans, null, arrays and objects are
    // refused here.
    if (!v->isNumber() && !v->isString()) return fail();
    auto n = readJournalInteger(*v, 0, max);
    if (!n) return fail();
    // The value already lies within 0..max, so the cast loses nothing: for a u8 field, 256 is
    // refused above instead of wrapping to 0.
    out = static_cast<T>(*n);
  }

  Ref object_;  // the object (a node is held by value: it may be a temporary of the caller)
  std::size_t size_ = 0;
  std::size_t cursor_ = 0;            // where a document's next lookup starts
  std::uint64_t used_ = 0;            // the first 64 members read so far, one bit each
  std::vector<bool> usedBeyond_;      // the members past the first 64 (rare)
  // Changes only from true to false, so a later valid field cannot undo a refusal.
  bool ok_ = true;
};

template <std::size_t I, class V>
bool decodeKind(std::string_view key, const V& payload, ToolObservationPayload& out) {
  // Ends the compile-time walk over the kinds: a key equal to none of the sixteen names arrives
  // here and is refused.
  if constexpr (I == kToolObservationKindCount) {
    return false;
  } else {
    if (key != kKindNames[I]) return decodeKind<I + 1>(key, payload, out);
    std::variant_alternative_t<I, ToolObservationPayload> record;
    // Once the name has matched, a bad payload refuses the record at once; no later kind is tried.
    if (!FieldReader<V>::readObject(payload, record)) return false;
    // Emplacing by index sets the variant's index to I, which is what kind() reports. "stall_gate"
    // matches at I = 4 and gives StallGate. Until this line out is untouched.
    out.template emplace<I>(std::move(record));
    return true;
  }
}

}  // namespace

// An out-of-range kind gives an empty view instead of aborting, unlike wordOf.
std::string_view gateRecordKindName(ToolObservationKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view{};
}

std::string_view currentSchemaVersion(ToolObservationKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kSchemas.size() ? kSchemas[i] : std::string_view{};
}

void writeToolObservationEvent(std::string& out, const ToolObservationRecord& record) {
  out.append("{\"");
  out.append(gateRecordKindName(record.kind()));
  out.append("\":");
  // The key above comes from the variant's index and the fields from its active alternative, so
  // the two cannot disagree.
  std::visit([&out](const auto& r) { FieldWriter::writeObject(out, r); }, record.record);
  out.push_back('}');
}

std::string toolObservationBody(const ToolObservationRecord& record) {
  std::string out;
  writeToolObservationEvent(out, record);
  return out;
}

ToolObservationRecord toolObservationOf(const tools::ObservationRecord& record) {
  // Any kind other than DispatchFinished takes the started part. The type of the chosen part
  // decides the variant's index, 15 or 14.
  if (record.kind == tools::ObservationKind::DispatchFinished) return ToolObservationRecord{record.finished};
  return ToolObservationRecord{record.started};
}

// Like the other word writers here, this aborts on a value outside its list, through wordOf.
void writeFileTargetState(std::string& out, tools::FileTargetState value) {
  appendWord(out, wordOf(value, dispatch_words::kFileTargetState));
}
void writeDispatchOrigin(std::string& out, tools::DispatchOrigin value) {
  appendWord(out, wordOf(value, dispatch_words::kOrigin));
}
void writeDecisionPhase(std::string& out, DecisionPhase value) { appendWord(out, wordOf(value, gate_words::kPhase)); }
void writeActuation(std::string& out, Actuation value) { appendWord(out, wordOf(value, gate_words::kActuation)); }
void writeDecisionResult(std::string& out, DecisionResult value) {
  appendWord(out, wordOf(value, gate_words::kResult));
}

// Appends an object with one key, the form FieldReader::replay reads back: Never gives
// {"never":{}}. The digest member goes under "bytes" for Idempotent and under "receipt_sha256" for
// Reobservable, so a key changed here must change there too.
void writeReplayClass(std::string& out, const tools::ReplayClass& value) {
  out.append("{\"");
  out.append(wordOf(value.kind, dispatch_words::kReplay));
  out.append("\":{");
  switch (value.kind) {
    case tools::ReplayKind::Never:
    case tools::ReplayKind::ReadOnly:
      break;
    case tools::ReplayKind::Idempotent:
      out.append("\"bytes\":");
      writeJournalText(out, value.digest);
      break;
    case tools::ReplayKind::Reobservable:
      out.append("\"kind\":");
      appendWord(out, wordOf(value.reobservableKind, dispatch_words::kReobservableKind));
      out.append(",\"receipt_sha256\":");
      writeJournalText(out, value.digest);
      break;
  }
  out.append("}}");
}

void writeFileMutation(std::string& out, const tools::FileMutation& value) { FieldWriter::writeObject(out, value); }

void writeFileMutationEffect(std::string& out, const tools::FileMutationEffect& value) {
  // Version 1 has no place for the reobservation, so only the mutation is written.
  if (value.version == 1) {
    out.append("{\"file_mutation_v1\":");
    writeFileMutation(out, value.mutation);
    out.push_back('}');
    return;
  }
  // Checked before anything is appended, so an unknown version never leaves a half-written object
  // in out.
  if (value.version != 2) std::abort();
  out.append("{\"file_mutation_v2\":{\"mutation\":");
  writeFileMutation(out, value.mutation);
  out.append(",\"reobservation\":");
  FieldWriter::writeObject(out, value.reobservation);
  out.append("}}");
}

namespace {

template <class V>
std::expected<ToolObservationRecord, Error> decodeRecord(const V& body) {
  // The body must be a union object, whose one key names the kind and whose value holds the
  // fields.
  const auto m = journalUnionMember(body);
  if (!m) return std::unexpected(Error::InvalidRecord);
  // Starts out holding alternative 0. It is returned only after decodeKind has replaced that with
  // the decoded kind, so the initial content never reaches a caller.
  ToolObservationRecord record;
  if (!decodeKind<0>(m->key, m->value, record.record)) return std::unexpected(Error::InvalidRecord);
  return record;
}

}  // namespace

// The two overloads run the same template on different forms of JSON. The form matters in
// FieldReader::take, which checks for repeated keys itself only when given a tree.
std::expected<ToolObservationRecord, Error> decodeToolObservationRecord(const json::Value& body) {
  return decodeRecord(body);
}
std::expected<ToolObservationRecord, Error> decodeToolObservationRecord(const json::Node& body) {
  return decodeRecord(body);
}

std::expected<ToolObservationRecord, Error> decodeToolObservationText(std::string_view body) {
  auto parsed = json::parse(body);
  // The parser's own error is dropped, so a caller cannot tell malformed JSON from a well-formed
  // record that was refused.
  if (!parsed) return std::unexpected(Error::InvalidRecord);
  return decodeToolObservationRecord(*parsed);
}

}  // namespace engine::journal
