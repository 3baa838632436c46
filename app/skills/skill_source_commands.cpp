/*
 * Turns two bridge calls, one that switches a skill source on or off and one that recovers source
 * settings that did not load, into checked changes of a shared SkillManagementState. Each handler
 * validates its payload, runs the pump, asks one decision function for an outcome and hands that
 * to reply, which does the follow-up work and writes the answer. A refusal by a decision function
 * is an ordinary answer with a reason, while a bad payload fails the call with an error name. The
 * caller's revision or token must equal the state's current one, so a request based on an older
 * view is refused.
 */
#include "app/skills/skill_source_commands.h"

#include <array>
#include <initializer_list>
#include <new>
#include <string>

#include "app/base/app_log.h"
#include "app/base/store_aside.h"
#include "app/skills/skill_source_settings.h"
#include "app/skills/skill_state.h"
#include "platform/json/parse.h"

namespace app::skills {
namespace {

namespace json = platform::json;
using HandlerResult = std::expected<std::string_view, std::string_view>;

constexpr std::size_t kMaxPayloadBytes = 4096;

HandlerResult fail(Error e) { return std::unexpected(errorName(e)); }

// The payload as an object with exactly these members (the parser refuses repeats).
std::expected<json::Value, Error> readPayload(std::string_view payload, std::initializer_list<std::string_view> keys) {
  if (payload.size() > kMaxPayloadBytes) return std::unexpected(Error::InvalidBridgePayload);
  auto parsed = json::parse(payload, {kMaxPayloadBytes, 4});
  // A reader that ran out of memory says nothing about the request.
  if (platform::json::ranOutOfMemory(parsed)) return std::unexpected(Error::OutOfMemory);
  // The count must match as well as the names: with no repeats, equal counts and every key found,
  // there is no room for an unknown member. Three members "sourceId", "enabled" and "extra" pass
  // the count but fail the lookup of "expectedRevision".
  if (!parsed || !parsed->isObject() || parsed->size() != keys.size()) {
    return std::unexpected(Error::InvalidBridgePayload);
  }
  for (std::string_view k : keys) {
    if (parsed->find(k) == nullptr) return std::unexpected(Error::InvalidBridgePayload);
  }
  return std::move(*parsed);
}

// The command's part after a change: catalogs rebuilt, the Workbench revision advanced
// (saturating), the UI woken.
void afterChange(SkillManagementState& state) {
  // The wake comes last, so whatever it starts finds the catalogs rebuilt and the revision already
  // advanced. Each hook is optional and skipped when null.
  if (state.catalog.rebuild != nullptr) state.catalog.rebuild(state.catalog.context);
  if (std::uint64_t* revision = state.commands.workbenchRevision; revision != nullptr && *revision != UINT64_MAX) {
    ++*revision;
  }
  if (state.commands.scheduleWake != nullptr) state.commands.scheduleWake(state.commands.context);
}

void runPump(SkillManagementState& state) {
  if (state.commands.runPump != nullptr) state.commands.runPump(state.commands.context);
}

// A refusal with changed set to true means the request was turned down but the state moved on the
// way, for example to a new health value; reply then still runs afterChange.
SourceSettingsOutcome refuse(SourceSettingsReason reason, bool changed = false) {
  SourceSettingsOutcome o;
  o.reason = reason;
  o.changed = changed;
  return o;
}

// Checks run from the general to the specific and the first that fails gives the reason, so a
// stale revision is reported only when the settings are loaded and no other operation is running.
SourceSettingsOutcome setSourceEnabled(SkillManagementState& state, std::uint8_t tool, bool enabled,
                                       std::uint64_t expected) {
  const SkillStores& s = state.stores;
  if (state.skillStateClosing) return refuse(SourceSettingsReason::shuttingDown);
  if (state.skillOperationBusy) return refuse(SourceSettingsReason::busy);
  if (s.sourcesDirectory < 0 || !s.sourceSettingsLoaded) return refuse(SourceSettingsReason::sourceSettingsUnavailable);
  // Tested before the comparison below, so a stored revision of 0 is reported as exhausted and not
  // as stale.
  if (s.sourceSettings.revision == 0) return refuse(SourceSettingsReason::revisionExhausted);
  if (s.sourceSettings.revision != expected) return refuse(SourceSettingsReason::staleRevision);
  SkillSourceSettings next = s.sourceSettings;
  // Works on a copy and sets the flag of each row that belongs to the tool, however many there
  // are; the other flags keep their values.
  for (const CompatSkillSource& row : kCompatSkillSources) {
    if (row.tool == tool) next.sources[row.index] = enabled ? 1 : 0;
  }
  // Asking for the state that already holds succeeds with the current revision, and nothing is
  // written or advanced.
  if (next.sources == s.sourceSettings.sources) {
    SourceSettingsOutcome o;
    o.applied = true;
    o.revision = s.sourceSettings.revision;
    return o;
  }
  const bool userScopeChanged =
      maskCompatSourceFlags(next.sources, false) != maskCompatSourceFlags(s.sourceSettings.sources, false);
  // At UINT64_MAX the addition below would wrap to 0, the value refused above as exhausted. The
  // catalog revisions are checked here too, before anything is applied.
  if (expected == UINT64_MAX || !canAdvanceSkillCatalogRevisions(state, userScopeChanged)) {
    return refuse(SourceSettingsReason::revisionExhausted);
  }
  next.revision = expected + 1;
  return applySourceSettings(state, next);
}

// Copies the damaged "skill-sources.json" aside (an empty file has nothing to keep); false when
// it cannot be read again or copied.
bool keepDamagedSourcesFile(SkillManagementState& state) noexcept {
  // Reads the file through its own handle and closes it before judging the result, so the failure
  // paths after the open do not leak the handle.
  const IoInterface io = state.io;
  const int directory = state.stores.sourcesDirectory;
  int fd = -1;
  if (ui::failed(io.operations->openAt(io.context, directory, Text(kSkillSourcesFileName), ui::kIoRead | kIoNoFollow,
                                       &fd))) {
    return false;
  }
  std::array<char, kMaxSkillSourcesBytes> buffer;
  std::uint64_t size = 0;
  // The size is compared with the buffer before any read, so a file that has outgrown it counts as
  // unreadable and is never kept as a partial copy.
  bool read = !ui::failed(io.operations->size(io.context, fd, &size)) && size <= buffer.size();
  if (read && size != 0) read = !ui::failed(readAllAt(io, fd, buffer.data(), static_cast<std::size_t>(size), 0));
  (void)io.operations->close(io.context, fd);
  if (!read) return false;
  if (size == 0) return true;
  auto kept = keepStoreFileAside(io, directory, "skill-sources", std::string_view(buffer.data(), size));
  if (!kept) {
    appLog(LogLevel::Error, "Skill sources: reset refused, the damaged skill-sources.json could not be copied aside");
    return false;
  }
  appLog(LogLevel::Warn, "Skill sources: reset keeps the damaged skill-sources.json as " + *kept);
  return true;
}

// Serves both actions: "reread" takes up a file that can be read again, and "reset" may also
// replace a damaged or absent one with all flags off. The file is read afresh, so the decision
// rests on what is there now and not on the recorded health.
SourceSettingsOutcome recoverSourceSettings(SkillManagementState& state, std::uint64_t token, bool reset) {
  SkillStores& s = state.stores;
  if (state.skillStateClosing) return refuse(SourceSettingsReason::shuttingDown);
  if (token != s.sourceRecoveryToken) return refuse(SourceSettingsReason::staleRecoveryToken);
  if (state.skillOperationBusy) return refuse(SourceSettingsReason::busy);
  const bool resetAllowed = s.sourceSettingsHealth == SourceSettingsHealth::corrupt ||
                            s.sourceSettingsHealth == SourceSettingsHealth::missing;
  // Recovery is only for settings that are not loaded. A reread may be tried whatever the recorded
  // health, a reset only when it is corrupt or missing, so a file with an unsupported schema or
  // too many bytes is not up for reset. A floor of UINT64_MAX leaves no higher revision to give
  // out.
  if (token == UINT64_MAX || s.sourcesDirectory < 0 || s.sourceRevisionFloor == UINT64_MAX ||
      s.sourceSettingsLoaded || (reset && !resetAllowed)) {
    return refuse(SourceSettingsReason::recoveryNotAllowed);
  }
  if (state.catalog.requestCountersExhausted != nullptr &&
      state.catalog.requestCountersExhausted(state.catalog.context)) {
    return refuse(SourceSettingsReason::revisionExhausted);
  }
  const SkillSourcesReadResult read = loadSkillSourcesFile(state.io, s.sourcesDirectory);
  SkillSourceSettings base{1, {0, 0, 0, 0}};
  switch (read.outcome) {
    // This holds for a reset as well: if the file has become readable since, its flags are adopted
    // and not cleared.
    case SkillSourcesReadOutcome::loaded: base = read.settings; break;
    case SkillSourcesReadOutcome::unsupportedSchema:
      markSourceSettingsUnavailable(state, SourceSettingsHealth::unsupportedSchema);
      return refuse(SourceSettingsReason::sourceSettingsUnavailable, true);
    case SkillSourcesReadOutcome::tooLarge:
      markSourceSettingsUnavailable(state, SourceSettingsHealth::tooLarge);
      return refuse(SourceSettingsReason::sourceSettingsUnavailable, true);
    case SkillSourcesReadOutcome::absent:
      // An error here means the file could not be examined, not that it is gone, so even a reset
      // stops instead of writing over content nobody has read.
      if (read.error) {
        markSourceSettingsUnavailable(state, SourceSettingsHealth::readFailed);
        return refuse(SourceSettingsReason::readFailed, true);
      }
      [[fallthrough]];
    case SkillSourcesReadOutcome::malformed:
      // Only a reset goes on from here, with the default base of revision 1 and four cleared
      // flags; a reread just records what it found.
      if (!reset) {
        markSourceSettingsUnavailable(state, read.outcome == SkillSourcesReadOutcome::absent
                                                 ? SourceSettingsHealth::missing
                                                 : SourceSettingsHealth::corrupt);
        return refuse(SourceSettingsReason::sourceSettingsUnavailable, true);
      }
      break;
  }
  // The new revision must lie above both the floor and the file's own. With floor 7 and file
  // revision 5 the result is 8; with floor 3 and file revision 9 the floor rises to 9 and the
  // result is 10.
  if (s.sourceRevisionFloor < base.revision) s.sourceRevisionFloor = base.revision;
  if (s.sourceRevisionFloor == UINT64_MAX) return refuse(SourceSettingsReason::revisionExhausted, true);
  // A reset writes over a damaged file: its bytes are kept aside first, and without that copy
  // nothing is written and nothing changes.
  if (reset && read.outcome == SkillSourcesReadOutcome::malformed && !keepDamagedSourcesFile(state)) {
    return refuse(SourceSettingsReason::readFailed);
  }
  base.revision = s.sourceRevisionFloor + 1;
  return applySourceSettings(state, base);
}

HandlerResult reply(SkillManagementState& state, const SourceSettingsOutcome& outcome, char* buffer,
                    std::size_t capacity) {
  // Runs before the reply is written, so the follow-up work is done even if the text then does not
  // fit the buffer and the call fails.
  if (outcome.changed) afterChange(state);
  auto text = writeSourceSettingsReply(buffer, capacity, outcome);
  if (!text) return fail(text.error());
  return *text;
}

}  // namespace

HandlerResult handleSetSourceEnabled(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                     std::size_t capacity) {
  try {
    auto payload = readPayload(call.payload, {"sourceId", "enabled", "expectedRevision"});
    if (!payload) return fail(payload.error());
    // The lookups need no null check because readPayload has proved that each key is present; only
    // the types are still open.
    auto sourceId = payload->find("sourceId")->asString();
    auto enabled = payload->find("enabled")->asBool();
    auto expectedText = payload->find("expectedRevision")->asString();
    if (!sourceId || !enabled || !expectedText || (*sourceId != "zoziri" && *sourceId != "codex")) {
      return fail(Error::InvalidBridgePayload);
    }
    auto expected = parseCanonicalDecimal(*expectedText);
    if (!expected || *expected == 0) return fail(Error::InvalidBridgeId);
    auto* state = static_cast<SkillManagementState*>(context);
    if (state == nullptr) return fail(Error::RuntimeUnavailable);
    runPump(*state);
    const std::uint8_t tool = *sourceId == "zoziri" ? 1 : 2;
    return reply(*state, setSourceEnabled(*state, tool, *enabled, *expected), buffer, capacity);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

HandlerResult handleRecoverSourceSettings(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                          std::size_t capacity) {
  try {
    auto payload = readPayload(call.payload, {"expectedRecoveryToken", "action"});
    if (!payload) return fail(payload.error());
    auto tokenText = payload->find("expectedRecoveryToken")->asString();
    auto action = payload->find("action")->asString();
    if (!tokenText || !action || (*action != "reset" && *action != "reread")) return fail(Error::InvalidBridgePayload);
    auto token = parseCanonicalDecimal(*tokenText);
    if (!token || *token == 0) return fail(Error::InvalidBridgeId);
    auto* state = static_cast<SkillManagementState*>(context);
    if (state == nullptr) return fail(Error::RuntimeUnavailable);
    // The state is read only after the pump has run, since the pump may change what the token and
    // busy checks see.
    runPump(*state);
    return reply(*state, recoverSourceSettings(*state, *token, *action == "reset"), buffer, capacity);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// The entries hold the address of the state, so it must outlive the dispatcher that uses them. The
// handlers cast the context back to SkillManagementState, so no other type may be put there.
std::array<ui::bridge::BridgeHandlerEntry, 2> skillSourceHandlerEntries(SkillManagementState& state) noexcept {
  return {{{kSetSourceEnabledMethod, &state, handleSetSourceEnabled},
           {kRecoverSourceSettingsMethod, &state, handleRecoverSourceSettings}}};
}

}  // namespace app::skills
