// The models selection methods through the real bridge router on the null platform, over a real
// "models.json" opened by the models coordinator: the request as the page posts it, the reply as
// the page receives it.
#include "app/tasks/runtime/models_bridge_methods.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/scripted_random_test.h"
#include "app/models/coordinator_fixture_test.h"
#include "app/models/execution_config.h"
#include "app/models/redact_everywhere.h"
#include "app/models/sorvik_catalog.h"
#include "app/stores/budget.h"
#include "tests/support/temp_dir.h"
#include "app/tasks/runtime/models_router_test.h"

namespace app {
namespace {

using models::kSorvikSourceId;
using testing_support::TempDir;

// Sixteen bytes of prefix and 32 lower-case hex digits, 48 bytes in all, the form the provider
// tests ask of every id the credential store hands out. The fixture keeps its one stored key under
// this id, and document() makes it both the provider and the default's source.
constexpr std::string_view kId = "custom-provider-0123456789abcdef0123456789abcdef";

// One provider, ready, with a tested model "Model-One" (the default) and a tested "Model-Two".
std::string document() {
  // The tail that both model records share. It begins with the quote that closes the id, so the
  // text in front of it must end in an open id string such as "id":"Model-One. The
  // ready_source_generation of 4 equals the provider's source_generation below; after a key
  // replacement the tests find 0 here and a new generation there.
  const std::string model = R"(","display_name":"","metadata":{},"metadata_provenance":0,)"
                            R"("test_status":"connected","ready_source_generation":4})";
  // The tests repeat these counters by hand: selection revision 77, provider revision 5, source
  // generation 4, catalog generation 2. They all differ, so a counter sent in another's place
  // shows up as a mismatch. A number changed here has to change in the payloads too, and the text
  // "pending_credential_deletions":[] is searched for and replaced literally by one test.
  return R"({"schema":2,"sorvik":null,"default_selection":{"source_id":")" + std::string(kId) +
         R"(","model_id":"Model-One"},"selection_revision":77,"pending_credential_deletions":[],)"
         R"("custom_providers":[{"id":")" +
         std::string(kId) +
         R"(","display_name":"A","normalized_base_url":"http://127.0.0.1:4000/v1/messages",)"
         R"("protocol":"anthropic_messages","state":"ready","credential_status":"ready","enabled":true,)"
         R"("provider_revision":5,"source_generation":4,"catalog_generation":2,"models":[{"id":"Model-One)" +
         model + R"(,{"id":"Model-Two)" + model + "]}]}";
}

// Two kinds of bad answer must be kept apart. failed() is a call that ended with a named error and
// has no models reply; refused() is a call that worked and whose reply says "accepted":false with
// a word in "errorCode". ok() wraps a result in the envelope and, given an empty result, measures
// that envelope.
std::string ok(std::string_view result) { return okReply(result); }
std::string failed(std::string_view name) { return failedReply(name); }
std::string refused(std::string_view word) { return refusedReply(word); }
const std::string& kAccepted = kAcceptedReply;

// The texts go in unescaped and unchecked, so a case can send a counter such as "077" or an empty
// one just by passing it. The counters are written as JSON strings; a case that needs a bare
// number writes its payload out itself.
std::string selectPayload(std::string_view source, std::string_view model, std::string_view sourceGeneration,
                          std::string_view selectionRevision, std::string_view catalogGeneration) {
  return R"({"sourceId":")" + std::string(source) + R"(","modelId":")" + std::string(model) +
         R"(","expectedSourceGeneration":")" + std::string(sourceGeneration) + R"(","expectedSelectionRevision":")" +
         std::string(selectionRevision) + R"(","expectedCatalogGeneration":")" + std::string(catalogGeneration) +
         "\"}";
}
// The arguments are not in the order of the members: the revision is the third argument and the
// second member.
std::string sorvikPayload(std::string_view source, std::string_view model, std::string_view revision,
                          std::string_view catalogGeneration) {
  // Four members against the five of selectPayload: no source generation, and the revision under
  // its own name. That is why the selection payload sent to this method fails with
  // InvalidBridgePayload.
  return R"({"sourceId":")" + std::string(source) + R"(","expectedSorvikSelectionRevision":")" +
         std::string(revision) + R"(","modelId":")" + std::string(model) + R"(","expectedCatalogGeneration":")" +
         std::string(catalogGeneration) + "\"}";
}

// Runs the handlers over a real store file in a temporary directory, with the credential store
// replaced by the map in keys_. Tests steer admission through bridge_ and context_, call through
// router_, and then compare the reply, the file on disk, the document in state_ and the published
// slot_.
class ModelsMethods : public ::testing::Test {
 protected:
  // The order matters: the key and "models.json" have to exist before the coordinator opens the
  // directory, and the context must point at the bridge and the state before the first call. A
  // fatal failure on the way skips the test's body, but TearDown still runs.
  void SetUp() override {
    // The only key at the start. Later counts build on it: one key after a refused creation, eight
    // once seven providers were added.
    keys_.keys[std::string(kId)] = "sk-methods-key";
    wb_ = std::make_unique<Workbench>();
    ASSERT_TRUE(models::testing::attachCoordinatorWorkbench(*wb_, slot_, state_));
    state_.serviceOrigin = "https://service.example";
    coordinator_ = models::makeModelsCoordinator(state_);
    tmp_.write("models.json", document());
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
    // These values describe a call that is admitted: composed, a connection open and current, and
    // window 1, from which the router posts unless a test names another. Each admission test
    // spoils one or two of them and puts them back.
    bridge_.composed = true;
    bridge_.connected = true;
    bridge_.connectionCurrent = true;
    bridge_.connectionId = 3;
    bridge_.windowId = 1;
    context_.bridge = &bridge_;
    context_.coordinator = &state_;
    // The entries work over context_ itself, not over a copy of its values. A test can therefore
    // set a thread check, a front or a null coordinator between two calls and see the effect at
    // once.
    router_.start(modelsBridgeEntries(context_));
  }
  // The router stops first so that no handler can run on a store being closed. The close still
  // uses the io the store was opened with, so a test that opened it over a local io object closes
  // and reopens it over posixStoreIo() before that object goes.
  void TearDown() override {
    router_.stop();
    coordinator_.close(state_);
    releaseKnownSecretRecord(*wb_);
  }
  // Reads the file afresh from disk on each call. Equal texts before and after a call show that no
  // different content was committed; a rewrite of the same bytes would not show.
  std::string file() const { return TempDir::read(tmp_.file("models.json")); }

  // Members are destroyed in reverse order, so this order is part of the fixture: the router goes
  // first, then the context and bridge its entries use, then the coordinator and state, then the
  // workbench and keys they were opened with, and the directory last.
  TempDir tmp_;
  ModelKeys keys_;
  std::unique_ptr<Workbench> wb_;
  ExecutionConfigSlot slot_;
  models::ModelsCoordinatorState state_;
  models::ModelsCoordinator coordinator_;
  BridgeMethodContext bridge_;
  ModelsBridgeContext context_;
  ModelsRouter router_;
};

// One payload per fault, all against the same untouched store. A fault found while reading fails
// the call, a fault found by the coordinator is a refusal, and neither may leave a trace in the
// file or the in-use counter. The second half spoils the bridge and the context instead of the
// payload.
TEST_F(ModelsMethods, ArgumentsAndAdmissionFailOrRefuseBeforeAnythingChanges) {
  const std::string before = file();
  // This is 2^64 - 1, the largest value a counter can hold. It is read without error and merely
  // does not match, whereas 18446744073709551616, one more, cannot be read and fails with
  // InvalidBridgeId.
  const std::string max = "18446744073709551615";
  std::string padded = selectPayload(kId, "Model-Two", "4", "77", "2");
  // The spaces go in just before the closing brace, so the payload stays valid JSON and only its
  // length can be at fault. A payload of n bytes gets 4097 - n spaces, which makes 4097 bytes, one
  // over the limit.
  padded.insert(padded.size() - 1, std::string(kModelsMethodPayloadLimit + 1 - padded.size(), ' '));
  std::string exact = padded;
  // size() - 2 is the last padding space, the byte before the brace.
  exact.erase(exact.size() - 2, 1);  // 4096 bytes: read, and stale
  // Replaces four bytes by four, so the length stays at 4096. With revision 77 the call would be
  // accepted and would change the store for the cases after it; with 76 the coordinator's
  // generation_mismatch still shows that the whole payload was read.
  exact.replace(exact.find("\"77\""), 4, "\"76\"");
  // The words follow the order of the checks. A counter of "0" is a canonical decimal, so it is
  // read and refused as a mismatch, while "077" ends the call. A catalog generation of 0 and an
  // unknown provider id are both refused as custom_provider_invalid, not as a mismatch. The member
  // given twice keeps the count at five, so counting the members would not catch it.
  const struct {
    const char* what;
    std::string_view method;
    std::string payload;
    std::string reply;
  } cases[] = {
      {"a stale selection revision", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "76", "2"),
       refused("generation_mismatch")},
      {"4096 bytes are read", kSelectDefaultMethod, exact, refused("generation_mismatch")},
      {"a counter of 0 never matches", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "0", "2"),
       refused("generation_mismatch")},
      {"a catalog generation of 0", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "77", "0"),
       refused("custom_provider_invalid")},
      {"the largest counter", kSelectDefaultMethod, selectPayload(kId, "Model-Two", max, "77", "2"),
       refused("generation_mismatch")},
      {"an id no provider has", kSelectDefaultMethod, selectPayload("custom-provider-x", "Model-Two", "4", "77", "2"),
       refused("custom_provider_invalid")},
      {"a leading zero", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "077", "2"),
       failed("InvalidBridgeId")},
      {"an empty counter", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "", "77", "2"),
       failed("InvalidBridgeId")},
      {"2^64", kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "77", "18446744073709551616"),
       failed("InvalidBridgeId")},
      {"a number", kSelectDefaultMethod,
       R"({"sourceId":"a","modelId":"b","expectedSourceGeneration":4,"expectedSelectionRevision":"77",)"
       R"("expectedCatalogGeneration":"2"})",
       failed("InvalidBridgePayload")},
      {"an unknown member", kSelectDefaultMethod,
       R"({"x":1,)" + selectPayload(kId, "Model-Two", "4", "77", "2").substr(1), failed("InvalidBridgePayload")},
      {"a member given twice instead of another", kSelectDefaultMethod,
       R"({"sourceId":"a","sourceId":"a","expectedSourceGeneration":"4","expectedSelectionRevision":"77",)"
       R"("expectedCatalogGeneration":"2"})",
       failed("InvalidBridgePayload")},
      {"a missing member", kSelectDefaultMethod,
       R"({"sourceId":"a","modelId":"b","expectedSourceGeneration":"4","expectedSelectionRevision":"77"})",
       failed("InvalidBridgePayload")},
      {"not an object", kSelectDefaultMethod, "[]", failed("InvalidBridgePayload")},
      {"4097 bytes", kSelectDefaultMethod, padded, failed("InvalidBridgePayload")},
      {"an empty source id", kSelectDefaultMethod, selectPayload("", "Model-Two", "4", "77", "2"),
       failed("InvalidBridgePayload")},
      {"a model id of 257 bytes", kSelectDefaultMethod, selectPayload(kId, std::string(257, 'm'), "4", "77", "2"),
       failed("InvalidBridgePayload")},
      {"a source id of 145 bytes", kConfigureSorvikSelectionMethod,
       sorvikPayload(std::string(145, 's'), "m", "0", "1"), failed("InvalidBridgePayload")},
      {"the selection payload", kConfigureSorvikSelectionMethod, selectPayload(kId, "Model-Two", "4", "77", "2"),
       failed("InvalidBridgePayload")},
      {"a leading zero", kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "m", "0", "01"),
       failed("InvalidBridgeId")},
      {"no catalog yet", kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "m", "0", "1"),
       refused("generation_mismatch")},
  };
  // The cases do not depend on their order, because none of them is accepted and so the store's
  // counters stay at 4, 77 and 2 throughout.
  for (const auto& c : cases) {
    EXPECT_EQ(router_.call(c.method, c.payload), c.reply) << c.what;
    // Refused calls and failed calls leave by different ways; the counter has to be back at 0
    // after both, or the bridge would slowly fill up.
    EXPECT_EQ(bridge_.inUse, 0u) << c.what;
  }
  EXPECT_EQ(file(), before);
  // The file alone would not show a default that changed in memory without being committed.
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-One");

  // Admission comes before the payload; a missing coordinator only after it was read.
  const std::string good = selectPayload(kId, "Model-Two", "4", "77", "2");
  // The third argument is the window the request comes from: 2, while the connection belongs to
  // window 1. The payload is a good one, so only the window can be the reason.
  EXPECT_EQ(router_.call(kSelectDefaultMethod, good, 2), failed("EventWindowMismatch"));
  // The payload "[]" sent next is faulty as well, so the error's name tells which check came
  // first. With a check that answers true the same payload gets as far as InvalidBridgePayload.
  context_.onBridgeThread = [](const void*) noexcept { return false; };
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("InvalidBridgeThread"));
  EXPECT_EQ(bridge_.inUse, 0u);
  context_.onBridgeThread = [](const void*) noexcept { return true; };
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("InvalidBridgePayload"));
  context_.onBridgeThread = nullptr;
  bridge_.connectionCurrent = false;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("StaleConnection"));
  // connectionCurrent is still false here, so both connection checks would fail, and the answer
  // shows that a missing connection is looked for before a stale one.
  bridge_.connected = false;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("NoConnection"));
  bridge_.connected = bridge_.connectionCurrent = true;
  // At the largest value the counter cannot be raised without wrapping to 0, so the call is turned
  // away before it counts itself. Nothing was raised, so nothing is lowered, and the test sets the
  // counter back by hand.
  bridge_.inUse = UINT64_MAX;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, good), failed("BridgeCallbackCapacity"));
  bridge_.inUse = 0;
  // Without a coordinator the next calls show where the selection methods look for it: after the
  // shape and the lengths, before the counters. "[]" still fails as a payload, but "077", which
  // would be InvalidBridgeId with a coordinator, now answers DispatcherUnavailable.
  context_.coordinator = nullptr;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, "[]"), failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "077", "2")),
            failed("DispatcherUnavailable"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "m", "0", "1")),
            failed("DispatcherUnavailable"));
  // The lengths are checked before the coordinator is looked for.
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload("", "Model-Two", "4", "77", "2")),
            failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", std::string(257, 'm'), "0", "1")),
            failed("InvalidBridgePayload"));
  context_.coordinator = &state_;
  // The coordinator is back and the payload is one that would be accepted, so the unchanged file
  // checked below shows that a stopping dispatcher lets nothing through.
  bridge_.stopping = true;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, good), failed("BridgeStopping"));
  EXPECT_EQ(bridge_.inUse, 0u);
  EXPECT_EQ(file(), before);
}

// Admission in its order: with two faults present, the earlier check names the call's error,
// and the in-use counter is back where it was after each.
TEST_F(ModelsMethods, AdmissionNamesTheFirstFaultInItsOrder) {
  const std::string before = file();
  // Every row sends this payload of 4097 bytes, so InvalidBridgePayload waits behind whatever
  // faults the row sets. Even the rows with a single admission fault therefore have two faults to
  // choose from.
  std::string oversized = selectPayload(kId, "Model-Two", "4", "77", "2");
  oversized.insert(oversized.size() - 1, std::string(kModelsMethodPayloadLimit + 1 - oversized.size(), ' '));
  // The defaults are those of an admitted call, so a row names just what it spoils.
  struct Faults {
    bool stopping = false;
    bool full = false;
    bool unconnected = false;
    bool stale = false;
    std::uint64_t window = 1;
    bool offThread = false;
  };
  // Each row pairs a check with the next one, and the pairs chain into the whole order: stopping,
  // counter, connection, current connection, window, thread, payload. A new admission check needs
  // a row with each of its two neighbours.
  const struct {
    const char* what;
    Faults faults;
    std::string reply;
  } kCases[] = {
      {"stopping before a full counter", {.stopping = true, .full = true}, failed("BridgeStopping")},
      {"a full counter before no connection", {.full = true, .unconnected = true}, failed("BridgeCallbackCapacity")},
      {"no connection before a stale one", {.unconnected = true, .stale = true}, failed("NoConnection")},
      {"a stale connection before another window", {.stale = true, .window = 2}, failed("StaleConnection")},
      {"another window before another thread", {.window = 2, .offThread = true}, failed("EventWindowMismatch")},
      {"no window at all", {.window = 0}, failed("EventWindowMismatch")},
      {"another thread before an oversized argument", {.offThread = true}, failed("InvalidBridgeThread")},
  };
  for (const auto& c : kCases) {
    bridge_.stopping = c.faults.stopping;
    bridge_.connected = !c.faults.unconnected;
    bridge_.connectionCurrent = !c.faults.stale;
    // The count starts at 7 and not at 0 so that a handler which reset the counter, rather than
    // lowering it by the one it added, would be noticed. With the full counter the value must stay
    // as it is.
    bridge_.inUse = c.faults.full ? UINT64_MAX : 7;
    // In the row without a window the connection and the request both have window 0. They are
    // equal, and the call still fails with EventWindowMismatch, so 0 counts as no window and
    // matches nothing.
    bridge_.windowId = c.faults.window == 0 ? 0 : 1;
    // The unary plus turns the lambda into a plain function pointer. Without it the conditional
    // would have a closure on one side and nullptr on the other, which have no common type.
    context_.onBridgeThread = c.faults.offThread ? +[](const void*) noexcept { return false; } : nullptr;
    EXPECT_EQ(router_.call(kSelectDefaultMethod, oversized, c.faults.window), c.reply) << c.what;
    EXPECT_EQ(bridge_.inUse, c.faults.full ? UINT64_MAX : 7u) << c.what;
  }
  // With the admission faults cleared, the payload that every row carried now decides the call.
  // This confirms that its fault was really present behind the others.
  bridge_.stopping = false;
  bridge_.connected = bridge_.connectionCurrent = true;
  bridge_.inUse = 0;
  bridge_.windowId = 1;
  context_.onBridgeThread = nullptr;
  EXPECT_EQ(router_.call(kSelectDefaultMethod, oversized), failed("InvalidBridgePayload"));
  EXPECT_EQ(bridge_.inUse, 0u);
  EXPECT_EQ(file(), before);
}

// The page's envelope already refuses text after the payload; the method itself reads nothing
// but white space after its object either.
TEST_F(ModelsMethods, TheArgumentEndsWithItsObject) {
  const std::string before = file();
  // The revision 76 is stale, so the one row whose payload is read to its end is refused by the
  // coordinator and the file can still be compared at the end.
  const std::string stale = selectPayload(kId, "Model-Two", "4", "76", "2");
  // The one reply text expected here, the refusal with generation_mismatch, is 69 bytes long, so
  // the buffer cannot be the reason for an error.
  char buffer[128];
  // An error of 0 means that a reply was written into the buffer. In the last row the final brace
  // of the object is cut off and put back in front of a comma, so a complete object is followed by
  // what looks like one more member.
  const struct {
    const char* what;
    std::string payload;
    std::uint16_t error;
  } kCases[] = {
      {"white space after the object", stale + " \n\t\r", 0},
      {"a letter after the object", stale + "x", errorNumber(Error::InvalidBridgePayload)},
      {"a second object", stale + "{}", errorNumber(Error::InvalidBridgePayload)},
      {"a comma and a member", stale.substr(0, stale.size() - 1) + R"(},"x":"1"})",
       errorNumber(Error::InvalidBridgePayload)},
  };
  for (const auto& c : kCases) {
    // Calls the handler directly because the router's envelope would turn away the text after the
    // object before the handler saw it. The 1 is the request's window, that of the connection.
    const BridgeMethodReply r =
        selectDefaultMethod(context_, BridgeMethodRequest{c.payload, 1}, buffer, sizeof buffer);
    EXPECT_EQ(r.error, c.error) << c.what;
    if (c.error == 0) {
      // The reply is taken with r.length, since the buffer is larger than the text in it.
      EXPECT_EQ(std::string_view(buffer, r.length),
                R"({"accepted":false,"errorCode":"generation_mismatch","attemptId":null})")
          << c.what;
    }
    EXPECT_EQ(bridge_.inUse, 0u) << c.what;
  }
  EXPECT_EQ(file(), before);
}

// A result buffer too small for the reply fails the call with NoSpaceLeft once the operation has
// run: the change it made stays, and the in-use counter is lowered all the same.
TEST_F(ModelsMethods, AFullResultBufferFailsTheCallAfterTheChangeWasMade) {
  // The payload carries the store's current counters, so the operation itself succeeds and the
  // error can only come from writing the reply.
  const std::string payload = selectPayload(kId, "Model-Two", "4", "77", "2");
  char buffer[models::kModelsReplyMaxBytes];
  constexpr std::string_view kAcceptedText = R"({"accepted":true,"errorCode":"none","attemptId":null})";
  // The accepted reply is 53 bytes long and the call is told that it has 52. The array itself is
  // larger; only the capacity passed in is short.
  const BridgeMethodReply r =
      selectDefaultMethod(context_, BridgeMethodRequest{payload, 1}, buffer, kAcceptedText.size() - 1);
  EXPECT_EQ(r.error, errorNumber(Error::NoSpaceLeft));
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(bridge_.inUse, 0u);
  // The error does not mean that nothing happened: the new default is in memory and on disk. A
  // caller that repeats the same request gets generation_mismatch, because the first call already
  // replaced revision 77.
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-Two");
  EXPECT_NE(file().find(R"("model_id":"Model-Two"})"), std::string::npos);
  EXPECT_EQ(router_.call(kSelectDefaultMethod, payload), refused("generation_mismatch"));
}

// Selecting the model that is already the default is accepted without a write, yet the scheduled
// tasks are still re-checked. A real change draws a new selection revision, commits it and
// publishes the execution configuration, after which the page has to use the new revision.
TEST_F(ModelsMethods, SelectDefaultCommitsAChangeAndRepublishesEvenWithoutOne) {
  const std::string before = file();
  // The store's hooks share one context: the re-check is counted on the side for these two calls.
  const models::ModelsStoreHooks hooks = state_.store.hooks;
  int republished = 0;
  state_.store.hooks.context = &republished;
  // Cleared because the shared context is now an int: the publishing hook would be handed the
  // counter in place of the object it expects.
  state_.store.hooks.publishExecutionConfig = nullptr;
  state_.store.hooks.persistScheduledTasksWithMasking = [](void* c) noexcept { ++*static_cast<int*>(c); };
  // Model-One is already the default and the counters match. The revision stays 77, which is why
  // the next calls can still be judged against it.
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", "77", "2")), kAccepted);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(republished, 1);  // the scheduled tasks are re-checked though nothing was written
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", "76", "2")),
            refused("generation_mismatch"));
  // A stale request is refused before the re-check, so the count stays at 1.
  EXPECT_EQ(republished, 1);
  state_.store.hooks = hooks;

  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-Two", "4", "77", "2")), kAccepted);
  // The test asks only that the revision is no longer 77 and takes the new value from the
  // document. The published slot must carry the same number as the store.
  const std::uint64_t revision = state_.store.document.selectionRevision;
  EXPECT_NE(revision, 77u);
  EXPECT_NE(file().find(R"("model_id":"Model-Two"})"), std::string::npos);
  EXPECT_EQ(slot_.modelId, "Model-Two");
  EXPECT_EQ(slot_.revision, revision);
  // The page's old view of the selection is now stale.
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", "77", "2")),
            refused("generation_mismatch"));
  // The same change back to Model-One as the refused call above, this time with the revision read
  // from the store; the stale counter was the only thing wrong with it.
  EXPECT_EQ(router_.call(kSelectDefaultMethod, selectPayload(kId, "Model-One", "4", std::to_string(revision), "2")),
            kAccepted);
  EXPECT_EQ(slot_.modelId, "Model-One");
}

// The sorvik source has two steps of its own. A delivered catalog makes its models known,
// configureSorvikSelection picks one of them, and only selectDefault makes that pick the default
// that gets published.
TEST_F(ModelsMethods, TheSorvikSelectionIsConfiguredAndBecomesTheDefault) {
  // The delivery below repeats the attempt id, the number and the principal of this fetch. It has
  // to return 0, since without a catalog each selection would be refused as a generation mismatch.
  models::CatalogFetchStart f = models::beginCatalogFetch(state_, "alice", 5);
  models::ModelCatalogResult catalog;
  catalog.present = true;
  catalog.principal = "alice";
  catalog.credential = "service-access-credential";
  catalog.models.push_back({"s-one", "Name s-one", {}, models::ProviderProtocol::anthropic_messages});
  catalog.models.push_back({"s-two", "Name s-two", {}, models::ProviderProtocol::anthropic_messages});
  ASSERT_EQ(models::deliverModelCatalog(state_, f.attemptId, 5, catalog), 0);
  // A reference into the store's document, so the checks after the commits read the new values
  // through it. The generation and the revisions are copied below because the test needs the old
  // values for comparison.
  const models::SorvikSource& source = state_.store.document.sorvik;
  const std::string generation = std::to_string(state_.catalog.catalogGeneration);
  const std::string revision = std::to_string(source.selectionRevision);
  const std::uint64_t sourceGeneration = source.sourceGeneration;

  // This call and the next send the current counters, so only the source id and then the model id
  // can be at fault, and both get the word no_models.
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("custom", "s-two", revision, generation)),
            refused("no_models"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "s-three", revision, generation)),
            refused("no_models"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "s-two", "1", generation)),
            refused("generation_mismatch"));
  EXPECT_EQ(router_.call(kConfigureSorvikSelectionMethod, sorvikPayload("sorvik", "s-two", revision, generation)),
            kAccepted);
  // Picking another model of the same source draws a new selection revision and leaves the source
  // generation alone, so what depended on the source itself stays valid.
  EXPECT_EQ(source.modelId, "s-two");
  EXPECT_EQ(source.sourceGeneration, sourceGeneration);  // the same principal and protocol
  EXPECT_NE(std::to_string(source.selectionRevision), revision);
  EXPECT_NE(file().find("s-two"), std::string::npos);

  // Two selection revisions are in play. source.selectionRevision guards which sorvik model is
  // picked and was used above; this method wants the document's selectionRevision, which guards
  // the default, together with the source's own generation.
  EXPECT_EQ(router_.call(kSelectDefaultMethod,
                         selectPayload(kSorvikSourceId, "s-two", std::to_string(source.sourceGeneration),
                                       std::to_string(state_.store.document.selectionRevision), generation)),
            kAccepted);
  EXPECT_EQ(state_.store.document.defaultSourceId, "sorvik");
  ASSERT_TRUE(slot_.installed);
  // The base URL is the service origin set by the fixture with the path of the Messages protocol
  // behind it. The credential is the one delivered with the catalog; keys_ holds nothing for this
  // source.
  EXPECT_EQ(slot_.baseUrl, "https://service.example/v1/messages");
  EXPECT_EQ(slot_.credential, "service-access-credential");
}


// Adds quotes and escapes nothing, so it suits texts without quotes, backslashes or control
// characters.
std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string createPayload(std::string_view name, std::string_view url, std::string_view protocol,
                          std::string_view key) {
  return "{\"displayName\":" + q(name) + ",\"normalizedBaseUrl\":" + q(url) + ",\"protocol\":" + q(protocol) +
         ",\"apiKey\":" + q(key) + "}";
}
// The model is inserted as raw JSON while the other arguments are quoted, so a case can send any
// definition, including one of the wrong shape.
std::string addPayload(std::string_view provider, std::string_view model, std::string_view revision,
                       std::string_view catalog) {
  return "{\"providerId\":" + q(provider) + ",\"model\":" + std::string(model) +
         ",\"expectedProviderRevision\":" + q(revision) + ",\"expectedCatalogGeneration\":" + q(catalog) + "}";
}
// The provider's id goes under "sourceId": the model methods address a model by source and model,
// whatever kind of source it is.
std::string refPayload(std::string_view provider, std::string_view model) {
  return "{\"sourceId\":" + q(provider) + ",\"modelId\":" + q(model) + "}";
}
// The test method calls its reference "model", where replace and remove call theirs "selection".
// It is also the one model method that expects a source generation, so it takes three counters.
std::string testPayload(std::string_view provider, std::string_view model, std::string_view revision,
                        std::string_view source, std::string_view catalog) {
  return "{\"model\":" + refPayload(provider, model) + ",\"expectedProviderRevision\":" + q(revision) +
         ",\"expectedSourceGeneration\":" + q(source) + ",\"expectedCatalogGeneration\":" + q(catalog) + "}";
}

// Adds lookups for the provider tests to the same store and router. Providers are found by id
// after each change instead of being kept, since a commit replaces the records.
class ModelsProviderMethods : public ModelsMethods {
 protected:
  // Returns a pointer into the store's document, or null for an unknown id. It is good until the
  // next commit; after every accepted call the tests look the provider up again.
  const models::CustomProviderRecord* provider(std::string_view id) const {
    return models::findCustomProvider(state_.store.document, id);
  }
  // The provider created last (the newest id the credential store handed out).
  std::string newestId() const {
    // Room for 32 digits and the closing zero. nextId is the number of the next id, so the last
    // one drawn is nextId - 1. That holds for a creation refused after its draw too, which lets
    // tests ask whether the key written for it is gone.
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", keys_.nextId - 1);
    return "custom-provider-" + std::string(hex);
  }
};

// One table for the twelve provider, model, reset and refresh methods, none of whose cases may
// change the store. No models front is installed, so the calls that need one are refused with the
// word for what they cannot do.
TEST_F(ModelsProviderMethods, EveryMethodRepliesCompactlyAndRefusesMalformedArgumentsFirst) {
  const std::string before = file();
  std::string oversized = createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "k");
  // Pads a creation that would otherwise be taken to 4097 bytes, so the length alone refuses it.
  oversized.insert(oversized.size() - 1, std::string(kModelsMethodPayloadLimit + 1 - oversized.size(), ' '));
  const std::string ref = refPayload(kId, "Model-One");
  // The provider stands at revision 5, source generation 4 and catalog generation 2, so a 6 or a 4
  // as revision and a 3 or a 1 as catalog generation are stale. The two address updates on a
  // custom provider show an order: with revision 5 the kind of provider is the fault, with
  // revision 4 the mismatch is found first.
  const struct {
    const char* what;
    std::string_view method;
    // A limit can fail in three ways: "01" is not canonical and gives InvalidBridgeId, "0" is
    // canonical but out of range and gives InvalidBridgePayload, and a bare 200000 has the wrong
    // JSON type and gives InvalidBridgePayload too.
    std::string payload;
    // InvalidBaseUrl is kept for a custom provider's address that lacks its protocol's request
    // path or has a % in its authority. A built-in provider's bad base URL is
    // InvalidBridgePayload. A reset with "0x1" answers persistence_unavailable, because the
    // missing front is noticed before the digits are read.
    std::string reply;
  } cases[] = {
      // Stale counters: the coordinator's word.
      {"update, stale", "orvane.models.customProviders.update",
       R"({"providerId":")" + std::string(kId) +
           R"(","expectedProviderRevision":"6","displayName":"B","normalizedBaseUrl":"http://127.0.0.1:4000/v1/messages","protocol":"anthropic_messages"})",
       refused("generation_mismatch")},
      {"remove, stale", "orvane.models.customProviders.remove",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"6"})", refused("generation_mismatch")},
      {"replaceCredential, stale", "orvane.models.customProviders.replaceCredential",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"6","apiKey":"k"})",
       refused("generation_mismatch")},
      {"add, stale", "orvane.models.customModels.add", addPayload(kId, R"({"id":"m"})", "5", "3"),
       refused("generation_mismatch")},
      {"replace, stale", "orvane.models.customModels.replace",
       R"({"selection":)" + ref + R"(,"replacement":{"id":"x"},"expectedProviderRevision":"4","expectedCatalogGeneration":"2"})",
       refused("generation_mismatch")},
      {"remove model, stale", "orvane.models.customModels.remove",
       R"({"selection":)" + ref + R"(,"expectedProviderRevision":"5","expectedCatalogGeneration":"1"})",
       refused("generation_mismatch")},
      {"updateBaseUrl on a custom provider", "orvane.models.builtinProviders.updateBaseUrl",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"5","baseUrl":"https://b.example"})",
       refused("custom_provider_invalid")},
      {"updateBaseUrl, stale before the built-in check", "orvane.models.builtinProviders.updateBaseUrl",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"4","baseUrl":"https://b.example"})",
       refused("generation_mismatch")},
      {"update, unknown provider", "orvane.models.customProviders.update",
       R"({"providerId":"custom-provider-x","expectedProviderRevision":"5","displayName":"B","normalizedBaseUrl":"https://b.example/v1/messages","protocol":"anthropic_messages"})",
       refused("custom_provider_not_found")},
      // An update's fields are read before the coordinator sees them.
      {"update, an empty display name", "orvane.models.customProviders.update",
       R"({"providerId":")" + std::string(kId) +
           R"(","expectedProviderRevision":"5","displayName":"","normalizedBaseUrl":"http://127.0.0.1:4000/v1/messages","protocol":"anthropic_messages"})",
       failed("InvalidBridgePayload")},
      {"update, a display name of 257 bytes", "orvane.models.customProviders.update",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"5","displayName":")" +
           std::string(257, 'n') +
           R"(","normalizedBaseUrl":"http://127.0.0.1:4000/v1/messages","protocol":"anthropic_messages"})",
       failed("InvalidBridgePayload")},
      {"update, a capital letter in the protocol", "orvane.models.customProviders.update",
       R"({"providerId":")" + std::string(kId) +
           R"(","expectedProviderRevision":"5","displayName":"B","normalizedBaseUrl":"http://127.0.0.1:4000/v1/messages","protocol":"Anthropic_messages"})",
       failed("InvalidBridgePayload")},
      {"update, a revision with a leading zero", "orvane.models.customProviders.update",
       R"({"providerId":")" + std::string(kId) +
           R"(","expectedProviderRevision":"05","displayName":"B","normalizedBaseUrl":"http://127.0.0.1:4000/v1/messages","protocol":"anthropic_messages"})",
       failed("InvalidBridgeId")},
      {"a test without the models front", "orvane.models.customModels.test", testPayload(kId, "Model-One", "5", "4", "2"),
       refused("custom_model_test_unavailable")},
      {"refresh without the models front", "orvane.models.refreshCatalog", "{}", refused("catalog_unavailable")},
      {"reset without the models front", "orvane.models.resetStore", R"({"expectedRevision":"1"})",
       refused("custom_provider_persistence_unavailable")},
      // Counters and limits that are not canonical decimals.
      {"007", "orvane.models.customProviders.remove",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"007"})", failed("InvalidBridgeId")},
      {"empty", "orvane.models.customModels.add", addPayload(kId, R"({"id":"m"})", "", "2"), failed("InvalidBridgeId")},
      {"2^64", "orvane.models.customModels.test", testPayload(kId, "Model-One", "5", "18446744073709551616", "2"),
       failed("InvalidBridgeId")},
      {"a limit of 01", "orvane.models.customModels.add",
       addPayload(kId, R"({"id":"m","metadata":{"maxInputTokens":"01"}})", "5", "2"), failed("InvalidBridgeId")},
      {"reset of 0x1", "orvane.models.resetStore", R"({"expectedRevision":"0x1"})", refused("custom_provider_persistence_unavailable")},
      // Shapes.
      {"a number", "orvane.models.customProviders.remove",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":7})", failed("InvalidBridgePayload")},
      {"white space after the object is read", "orvane.models.customProviders.remove",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"6"} )" + "\n\t",
       refused("generation_mismatch")},
      {"an unknown member", "orvane.models.customProviders.remove",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"5","x":1})",
       failed("InvalidBridgePayload")},
      {"4097 bytes", "orvane.models.customProviders.create", oversized, failed("InvalidBridgePayload")},
      {"thinking null", "orvane.models.customModels.add",
       addPayload(kId, R"({"id":"m","metadata":{"capabilities":{"thinking":null}}})", "5", "2"),
       failed("InvalidBridgePayload")},
      {"an unknown capability", "orvane.models.customModels.add",
       addPayload(kId, R"({"id":"m","metadata":{"capabilities":{"embeddings":true}}})", "5", "2"),
       failed("InvalidBridgePayload")},
      {"a limit of 0", "orvane.models.customModels.add",
       addPayload(kId, R"({"id":"m","metadata":{"maxInputTokens":"0"}})", "5", "2"), failed("InvalidBridgePayload")},
      {"a limit as a number", "orvane.models.customModels.add",
       addPayload(kId, R"({"id":"m","metadata":{"maxInputTokens":200000}})", "5", "2"), failed("InvalidBridgePayload")},
      {"a model id of 257 bytes", "orvane.models.customModels.add",
       addPayload(kId, R"({"id":")" + std::string(257, 'm') + R"("})", "5", "2"), failed("InvalidBridgePayload")},
      {"an empty model id", "orvane.models.customModels.add", addPayload(kId, R"({"id":""})", "5", "2"),
       failed("InvalidBridgePayload")},
      {"a reference with a third member", "orvane.models.customModels.test",
       R"({"model":{"sourceId":"a","modelId":"b","x":"c"},"expectedProviderRevision":"5","expectedSourceGeneration":"4","expectedCatalogGeneration":"2"})",
       failed("InvalidBridgePayload")},
      {"a reference whose source id is a number", "orvane.models.customModels.test",
       R"({"model":{"sourceId":1,"modelId":"b"},"expectedProviderRevision":"5","expectedSourceGeneration":"4","expectedCatalogGeneration":"2"})",
       failed("InvalidBridgePayload")},
      {"a reference whose model id is null", "orvane.models.customModels.remove",
       R"({"selection":{"sourceId":"a","modelId":null},"expectedProviderRevision":"5","expectedCatalogGeneration":"2"})",
       failed("InvalidBridgePayload")},
      {"DeepSeek", "orvane.models.builtinProviders.create",
       R"({"providerId":"DeepSeek","baseUrl":"https://a.example","apiKey":"k"})", failed("InvalidBridgePayload")},
      {"plain http off this machine", "orvane.models.builtinProviders.create",
       R"({"providerId":"glm","baseUrl":"http://a.example","apiKey":"k"})", failed("InvalidBridgePayload")},
      {"a base URL with a query", "orvane.models.builtinProviders.create",
       R"({"providerId":"glm","baseUrl":"https://a.example/?q","apiKey":"k"})", failed("InvalidBridgePayload")},
      {"a capital letter in the protocol", "orvane.models.customProviders.create",
       createPayload("A", "https://a.example/v1/messages", "Anthropic_messages", "k"), failed("InvalidBridgePayload")},
      {"a path not of the protocol", "orvane.models.customProviders.create",
       createPayload("A", "https://a.example/v1/chat", "openai_chat_completions", "k"), failed("InvalidBaseUrl")},
      {"a gemini path", "orvane.models.customProviders.create",
       createPayload("A", "https://a.example/v1", "gemini_native", "k"), failed("InvalidBaseUrl")},
      {"a % in the authority", "orvane.models.customProviders.create",
       createPayload("A", "https://a%41.example/v1/messages", "anthropic_messages", "k"), failed("InvalidBaseUrl")},
      // A base URL without the protocol's path is refused by its own name: the page then says
      // which form the address takes.
      {"a base URL without a path", "orvane.models.customProviders.create",
       createPayload("A", "http://127.0.0.1:4000", "anthropic_messages", "k"), failed("InvalidBaseUrl")},
      {"a base URL ending in the version", "orvane.models.customProviders.create",
       createPayload("A", "http://127.0.0.1:4000/v1", "anthropic_messages", "k"), failed("InvalidBaseUrl")},
      {"an empty key", "orvane.models.customProviders.create",
       createPayload("A", "https://a.example/v1/messages", "anthropic_messages", ""), failed("InvalidBridgePayload")},
      {"an empty display name", "orvane.models.customProviders.create",
       createPayload("", "https://a.example/v1/messages", "anthropic_messages", "k"), failed("InvalidBridgePayload")},
      {"refresh with a member", "orvane.models.refreshCatalog", R"({"x":1})", failed("InvalidBridgePayload")},
      {"a key that takes the payload past 4096 bytes", "orvane.models.customProviders.replaceCredential",
       R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"5","apiKey":")" +
           std::string(4000, 'k') + R"("})",
       failed("InvalidBridgePayload")},
  };
  for (const auto& c : cases) {
    const std::string got = router_.call(c.method, c.payload);
    EXPECT_EQ(got, c.reply) << c.what;
    EXPECT_EQ(bridge_.inUse, 0u) << c.what;
    // A refusal is also an "ok" call, so this covers every case that got a models reply.
    // Subtracting the length of the envelope around an empty result leaves the length of the reply
    // text, which must fit the buffer size the handlers are given.
    if (got.starts_with("{\"ok\":true")) {
      EXPECT_LE(got.size() - ok("").size(), models::kModelsReplyMaxBytes) << c.what;
    }
  }
  EXPECT_EQ(file(), before);
  // Nothing reached the credential store either, although several payloads carried a key.
  EXPECT_EQ(keys_.writes, 0);

  // Without a coordinator the provider methods fail once their payload was read.
  context_.coordinator = nullptr;
  // The provider and model methods answer RuntimeUnavailable here, where the selection methods
  // answer DispatcherUnavailable for the same missing coordinator.
  EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "k")),
            failed("RuntimeUnavailable"));
  EXPECT_EQ(router_.call("orvane.models.customModels.add", addPayload(kId, R"({"id":"m"})", "5", "2")),
            failed("RuntimeUnavailable"));
  context_.coordinator = &state_;
  bridge_.connected = false;
  // "{}" is the right payload for the catalog refresh alone. That all fourteen entries answer
  // NoConnection shows that they share one admission and that it comes before the payload.
  for (const auto& e : modelsBridgeEntries(context_)) EXPECT_EQ(router_.call(e.name, "{}"), failed("NoConnection"));
  EXPECT_EQ(bridge_.inUse, 0u);
}

// The road the front end's run command takes: a provider with its key, a model on it.
TEST_F(ModelsProviderMethods, ACustomProviderIsCreatedWithItsKeyAndTakesAModel) {
  // The scheduled tasks are brought in line with the store after an accepted creation only.
  int rechecks = 0;
  // Counts through its own context, separate from the store's hooks. It points at a local
  // variable, so it is cleared again before the test goes on to add a model.
  state_.scheduledRecheck = {&rechecks, [](void* c) noexcept { ++*static_cast<int*>(c); }};
  // The execution configuration is not republished: the new provider has no tested model yet.
  static int publishes;
  // The counter is static because the hook below has no captures and the context it receives
  // belongs to the workbench. It is set to 0 here so that repeated runs in one process start
  // alike.
  publishes = 0;
  const auto publish = state_.store.hooks.publishExecutionConfig;
  state_.store.hooks.publishExecutionConfig = [](void*) noexcept { ++publishes; };
  // Long, but short enough to leave room for the other members within the 4096 bytes of the
  // payload.
  const std::string key(3000, 'k');
  EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("Local", "HTTP://127.0.0.1:4001/v1/messages", "anthropic_messages", key)),
            kAccepted);
  EXPECT_EQ(rechecks, 1);
  const std::string id = newestId();
  // 16 bytes of prefix and 32 digits.
  ASSERT_EQ(id.size(), 48u);
  EXPECT_EQ(keys_.keys[id], key);  // stored whole
  const std::string text = file();
  // The file holds the provider but not its key; the first 64 bytes are enough to find it if it
  // had been written there.
  EXPECT_EQ(text.find(key.substr(0, 64)), std::string::npos);
  EXPECT_NE(text.find(R"("normalized_base_url":"http://127.0.0.1:4001/v1/messages")"), std::string::npos);
  // A creation lists its id as a pending deletion before it writes the key and takes it off in the
  // commit that adds the record. An empty list here means that the final commit went through.
  EXPECT_NE(text.find(R"("pending_credential_deletions":[])"), std::string::npos);
  const models::CustomProviderRecord* p = provider(id);
  ASSERT_NE(p, nullptr);
  // The key is stored, hence the credential status ready, but the provider itself stays in
  // configuring as it has no tested model.
  EXPECT_EQ(p->state, models::ProviderState::configuring);
  EXPECT_EQ(p->credentialStatus, models::CredentialStatus::ready);
  EXPECT_TRUE(p->enabled);
  EXPECT_EQ(p->displayName, "Local");
  EXPECT_EQ(p->protocol, models::ProviderProtocol::anthropic_messages);
  EXPECT_FALSE(p->builtinProviderId.has_value());
  EXPECT_TRUE(p->models.empty());
  // The counters are random, so the test can only ask for non-zero values and for neighbours that
  // differ. The provider revision and the catalog generation are not compared, because nothing
  // redraws one for repeating the other.
  EXPECT_NE(p->providerRevision, 0u);
  EXPECT_NE(p->sourceGeneration, 0u);
  EXPECT_NE(p->sourceGeneration, p->providerRevision);
  EXPECT_NE(p->catalogGeneration, 0u);
  EXPECT_NE(p->catalogGeneration, p->sourceGeneration);

  // Two providers of one protocol and endpoint cannot coexist; the key written for it is gone.
  EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("Twin", "http://127.0.0.1:4001/v1/messages", "anthropic_messages", "k2")),
            refused("custom_provider_invalid"));
  // The id drawn last belongs to the refused twin. The clash is found after its key was written,
  // so the key has to be deleted again.
  EXPECT_EQ(keys_.keys.count(newestId()), 0u);
  EXPECT_EQ(state_.store.document.providers.size(), 2u);
  // Still 1: a refused creation changes nothing the scheduled tasks could depend on.
  EXPECT_EQ(rechecks, 1);
  state_.scheduledRecheck = {};
  EXPECT_EQ(publishes, 0);
  state_.store.hooks.publishExecutionConfig = publish;

  p = provider(id);  // every commit replaces the store's records
  // The definition mixes what is given and what is left out: an output limit as decimal text, one
  // capability set to true, and an empty "thinking" object, which is allowed and leaves its
  // capabilities unknown.
  EXPECT_EQ(router_.call("orvane.models.customModels.add",
                         addPayload(id, R"({"id":"claude-test","displayName":"Test","metadata":{"maxOutputTokens":"64","capabilities":{"textInput":true,"thinking":{}}}})",
                                    std::to_string(p->providerRevision), std::to_string(p->catalogGeneration))),
            kAccepted);
  p = provider(id);
  ASSERT_EQ(p->models.size(), 1u);
  // A new model starts untested and its metadata is marked as declared by the user. "64" became
  // the number 64, the limit that was not sent stays empty rather than 0, and an unmentioned
  // capability is unknown rather than no.
  const models::CustomModelRecord& m = p->models[0];
  EXPECT_EQ(m.testStatus, models::ModelTestStatus::untested);
  EXPECT_EQ(m.provenance, models::MetadataProvenance::user_declared);
  EXPECT_EQ(m.metadata.maxOutputTokens, 64u);
  EXPECT_FALSE(m.metadata.maxInputTokens.has_value());
  EXPECT_EQ(m.metadata.get(models::Capability::text_input), models::TriState::yes);
  EXPECT_EQ(m.metadata.get(models::Capability::thinking_supported), models::TriState::unknown);
  EXPECT_NE(file().find(R"("id":"claude-test","display_name":"Test")"), std::string::npos);
}

// Covers two refusals at different points: the credential store refuses the write, or the provider
// limit is met after the key was written. In both the number of keys must again equal the number
// of providers, with no id left listed for deletion.
TEST_F(ModelsProviderMethods, CreationLeavesNoKeyBehindWhenItIsRefused) {
  // A refused credential write: neither a record nor a key, nothing left pending.
  keys_.refuseWrites = true;
  EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "k")),
            refused("credential_store_write_failed"));
  keys_.refuseWrites = false;
  EXPECT_EQ(state_.store.document.providers.size(), 1u);
  // The fixture's own key is the one that remains.
  EXPECT_EQ(keys_.keys.size(), 1u);
  EXPECT_NE(file().find(R"("pending_credential_deletions":[])"), std::string::npos);

  // Up to eight providers; the ninth is refused and its key removed again.
  for (int i = 2; i <= 8; ++i) {
    // Each provider gets its own host, because two with the same protocol and endpoint would be
    // refused for that reason. The fixture has one provider and the loop adds seven, for i from 2
    // to 8, which makes the eight allowed.
    EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                           createPayload("P", "https://p" + std::to_string(i) + ".example/v1/messages",
                                         "anthropic_messages", "k")),
              kAccepted)
        << i;
  }
  EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("P", "https://p9.example/v1/messages", "anthropic_messages", "k")),
            refused("local_resource_exhausted"));
  // Eight keys for eight providers; the ninth creation's key was taken back, as the next line
  // checks by its id.
  EXPECT_EQ(keys_.keys.size(), 8u);
  EXPECT_EQ(keys_.keys.count(newestId()), 0u);
}

// An id the credential store hands out must be "custom-provider-" and 32 lower-case hex digits:
// any other id, or a failed draw, refuses the creation before anything is listed or written.
TEST_F(ModelsProviderMethods, ACreationWithAnIdNotOfTheProviderFormWritesNothing) {
  struct Draw {
    const char* what;
    std::expected<std::string, Error> id;
  };
  // The string rows differ from a good id in one respect each: the case of a digit, one digit too
  // few, one too many, or the character before the digits. The last row is a draw that fails
  // outright, and it is refused with the same word.
  static Draw draws[] = {
      {"upper-case hex digits", "custom-provider-0000000000000000000000000000000A"},
      {"31 digits", "custom-provider-0000000000000000000000000000000"},
      {"33 digits", "custom-provider-000000000000000000000000000000000"},
      {"another prefix", "custom-provider_00000000000000000000000000000000"},
      {"a failed draw", std::unexpected(Error::Unexpected)},
  };
  const std::string before = file();
  for (Draw& d : draws) {
    SCOPED_TRACE(d.what);
    // The callbacks are handed over when the store is opened, so each row closes it and opens it
    // again with its own.
    coordinator_.close(state_);
    models::ProviderCredentialCallbacks callbacks = keys_.callbacks();
    // The callbacks share this one context. Once it points at the row, those not replaced below
    // would be given a Draw instead of keys_, so the test relies on the refusal coming before any
    // of them is needed.
    callbacks.context = &d;
    callbacks.newProviderId = [](void* ctx) noexcept { return static_cast<Draw*>(ctx)->id; };
    // Reports the failure and returns success, so that a creation which wrongly got this far would
    // run on and show up in the reply and the file as well.
    callbacks.writeSecret = [](void*, std::string_view, std::string_view) noexcept -> std::expected<void, Error> {
      ADD_FAILURE() << "a key was written";
      return {};
    };
    ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), callbacks).has_value());
    EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                           createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "k")),
              refused("credential_store_write_failed"));
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  }
  // Goes back to the normal callbacks before TearDown closes the store.
  coordinator_.close(state_);
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
}

// A creation needs a place in the list of pending deletions before it may write its key. With 32
// ids already listed there is none left, so it is refused while no key has been written that might
// need cleaning up.
TEST_F(ModelsProviderMethods, ThirtyTwoPendingDeletionsRefuseACreationBeforeAnyKeyIsWritten) {
  std::string text = file();
  std::string pending;
  for (unsigned i = 0; i < 32; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", 0x1000 + i);
    // A comma goes in front of every id but the first.
    pending += (i ? ",\"" : "\"") + std::string("custom-provider-") + hex + "\"";
  }
  const std::string_view none = R"("pending_credential_deletions":[])";
  // Starts from the text the store accepted and swaps only the empty list, so the rest of the file
  // stays valid. The store is closed before the new text is written and reads it on the next
  // opening.
  text.replace(text.find(none), none.size(), R"("pending_credential_deletions":[)" + pending + "]");
  coordinator_.close(state_);
  tmp_.write("models.json", text);
  // The credential store refuses every deletion, so all 32 stay listed.
  keys_.refuseDeletes = true;
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
  // Opening tries to delete the listed keys. This check makes sure that the refusals kept all 32
  // entries, since with even one gone the creation below could go ahead.
  ASSERT_EQ(state_.store.document.pendingCredentialDeletions.size(), 32u);
  EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "k")),
            refused("custom_provider_invalid"));
  EXPECT_EQ(keys_.writes, 0);
}

// Two endings of the same fault. When the final commit fails and the credential store works, the
// refused call cleans up after itself. When the deletion fails too, the key and its listing both
// stay, and the listing is what lets the next opening find the key.
TEST_F(ModelsProviderMethods, AFailedFinalCommitLeavesNoKeyAndAnInterruptedOneIsSweptOnTheNextOpening) {
  coordinator_.close(state_);
  FaultingIo faulting{posixStoreIo()};
  ASSERT_TRUE(coordinator_.open(state_, faulting.io(), tmp_.path(), keys_.callbacks()).has_value());
  const std::string create = createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "sk-lost");
  // The first commit lists the id, the key is written, the final commit's rename fails: the sweep
  // deletes the key and then the listing.
  faulting.arm(IoOp::renameAt, 2);
  // Only the second rename fails. The sweep commits again after it within the same call, and that
  // commit goes through, as the empty list in the file shows.
  EXPECT_EQ(router_.call("orvane.models.customProviders.create", create), refused("custom_provider_persistence_unavailable"));
  faulting.disarm();
  // The key had really been written, so its absence on the next line is the work of the sweep and
  // not of an early refusal.
  EXPECT_EQ(keys_.writes, 1);
  EXPECT_EQ(keys_.keys.count(newestId()), 0u);
  EXPECT_EQ(state_.store.document.providers.size(), 1u);
  EXPECT_NE(file().find(R"("pending_credential_deletions":[])"), std::string::npos);

  // As a stop after the key write leaves it: the key stored, the id still listed (here the store
  // refuses the sweep's deletion).
  keys_.refuseDeletes = true;
  // Arming starts a new count, so the second rename is once more the final commit of the creation
  // that follows.
  faulting.arm(IoOp::renameAt, 2);
  EXPECT_EQ(router_.call("orvane.models.customProviders.create", create), refused("custom_provider_persistence_unavailable"));
  faulting.disarm();
  const std::string id = newestId();
  // The key and the listed id must go together: a key without its listing would never be found
  // again, because no provider record names it.
  EXPECT_EQ(keys_.keys.count(id), 1u);
  EXPECT_NE(file().find(R"("pending_credential_deletions":[")" + id + "\"]"), std::string::npos);
  // The next opening deletes the key, then the entry.
  coordinator_.close(state_);
  keys_.refuseDeletes = false;
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
  // The opening alone did this; no method was called in between.
  EXPECT_EQ(keys_.keys.count(id), 0u);
  EXPECT_NE(file().find(R"("pending_credential_deletions":[])"), std::string::npos);
}

// A random source that fails once the key is written (at the provider revision's draw) refuses
// the creation, and the sweep deletes the key and then its listing.
TEST_F(ModelsProviderMethods, AFailingRandomSourceAfterTheKeyWriteLeavesNoKeyBehind) {
  coordinator_.close(state_);
  FaultingIo faulting{posixStoreIo()};
  ASSERT_TRUE(coordinator_.open(state_, faulting.io(), tmp_.path(), keys_.callbacks()).has_value());
  // Remembered because the refused creation must leave the number of providers as it was.
  const std::size_t providers = state_.store.document.providers.size();
  // The first commit's temporary file name takes one draw; the provider revision is the next.
  faulting.arm(IoOp::randomBytes, 2);
  // The word is local_resource_exhausted and not the persistence one, although the creation stops
  // just as late: no write failed, only the draw of a counter.
  EXPECT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "sk-drawn")),
            refused("local_resource_exhausted"));
  faulting.disarm();
  // One write shows that the failure struck after the key was stored, the case in which there is
  // something to sweep.
  EXPECT_EQ(keys_.writes, 1);
  EXPECT_EQ(keys_.keys.count(newestId()), 0u);
  EXPECT_EQ(state_.store.document.providers.size(), providers);
  EXPECT_TRUE(state_.store.document.pendingCredentialDeletions.empty());
  EXPECT_NE(file().find(R"("pending_credential_deletions":[])"), std::string::npos);
  coordinator_.close(state_);  // before the faulting layer goes
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
}

// The provider revision, then a source generation unlike it, then a catalog generation unlike
// the source generation, each redrawn while it repeats the one before.
TEST_F(ModelsProviderMethods, TheNewRecordsCountersAreEachRedrawnWhileTheyRepeatTheOneBefore) {
  // Gives out the values set below in order, so both the numbers and the order in which the
  // creation draws them can be checked.
  ScriptedRandom random;
  coordinator_.close(state_);
  ASSERT_TRUE(coordinator_.open(state_, random.io(), tmp_.path(), keys_.callbacks()).has_value());
  // The first commit's temporary name, the three counters (each first drawn equal to the one
  // before), the final commit's temporary name.
  random.values = {100, 7, 7, 9, 9, 11, 200, 201, 202};
  // Starts at the first value whatever was drawn during the opening.
  random.next = 0;
  ASSERT_EQ(router_.call("orvane.models.customProviders.create",
                         createPayload("A", "https://a.example/v1/messages", "anthropic_messages", "k")),
            kAccepted);
  const models::CustomProviderRecord* p = provider(newestId());
  ASSERT_NE(p, nullptr);
  // The draws run like this: 100 goes to the first temporary name; 7 becomes the provider
  // revision; the second 7 repeats it, so the source generation takes 9; the second 9 repeats
  // that, so the catalog generation takes 11; 200 names the final temporary file. The values 201
  // and 202 are spare.
  EXPECT_EQ(p->providerRevision, 7u);
  EXPECT_EQ(p->sourceGeneration, 9u);
  EXPECT_EQ(p->catalogGeneration, 11u);
  // The store must not keep the scripted source, which is a local of this test.
  coordinator_.close(state_);
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
}

// A new key makes every earlier test result worthless, so the provider goes back to configuring
// and nothing can run on the default. The choice of the default is kept nevertheless, so the user
// does not have to make it again. A refused write at the end shows the other outcome.
TEST_F(ModelsProviderMethods, ReplacingTheDefaultProvidersKeyKeepsTheDefault) {
  // As long a key as a payload of 4,096 bytes can carry, past the credential store's old limit.
  const std::string key(3900, 'n');
  EXPECT_EQ(router_.call("orvane.models.customProviders.replaceCredential",
                         R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"5","apiKey":")" + key + R"("})"),
            kAccepted);
  const models::CustomProviderRecord* p = provider(kId);
  EXPECT_EQ(p->state, models::ProviderState::configuring);
  EXPECT_EQ(p->credentialStatus, models::CredentialStatus::ready);
  // Both counters are new, so requests made against the provider as it was before are stale. The
  // tests of its models were tied to source generation 4, and their ready generation is now 0.
  EXPECT_NE(p->providerRevision, 5u);
  EXPECT_NE(p->sourceGeneration, 4u);
  for (const auto& m : p->models) EXPECT_EQ(m.readySourceGeneration, 0u);
  // The default still names the provider's model; it serves again once a test passes.
  EXPECT_TRUE(state_.store.document.hasDefaultSelection());
  EXPECT_EQ(state_.store.document.defaultSourceId, kId);
  // The default is the same but its revision is not: a page still holding 77 has to read the
  // selection again.
  EXPECT_NE(state_.store.document.selectionRevision, 77u);
  EXPECT_EQ(keys_.keys[std::string(kId)], key);
  EXPECT_FALSE(slot_.installed);  // republished: nothing can run on it until a model is tested again

  // A refused write leaves the provider without its key.
  keys_.refuseWrites = true;
  // The payload is built from p before the call runs; the commit inside the call replaces the
  // record, so p is looked up again afterwards.
  EXPECT_EQ(router_.call("orvane.models.customProviders.replaceCredential",
                         R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":")" +
                             std::to_string(p->providerRevision) + R"(","apiKey":"k"})"),
            refused("credential_store_write_failed"));
  p = provider(kId);
  EXPECT_EQ(p->state, models::ProviderState::configuring);
  // A refused replacement is not the same as no change: the record said ready before the call and
  // says missing after it, on disk as well, so the provider needs another key before its models
  // can be tested.
  EXPECT_EQ(p->credentialStatus, models::CredentialStatus::missing);
  EXPECT_NE(file().find(R"("credential_status":"missing")"), std::string::npos);
}

// A key replacement on the default's provider draws a selection revision unlike the store's,
// then a provider revision and a source generation each unlike the one it replaces, redrawing
// while a draw repeats it.
TEST_F(ModelsProviderMethods, AReplacedKeysCountersAreEachRedrawnWhileTheyRepeatTheOnesTheyReplace) {
  ScriptedRandom random;
  // Reopens the store over the scripted source, so that every draw of the replacement comes from
  // the list below.
  coordinator_.close(state_);
  ASSERT_TRUE(coordinator_.open(state_, random.io(), tmp_.path(), keys_.callbacks()).has_value());
  // The selection revision (77 again, then 78), the first commit's temporary name, the provider
  // revision (5 again, then 9), the source generation (4 again, then 8), the second commit's
  // temporary name.
  random.values = {77, 78, 100, 5, 9, 4, 8, 200};
  random.next = 0;
  EXPECT_EQ(router_.call("orvane.models.customProviders.replaceCredential",
                         R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":"5","apiKey":"sk-drawn"})"),
            kAccepted);
  // All eight values were used, so each repeated value cost exactly one further draw and no other
  // step drew anything.
  EXPECT_EQ(random.next, random.values.size());
  const models::CustomProviderRecord* p = provider(kId);
  ASSERT_NE(p, nullptr);
  // The draws in order: 77 repeats the stored selection revision, so 78 is taken; 100 names the
  // first temporary file; 5 repeats the provider revision, so 9 is taken; 4 repeats the source
  // generation, so 8 is taken; 200 names the second file.
  EXPECT_EQ(state_.store.document.selectionRevision, 78u);
  EXPECT_EQ(p->providerRevision, 9u);
  EXPECT_EQ(p->sourceGeneration, 8u);
  EXPECT_EQ(p->credentialStatus, models::CredentialStatus::ready);
  EXPECT_EQ(keys_.keys[std::string(kId)], "sk-drawn");
  coordinator_.close(state_);  // before the scripted source goes
  ASSERT_TRUE(coordinator_.open(state_, posixStoreIo(), tmp_.path(), keys_.callbacks()).has_value());
}

// A built-in provider is given a base URL and makes its endpoint from it, unlike a custom
// provider, whose address must already be whole. There may be one record per built-in id, whatever
// its address.
TEST_F(ModelsProviderMethods, BuiltinProvidersTakeTheirProtocolsPathAndOneRecordEach) {
  EXPECT_EQ(router_.call("orvane.models.builtinProviders.create",
                         R"({"providerId":"kimi","baseUrl":"HTTP://LOCALHOST:4100/V1///","apiKey":"sk-kimi"})"),
            kAccepted);
  const std::string id = newestId();
  const models::CustomProviderRecord* p = provider(id);
  ASSERT_NE(p, nullptr);
  // The scheme and host are put in small letters, the three slashes at the end are dropped, the
  // path keeps its capital V, and the protocol's path is added.
  EXPECT_EQ(p->normalizedBaseUrl, "http://localhost:4100/V1/chat/completions");
  EXPECT_EQ(p->builtinProviderId, models::BuiltinProviderId::kimi);
  EXPECT_EQ(p->displayName, "Kimi");
  EXPECT_EQ(p->protocol, models::ProviderProtocol::openai_chat_completions);
  // The host is a new one, so the refusal comes from the built-in id being in use and not from a
  // repeated endpoint.
  EXPECT_EQ(router_.call("orvane.models.builtinProviders.create",
                         R"({"providerId":"kimi","baseUrl":"https://other.example","apiKey":"k"})"),
            refused("custom_provider_invalid"));

  // The same endpoint again writes nothing; a new one sends the provider back to configuring.
  const std::string before = file();
  const std::string revision = std::to_string(p->providerRevision);
  // Without the trailing slashes and with a lower-case scheme and host, this base URL still gives
  // the stored endpoint. The call is accepted, the file stays the same, and the revision stays
  // valid: the next update sends the same one.
  EXPECT_EQ(router_.call("orvane.models.builtinProviders.updateBaseUrl",
                         R"({"providerId":")" + id + R"(","expectedProviderRevision":")" + revision +
                             R"(","baseUrl":"http://localhost:4100/V1"})"),
            kAccepted);
  EXPECT_EQ(file(), before);
  p = provider(id);
  ASSERT_NE(p, nullptr);
  // Copied as a number, because p no longer points at the record once the next update commits.
  const std::uint64_t source = p->sourceGeneration;
  EXPECT_EQ(router_.call("orvane.models.builtinProviders.updateBaseUrl",
                         R"({"providerId":")" + id + R"(","expectedProviderRevision":")" + revision +
                             R"(","baseUrl":"https://kimi.example/v2"})"),
            kAccepted);
  p = provider(id);
  EXPECT_EQ(p->normalizedBaseUrl, "https://kimi.example/v2/chat/completions");
  // A new endpoint draws a new provider revision and a new source generation.
  EXPECT_NE(std::to_string(p->providerRevision), revision);
  EXPECT_NE(p->sourceGeneration, source);
  // A base URL of 2,048 bytes is itself valid, but its endpoint would be too long.
  const std::string longUrl = "https://a.example/" + std::string(2048 - 18, 'p');
  EXPECT_EQ(router_.call("orvane.models.builtinProviders.create",
                         R"({"providerId":"glm","baseUrl":")" + longUrl + R"(","apiKey":"k"})"),
            refused("custom_provider_invalid"));
}

// Each of the four built-in ids makes one record of its kind, with its name and protocol, the
// protocol's path after the base URL; a payload of 4,096 bytes is taken whole, one byte more is not.
TEST_F(ModelsProviderMethods, EachBuiltInIdMakesARecordOfItsKindNameAndProtocol) {
  // The path added depends on the protocol alone. The chat completions providers get
  // "/chat/completions" directly after the base URL, with a version only if the URL has one, while
  // the Messages provider gets "/v1/messages".
  const struct {
    std::string_view id;
    std::string_view baseUrl;
    models::BuiltinProviderId kind;
    std::string_view displayName;
    models::ProviderProtocol protocol;
    std::string_view endpoint;
  } cases[] = {
      {"deepseek", "http://127.0.0.1:4101", models::BuiltinProviderId::deepseek, "DeepSeek",
       models::ProviderProtocol::openai_chat_completions, "http://127.0.0.1:4101/chat/completions"},
      {"kimi", "http://127.0.0.1:4102/v1", models::BuiltinProviderId::kimi, "Kimi",
       models::ProviderProtocol::openai_chat_completions, "http://127.0.0.1:4102/v1/chat/completions"},
      {"minimax", "http://127.0.0.1:4103/anthropic", models::BuiltinProviderId::minimax, "MiniMax",
       models::ProviderProtocol::anthropic_messages, "http://127.0.0.1:4103/anthropic/v1/messages"},
      {"glm", "http://127.0.0.1:4104/api/paas/v4", models::BuiltinProviderId::glm, "智谱 GLM",
       models::ProviderProtocol::openai_chat_completions, "http://127.0.0.1:4104/api/paas/v4/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string head = R"({"providerId":")" + std::string(c.id) + R"(","baseUrl":")" + std::string(c.baseUrl) +
                             R"(","apiKey":")";
    const std::string tail = "\"}";
    // The key fills whatever the other members leave, so head, key and tail together are exactly
    // 4096 bytes for every id, however long its URL is.
    const std::string key(kModelsMethodPayloadLimit - head.size() - tail.size(), 'k');
    // One byte past the limit fails before anything is read.
    EXPECT_EQ(router_.call("orvane.models.builtinProviders.create", head + key + "k" + tail),
              failed("InvalidBridgePayload"));
    ASSERT_EQ((head + key + tail).size(), kModelsMethodPayloadLimit);
    // Follows the payload that was one byte too long. Its success shows that the failed call had
    // not used up the built-in id.
    ASSERT_EQ(router_.call("orvane.models.builtinProviders.create", head + key + tail), kAccepted);
    const std::string id = newestId();
    const models::CustomProviderRecord* p = provider(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->builtinProviderId, c.kind);
    EXPECT_EQ(p->displayName, c.displayName);
    EXPECT_EQ(p->protocol, c.protocol);
    EXPECT_EQ(p->normalizedBaseUrl, c.endpoint);
    EXPECT_EQ(p->state, models::ProviderState::configuring);
    // The key comes back whole: nothing on the way to the credential store shortens it.
    EXPECT_EQ(keys_.keys[id], key);
  }
  // The fixture's provider and one for each of the four ids.
  EXPECT_EQ(state_.store.document.providers.size(), 5u);
}

// The built-in provider methods check every argument before the store: a bad one fails the call
// (no reply word), the provider id and base URL before the coordinator, the coordinator before
// the revision's digits.
TEST_F(ModelsProviderMethods, TheBuiltInProviderMethodsFailOnTheirArgumentsBeforeTheStore) {
  const std::string before = file();
  // Both builders insert their texts as they are, so a row can send any id, revision or URL
  // without the request losing its shape.
  auto create = [](std::string_view id, std::string_view url, std::string_view key) {
    return R"({"providerId":")" + std::string(id) + R"(","baseUrl":")" + std::string(url) + R"(","apiKey":")" +
           std::string(key) + "\"}";
  };
  auto update = [](std::string_view id, std::string_view revision, std::string_view url) {
    return R"({"providerId":")" + std::string(id) + R"(","expectedProviderRevision":")" + std::string(revision) +
           R"(","baseUrl":")" + std::string(url) + "\"}";
  };
  const std::string id(kId);
  // The rows "kimi2" and "gl" show that a built-in id must match as a whole, neither as a prefix
  // nor as a beginning, and "GLM" that its case counts. The row with an empty id and the revision
  // "05" has two faults, and the id is the one reported.
  const struct {
    const char* what;
    std::string_view method;
    std::string payload;
    std::string reply;
  } cases[] = {
      {"create, GLM", "orvane.models.builtinProviders.create", create("GLM", "https://a.example", "k"),
       failed("InvalidBridgePayload")},
      {"create, an id that only begins with one", "orvane.models.builtinProviders.create",
       create("kimi2", "https://a.example", "k"), failed("InvalidBridgePayload")},
      {"create, the start of an id", "orvane.models.builtinProviders.create", create("gl", "https://a.example", "k"),
       failed("InvalidBridgePayload")},
      {"create, an empty key", "orvane.models.builtinProviders.create", create("glm", "https://a.example", ""),
       failed("InvalidBridgePayload")},
      {"create, user information", "orvane.models.builtinProviders.create", create("glm", "https://u@a.example", "k"),
       failed("InvalidBridgePayload")},
      {"create, a fragment", "orvane.models.builtinProviders.create", create("glm", "https://a.example/#x", "k"),
       failed("InvalidBridgePayload")},
      {"create, a fourth member", "orvane.models.builtinProviders.create",
       R"({"providerId":"glm","baseUrl":"https://a.example","apiKey":"k","x":"y"})", failed("InvalidBridgePayload")},
      {"create, the key as a number", "orvane.models.builtinProviders.create",
       R"({"providerId":"glm","baseUrl":"https://a.example","apiKey":1})", failed("InvalidBridgePayload")},
      {"update, an empty provider id", "orvane.models.builtinProviders.updateBaseUrl",
       update("", "5", "https://a.example"), failed("InvalidBridgePayload")},
      {"update, a provider id of 129 bytes", "orvane.models.builtinProviders.updateBaseUrl",
       update(std::string(129, 'p'), "5", "https://a.example"), failed("InvalidBridgePayload")},
      {"update, plain http off this machine", "orvane.models.builtinProviders.updateBaseUrl",
       update(id, "5", "http://a.example"), failed("InvalidBridgePayload")},
      {"update, a query", "orvane.models.builtinProviders.updateBaseUrl", update(id, "5", "https://a.example?q"),
       failed("InvalidBridgePayload")},
      {"update, a bad id before a bad revision", "orvane.models.builtinProviders.updateBaseUrl",
       update("", "05", "https://a.example"), failed("InvalidBridgePayload")},
      {"update, a revision with a leading zero", "orvane.models.builtinProviders.updateBaseUrl",
       update(id, "05", "https://a.example"), failed("InvalidBridgeId")},
      {"update, a revision past 2^64", "orvane.models.builtinProviders.updateBaseUrl",
       update(id, "18446744073709551616", "https://a.example"), failed("InvalidBridgeId")},
  };
  for (const auto& c : cases) EXPECT_EQ(router_.call(c.method, c.payload), c.reply) << c.what;

  // Without a coordinator both fail once their arguments were read, before the revision's.
  context_.coordinator = nullptr;
  // The creation's arguments are good, and the update has a revision with a leading zero. Both
  // answer RuntimeUnavailable, so in the update the coordinator is looked for before the revision
  // is read.
  EXPECT_EQ(router_.call("orvane.models.builtinProviders.create", create("glm", "https://a.example", "k")),
            failed("RuntimeUnavailable"));
  EXPECT_EQ(router_.call("orvane.models.builtinProviders.updateBaseUrl", update(id, "05", "https://a.example")),
            failed("RuntimeUnavailable"));
  context_.coordinator = &state_;
  EXPECT_EQ(bridge_.inUse, 0u);
  EXPECT_EQ(file(), before);
  // No case got as far as storing its key.
  EXPECT_EQ(keys_.writes, 0);
}

// Follows one provider through three changes. A new name leaves its tests and the default in
// place, a new endpoint discards both, and a removal takes the record and its key away.
TEST_F(ModelsProviderMethods, UpdatingAndRemovingTheDefaultProviderClearsTheDefault) {
  // Another endpoint: the models must be tested again and the default goes.
  EXPECT_EQ(router_.call("orvane.models.customProviders.update",
                         R"({"providerId":")" + std::string(kId) +
                             R"(","expectedProviderRevision":"5","displayName":"Renamed","normalizedBaseUrl":"http://127.0.0.1:4000/v1/messages","protocol":"anthropic_messages"})"),
            kAccepted);
  const models::CustomProviderRecord* p = provider(kId);
  EXPECT_EQ(p->displayName, "Renamed");
  // The first update sent the address the provider already had, so the source generation stays at
  // 4 and Model-One stays the default.
  EXPECT_EQ(p->sourceGeneration, 4u);  // the same endpoint
  EXPECT_EQ(state_.store.document.defaultModelId, "Model-One");
  // The port is now 4002, which is another endpoint. The revision comes from p because the
  // renaming has already replaced revision 5.
  EXPECT_EQ(router_.call("orvane.models.customProviders.update",
                         R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":")" +
                             std::to_string(p->providerRevision) +
                             R"(","displayName":"Renamed","normalizedBaseUrl":"http://127.0.0.1:4002/v1/messages","protocol":"anthropic_messages"})"),
            kAccepted);
  p = provider(kId);
  EXPECT_NE(p->sourceGeneration, 4u);
  EXPECT_EQ(p->state, models::ProviderState::configuring);
  // A test result belongs to the endpoint it was made against, so the models are untested again.
  // The default goes with them, and the published configuration is withdrawn.
  EXPECT_EQ(p->models[0].testStatus, models::ModelTestStatus::untested);
  EXPECT_FALSE(state_.store.document.hasDefaultSelection());
  EXPECT_FALSE(slot_.installed);

  // Removing queues the key for deletion; the sweep after the commit deletes it.
  EXPECT_EQ(router_.call("orvane.models.customProviders.remove",
                         R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":")" +
                             std::to_string(p->providerRevision) + R"("})"),
            kAccepted);
  EXPECT_TRUE(state_.store.document.providers.empty());
  // The record, the key and the pending entry are all gone when the call returns, so a removal
  // that works leaves nothing for the next opening.
  EXPECT_EQ(keys_.keys.count(std::string(kId)), 0u);
  EXPECT_NE(file().find(R"("pending_credential_deletions":[])"), std::string::npos);
}

// A key replacement reads the lengths of its id and key first, then asks for the coordinator,
// then reads its revision; an update reads its fields before its revision. Nothing reaches the
// store or the credential store on a refusal, and an id of the longest length goes on to the
// coordinator, which does not know it. An update stores the scheme and host in small letters and
// keeps the path's letter case.
TEST_F(ModelsProviderMethods, TheProviderMethodsReadTheirArgumentsInTheirOrder) {
  const std::string before = file();
  const auto replace = [](const std::string& id, std::string_view revision, std::string_view key) {
    return R"({"providerId":")" + id + R"(","expectedProviderRevision":")" + std::string(revision) +
           R"(","apiKey":")" + std::string(key) + R"("})";
  };
  const auto update = [](std::string_view revision, std::string_view name, std::string_view url) {
    return R"({"providerId":")" + std::string(kId) + R"(","expectedProviderRevision":")" + std::string(revision) +
           R"(","displayName":")" + std::string(name) + R"(","normalizedBaseUrl":")" + std::string(url) +
           R"(","protocol":"anthropic_messages"})";
  };
  const std::string id(kId);
  // The two long ids mark the limit from both sides: 129 bytes fail while reading, and 128 bytes
  // reach the coordinator, which answers custom_provider_not_found. In the rows with two faults
  // the revision is "05", and the other fault is the one reported.
  const struct {
    const char* what;
    std::string_view method;
    std::string payload;
    std::string reply;
  } cases[] = {
      {"an empty id", "orvane.models.customProviders.replaceCredential", replace("", "5", "k"),
       failed("InvalidBridgePayload")},
      {"an id of 129 bytes", "orvane.models.customProviders.replaceCredential",
       replace(std::string(129, 'p'), "5", "k"), failed("InvalidBridgePayload")},
      {"an id of 128 bytes", "orvane.models.customProviders.replaceCredential",
       replace(std::string(128, 'p'), "5", "k"), refused("custom_provider_not_found")},
      {"an empty key before a bad revision", "orvane.models.customProviders.replaceCredential",
       replace(id, "05", ""), failed("InvalidBridgePayload")},
      {"a revision with a leading zero", "orvane.models.customProviders.replaceCredential", replace(id, "05", "k"),
       failed("InvalidBridgeId")},
      {"an update's empty name before its bad revision", "orvane.models.customProviders.update",
       update("05", "", "http://127.0.0.1:4000/v1/messages"), failed("InvalidBridgePayload")},
      {"an update's revision with a leading zero", "orvane.models.customProviders.update",
       update("05", "B", "http://127.0.0.1:4000/v1/messages"), failed("InvalidBridgeId")},
  };
  for (const auto& c : cases) EXPECT_EQ(router_.call(c.method, c.payload), c.reply) << c.what;
  EXPECT_EQ(file(), before);
  EXPECT_EQ(keys_.writes, 0);

  // Without a coordinator the key replacement fails before its revision is read.
  context_.coordinator = nullptr;
  // The revision is faulty here too, so the answer shows which is looked at first. With the same
  // revision the update and the removal below answer InvalidBridgeId instead.
  EXPECT_EQ(router_.call("orvane.models.customProviders.replaceCredential", replace(id, "05", "k")),
            failed("RuntimeUnavailable"));
  // The update and the removal read their revision before they look for the coordinator.
  EXPECT_EQ(router_.call("orvane.models.customProviders.update", update("05", "B", "http://127.0.0.1:4000/v1/messages")),
            failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call("orvane.models.customProviders.remove",
                         R"({"providerId":")" + id + R"(","expectedProviderRevision":"05"})"),
            failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call("orvane.models.customProviders.remove",
                         R"({"providerId":")" + id + R"(","expectedProviderRevision":"5"})"),
            failed("RuntimeUnavailable"));
  context_.coordinator = &state_;
  EXPECT_EQ(bridge_.inUse, 0u);

  // Revision 5 is still accepted after all the cases above, so none of the refusals had moved the
  // provider on.
  EXPECT_EQ(router_.call("orvane.models.customProviders.update", update("5", "B", "HTTP://LocalHost:4000/Api/v1/messages")),
            kAccepted);
  EXPECT_EQ(provider(kId)->normalizedBaseUrl, "http://localhost:4000/Api/v1/messages");
}

// Follows the list of models through replacement, renaming, removal and the limit. Each accepted
// change gives the provider new counters, so every step has to send those of the step before it,
// while a refusal leaves them usable.
TEST_F(ModelsProviderMethods, ModelsAreReplacedRemovedAndLimitedToSixteen) {
  const models::CustomProviderRecord* p = provider(kId);
  // Captures p by reference and reads whatever record p points at when it is called. After each
  // accepted change p must therefore be looked up again first, or the counters would be read from
  // a record that the commit replaced.
  auto counters = [&] { return std::pair{std::to_string(p->providerRevision), std::to_string(p->catalogGeneration)}; };
  // The same id with new metadata keeps its test result.
  auto [r1, c1] = counters();
  EXPECT_EQ(router_.call("orvane.models.customModels.replace",
                         R"({"selection":)" + refPayload(kId, "Model-Two") +
                             R"(,"replacement":{"id":"Model-Two","displayName":"Two"},"expectedProviderRevision":")" + r1 +
                             R"(","expectedCatalogGeneration":")" + c1 + R"("})"),
            kAccepted);
  p = provider(kId);
  EXPECT_EQ(p->models[1].displayName, "Two");
  // The test was made of a model id at an endpoint, and neither changed, so the result stays and
  // the provider stays ready.
  EXPECT_EQ(p->models[1].testStatus, models::ModelTestStatus::connected);
  EXPECT_EQ(p->state, models::ProviderState::ready);
  // Renaming the default model clears the default.
  auto [r2, c2] = counters();
  // Kept to show that clearing the default also replaces the selection revision.
  const std::uint64_t selection = state_.store.document.selectionRevision;
  EXPECT_EQ(router_.call("orvane.models.customModels.replace",
                         R"({"selection":)" + refPayload(kId, "Model-One") +
                             R"(,"replacement":{"id":"Model-Uno"},"expectedProviderRevision":")" + r2 +
                             R"(","expectedCatalogGeneration":")" + c2 + R"("})"),
            kAccepted);
  p = provider(kId);
  // The new id takes the old one's place in the list, but it is another model to the provider and
  // so it starts untested.
  EXPECT_EQ(p->models[0].id, "Model-Uno");
  EXPECT_EQ(p->models[0].testStatus, models::ModelTestStatus::untested);
  EXPECT_FALSE(state_.store.document.hasDefaultSelection());
  EXPECT_NE(state_.store.document.selectionRevision, selection);
  // A replacement may not take another model's id.
  auto [r3, c3] = counters();
  EXPECT_EQ(router_.call("orvane.models.customModels.replace",
                         R"({"selection":)" + refPayload(kId, "Model-Uno") +
                             R"(,"replacement":{"id":"Model-Two"},"expectedProviderRevision":")" + r3 +
                             R"(","expectedCatalogGeneration":")" + c3 + R"("})"),
            refused("custom_provider_invalid"));
  // Sends the counters r3 and c3 once more after a refusal, and they still match: the word is
  // no_models for the unknown id and not a mismatch. The removal after it succeeds with the same
  // pair.
  EXPECT_EQ(router_.call("orvane.models.customModels.remove",
                         R"({"selection":)" + refPayload(kId, "Model-Gone") + R"(,"expectedProviderRevision":")" + r3 +
                             R"(","expectedCatalogGeneration":")" + c3 + R"("})"),
            refused("no_models"));
  EXPECT_EQ(router_.call("orvane.models.customModels.remove",
                         R"({"selection":)" + refPayload(kId, "Model-Uno") + R"(,"expectedProviderRevision":")" + r3 +
                             R"(","expectedCatalogGeneration":")" + c3 + R"("})"),
            kAccepted);
  p = provider(kId);
  ASSERT_EQ(p->models.size(), 1u);
  {
    // Own names in a block of their own. The id is already taken by the one model left, so the
    // addition is refused even with the right counters.
    auto [r, c] = counters();
    EXPECT_EQ(router_.call("orvane.models.customModels.add", addPayload(kId, R"({"id":"Model-Two"})", r, c)),
              refused("custom_provider_invalid"));
  }
  // Model-Two is there already and the loop adds m1 to m15, which makes sixteen. The counters are
  // read again in every round because each addition changes them.
  for (int i = 1; i < 16; ++i) {
    auto [r, c] = counters();
    EXPECT_EQ(router_.call("orvane.models.customModels.add", addPayload(kId, R"({"id":"m)" + std::to_string(i) + R"("})", r, c)),
              kAccepted)
        << i;
    p = provider(kId);
  }
  auto [r4, c4] = counters();
  // The counters are current and the id is new, so the full list is the only reason left for the
  // refusal.
  EXPECT_EQ(router_.call("orvane.models.customModels.add", addPayload(kId, R"({"id":"m17"})", r4, c4)),
            refused("local_resource_exhausted"));
}


// A model definition as "add" and "replace" read it: each capability name of the page's form
// lands on its own capability and on no other, the limits on their own fields.
TEST_F(ModelsProviderMethods, EachDefinitionMemberLandsOnItsOwnField) {
  using models::Capability;
  // Each row sets one member to true. The nested groups are written out with their own braces, so
  // the same template around the row serves both flat and nested names.
  const struct {
    std::string_view json;  // the "capabilities" member, set to true
    Capability capability;
  } kCases[] = {
      {R"("textInput":true)", Capability::text_input},
      {R"("audioInput":true)", Capability::audio_input},
      {R"("videoInput":true)", Capability::video_input},
      {R"("output":{"text":true})", Capability::output_text},
      {R"("output":{"image":true})", Capability::output_image},
      {R"("output":{"audio":true})", Capability::output_audio},
      {R"("output":{"video":true})", Capability::output_video},
      {R"("output":{"embedding":true})", Capability::output_embedding},
      {R"("imageInput":true)", Capability::image_input},
      {R"("pdfInput":true)", Capability::pdf_input},
      {R"("batch":true)", Capability::batch},
      {R"("citations":true)", Capability::citations},
      {R"("codeExecution":true)", Capability::code_execution},
      {R"("structuredOutputs":true)", Capability::structured_outputs},
      {R"("thinking":{"supported":true})", Capability::thinking_supported},
      {R"("thinking":{"adaptive":true})", Capability::thinking_adaptive},
      {R"("thinking":{"enabled":true})", Capability::thinking_enabled},
      {R"("effort":{"supported":true})", Capability::effort_supported},
      {R"("effort":{"low":true})", Capability::effort_low},
      {R"("effort":{"medium":true})", Capability::effort_medium},
      {R"("effort":{"high":true})", Capability::effort_high},
      {R"("effort":{"max":true})", Capability::effort_max},
      {R"("contextManagement":{"supported":true})", Capability::context_management_supported},
      {R"("contextManagement":{"clearThinking20251015":true})",
       Capability::context_management_clear_thinking_20251015},
      {R"("contextManagement":{"clearToolUses20250919":true})",
       Capability::context_management_clear_tool_uses_20250919},
      {R"("contextManagement":{"compact20260112":true})", Capability::context_management_compact_20260112},
  };
  // A capability added to the enumeration stops the build here until the table has a row for it.
  static_assert(std::size(kCases) == models::kCapabilityCount);
  // Looks the provider up on every call, since each accepted replacement changes both counters. It
  // always addresses Model-Two, so the definitions passed to it have to keep that id as long as
  // more calls are to follow.
  auto replaceModelTwo = [&](const std::string& definition) {
    const models::CustomProviderRecord* p = provider(kId);
    return router_.call("orvane.models.customModels.replace",
                        R"({"selection":)" + refPayload(kId, "Model-Two") + R"(,"replacement":)" + definition +
                            R"(,"expectedProviderRevision":")" + std::to_string(p->providerRevision) +
                            R"(","expectedCatalogGeneration":")" + std::to_string(p->catalogGeneration) + R"("})");
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(replaceModelTwo(R"({"id":"Model-Two","metadata":{"capabilities":{)" + std::string(c.json) + "}}}"),
              kAccepted);
    const models::ModelMetadata& m = provider(kId)->models[1].metadata;
    // Checks every capability and not just the one that was set. Since the rows follow one another
    // on the same model, this also shows that a replacement does not keep what the row before had
    // set.
    for (std::size_t i = 0; i < models::kCapabilityCount; ++i) {
      EXPECT_EQ(m.capabilities[i], i == static_cast<std::size_t>(c.capability) ? models::TriState::yes
                                                                                : models::TriState::unknown)
          << i;
    }
  }
  // The three states of a capability: true was covered above, false is a declared no, and null is
  // the same as not saying anything. A null is taken here for a single capability, while a null
  // for a whole group such as "thinking" is refused.
  ASSERT_EQ(replaceModelTwo(R"({"id":"Model-Two","metadata":{"maxInputTokens":"200000","maxOutputTokens":"64",)"
                            R"("capabilities":{"batch":false,"citations":null}}})"),
            kAccepted);
  const models::CustomModelRecord* m = &provider(kId)->models[1];
  EXPECT_EQ(m->metadata.maxInputTokens, 200000u);
  EXPECT_EQ(m->metadata.maxOutputTokens, 64u);
  EXPECT_EQ(m->metadata.get(Capability::batch), models::TriState::no);
  EXPECT_EQ(m->metadata.get(Capability::citations), models::TriState::unknown);
  // Only "id" is required: the rest takes its default.
  ASSERT_EQ(replaceModelTwo(R"({"id":"Model-Two","metadata":{"maxInputTokens":null}})"), kAccepted);
  m = &provider(kId)->models[1];
  EXPECT_EQ(m->displayName, "");
  // Equal to fresh metadata: the limits of 200000 and 64 set just before are gone, so a
  // replacement writes the whole definition and does not merge it into the old one.
  EXPECT_EQ(m->metadata, models::ModelMetadata{});
  // The longest id and display name are read.
  ASSERT_EQ(replaceModelTwo(R"({"id":")" + std::string(256, 'i') + R"(","displayName":")" + std::string(256, 'd') +
                            R"("})"),
            kAccepted);
  // The model is found by its place in the list, because its id has just changed to 256 bytes. No
  // further replacement through the helper could find Model-Two after this.
  m = &provider(kId)->models[1];
  EXPECT_EQ(m->id, std::string(256, 'i'));
  EXPECT_EQ(m->displayName.size(), 256u);
}

// The definition's shape is read with the whole argument, before any counter; the counters
// before the limits; the limits before the field check.
TEST_F(ModelsProviderMethods, ADefinitionIsReadWholeAndInItsOrder) {
  const std::string before = file();
  // The rows with two faults fix the order of reading. An unknown member wins over the revision
  // "05", "05" wins over a limit of "0", and a limit of "01" wins over an empty id. An output
  // limit of 2^64 is not a readable number and gives InvalidBridgeId, while "0" is readable and is
  // refused as a value.
  const struct {
    const char* what;
    std::string definition;
    std::string_view revision;
    std::string reply;
  } kCases[] = {
      {"an unknown member of the definition", R"({"id":"m","name":"x"})", "5", failed("InvalidBridgePayload")},
      {"an unknown member of the metadata", R"({"id":"m","metadata":{"limits":{}}})", "5",
       failed("InvalidBridgePayload")},
      {"an unknown output member", R"({"id":"m","metadata":{"capabilities":{"output":{"embeddings":true}}}})", "5",
       failed("InvalidBridgePayload")},
      {"a member given twice", R"({"id":"m","id":"n"})", "5", failed("InvalidBridgePayload")},
      {"no id", R"({"displayName":"x"})", "5", failed("InvalidBridgePayload")},
      {"an id as a number", R"({"id":1})", "5", failed("InvalidBridgePayload")},
      {"a display name as a number", R"({"id":"m","displayName":1})", "5", failed("InvalidBridgePayload")},
      {"a display name null", R"({"id":"m","displayName":null})", "5", failed("InvalidBridgePayload")},
      {"metadata null", R"({"id":"m","metadata":null})", "5", failed("InvalidBridgePayload")},
      {"capabilities null", R"({"id":"m","metadata":{"capabilities":null}})", "5", failed("InvalidBridgePayload")},
      {"a tri-state as a string", R"({"id":"m","metadata":{"capabilities":{"batch":"true"}}})", "5",
       failed("InvalidBridgePayload")},
      {"a display name of 257 bytes", R"({"id":"m","displayName":")" + std::string(257, 'd') + R"("})", "5",
       failed("InvalidBridgePayload")},
      {"an output limit of 0", R"({"id":"m","metadata":{"maxOutputTokens":"0"}})", "5",
       failed("InvalidBridgePayload")},
      {"an output limit past 64 bits", R"({"id":"m","metadata":{"maxOutputTokens":"18446744073709551616"}})", "5",
       failed("InvalidBridgeId")},
      {"a shape fault before a counter fault", R"({"id":"m","name":"x"})", "05", failed("InvalidBridgePayload")},
      {"a missing id before a counter fault", R"({"displayName":"x"})", "05", failed("InvalidBridgePayload")},
      {"a counter fault before a limit of 0", R"({"id":"m","metadata":{"maxInputTokens":"0"}})", "05",
       failed("InvalidBridgeId")},
      {"a limit fault before the field check", R"({"id":"","metadata":{"maxInputTokens":"01"}})", "5",
       failed("InvalidBridgeId")},
  };
  for (const auto& c : kCases) {
    // The catalog generation is the current one, so only the definition and the revision differ
    // from an addition that would be accepted.
    EXPECT_EQ(router_.call("orvane.models.customModels.add", addPayload(kId, c.definition, c.revision, "2")), c.reply)
        << c.what;
    EXPECT_EQ(bridge_.inUse, 0u) << c.what;
  }
  EXPECT_EQ(file(), before);
}

// What each model method hands over: the request of its kind with its counters in their places,
// through the models front's entry; the front's outcome is the reply.
TEST_F(ModelsProviderMethods, EachModelMethodHandsItsRequestToTheFront) {
  // Collects what the front is given, one entry per call, to be compared when all four calls have
  // returned.
  struct Seen {
    // The copies keep the kind and the counters. Their texts still point into the payload of a
    // call that is over, so they must not be read later.
    std::vector<models::ModelsOperation> ops;
    std::vector<std::string> texts;  // provider id, model id and definition id of each
  } seen;
  // Only runOperation is set, since the four model methods use no other entry of the front.
  ModelsFront front;
  front.context = &seen;
  front.runOperation = [](void* context, const models::ModelsOperation& op) noexcept {
    auto& s = *static_cast<Seen*>(context);
    s.ops.push_back(op);
    // Copies the three texts while the call still holds its payload. The bars keep an empty text
    // visible: "provider||new" has no model id.
    s.texts.push_back(std::string(op.providerId) + "|" + std::string(op.modelId) + "|" + std::string(op.definition.id));
    return models::ModelsOutcome{true, 0};
  };
  context_.front = &front;
  const std::string ref = refPayload(kId, "Model-One");
  // The counters sent are nowhere near the provider's 5, 4 and 2, and the reply is accepted all
  // the same: the front takes the operation before any comparison with the store. Eleven, 22 and
  // 33 differ so that a swapped pair would show.
  EXPECT_EQ(router_.call("orvane.models.customModels.test",
                         R"({"model":)" + ref +
                             R"(,"expectedProviderRevision":"11","expectedSourceGeneration":"22","expectedCatalogGeneration":"33"})"),
            kAccepted);
  EXPECT_EQ(router_.call("orvane.models.customModels.add", addPayload(kId, R"({"id":"new"})", "12", "34")), kAccepted);
  EXPECT_EQ(router_.call("orvane.models.customModels.replace",
                         R"({"selection":)" + ref +
                             R"(,"replacement":{"id":"Model-Uno"},"expectedProviderRevision":"13","expectedCatalogGeneration":"35"})"),
            kAccepted);
  EXPECT_EQ(router_.call("orvane.models.customModels.remove",
                         R"({"selection":)" + ref + R"(,"expectedProviderRevision":"14","expectedCatalogGeneration":"36"})"),
            kAccepted);
  // Taken out again because the front and what it collects are locals of this test.
  context_.front = nullptr;
  ASSERT_EQ(seen.ops.size(), 4u);
  using Kind = models::ModelsOperationKind;
  const struct {
    Kind kind;
    // The source generation is 0 for add, replace and remove, whose payloads have no such member;
    // only the test method sends one.
    std::uint64_t revision, source, catalog;
    // An addition has no reference, so its model id is empty, and a test or a removal has no
    // definition, so its last text is empty. A replacement has both: the model to be replaced and
    // the id that takes its place.
    std::string texts;
  } kWant[] = {
      {Kind::testModel, 11, 22, 33, std::string(kId) + "|Model-One|"},
      {Kind::addModel, 12, 0, 34, std::string(kId) + "||new"},
      {Kind::replaceModel, 13, 0, 35, std::string(kId) + "|Model-One|Model-Uno"},
      {Kind::removeModel, 14, 0, 36, std::string(kId) + "|Model-One|"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.ops[i].kind, kWant[i].kind);
    EXPECT_EQ(seen.ops[i].expectedProviderRevision, kWant[i].revision);
    EXPECT_EQ(seen.ops[i].expectedSourceGeneration, kWant[i].source);
    EXPECT_EQ(seen.ops[i].expectedCatalogGeneration, kWant[i].catalog);
    EXPECT_EQ(seen.texts[i], kWant[i].texts);
  }
  EXPECT_EQ(bridge_.inUse, 0u);
}

}  // namespace
}  // namespace app
