/*
 * Checks the reader, the writer and the rule checks of the models store against one another. Two
 * sources feed the cases: fullStore builds records in memory and mostly goes through encode, read
 * and encode again, while kBase is a small text from which edit derives variants by one
 * replacement each. A variant is either accepted or must give InvalidData, so kBase itself has to
 * stay valid for the fault cases to mean something. Later tests load kBase, copy a view or clone
 * the store, break one rule in the copy and look at the error. No test shares mutable state with
 * another, so they can run in any order.
 */
#include "app/models/models_document.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;

// What an empty store must encode to, byte for byte: absent records become null, while the
// revision stays a plain 0 and the lists stay []. The size test also pads this text up to the
// limit, and a destroyed store must encode to it again.
constexpr std::string_view kEmptyDocument =
    R"({"schema":2,"sorvik":null,"default_selection":null,"selection_revision":0,)"
    R"("pending_credential_deletions":[],"custom_providers":[]})";

// Makes a 48-byte id: the 16-byte prefix and 32 hex digits, digit i being (n * 7 + i) mod 16. For
// n = 0 the digits start at 0, for n = 1 at 7, for n = 2 at e, for n = 3 at 5. Since 7 is odd, the
// first digit differs for n from 0 to 15; n = 16 would repeat the id of n = 0, which is no concern
// with 8 providers.
std::string hexId(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "custom-provider-";
  for (int i = 0; i < 32; ++i) id.push_back(kHex[(n * 7 + static_cast<std::size_t>(i)) & 15]);
  return id;
}

// A store of 8 providers with `modelsEach` models, a Sorvik source whose protocol is not yet
// known, and counters beyond 2^53 (which a double cannot hold).
ModelsStore fullStore(std::size_t modelsEach = 9) {
  // The store is valid as it stands only when modelsEach is at least 3, because the default
  // selection set at the end names "model-2". A caller asking for fewer models has to choose
  // another default before the text can be read back.
  ModelsStore store;
  store.sorvik = SorvikSource{"principal:alice", "sorvik-large", 0, 7, std::nullopt};
  // This is 9007199254740995, an odd number above 2^53, where doubles are 2 apart. A reader or
  // writer going through a double would turn it into 9007199254740996, and the round trip would
  // notice.
  store.selectionRevision = (std::uint64_t{1} << 53) + 3;
  store.pendingCredentialDeletions = {"custom-provider-old-1", "custom-provider-old-2"};
  for (std::size_t p = 0; p < kMaxCustomProviders; ++p) {
    CustomProviderRecord record;
    record.id = hexId(p);
    // The quotes and the newline must be escaped by the writer and unescaped by the reader, so the
    // round trip covers both directions of string escaping.
    record.displayName = "Provider \"" + std::to_string(p) + "\"\n";
    record.normalizedBaseUrl = "https://api" + std::to_string(p) + ".example.com/v1/messages";
    // Provider 0 gets the largest 64-bit value, 18446744073709551615, the upper edge of what the
    // reader accepts; one more is a fault case further down.
    record.providerRevision = UINT64_MAX - p;
    record.sourceGeneration = (std::uint64_t{1} << 60) + p;
    record.catalogGeneration = 1 + p;
    record.protocol = ProviderProtocol::anthropic_messages;
    record.state = ProviderState::ready;
    record.credentialStatus = CredentialStatus::ready;
    record.enabled = true;
    // Providers 0 to 3 each take a different built-in id, and 4 to 7 have none. A built-in id may
    // occur once in a store, whereas its absence may repeat.
    if (p < 4) record.builtinProviderId = static_cast<BuiltinProviderId>(p);
    for (std::size_t m = 0; m < modelsEach; ++m) {
      CustomModelRecord model;
      model.id = "model-" + std::to_string(m);
      // Model 0 has an empty display name, which is allowed for a model though not for a provider.
      // The others carry a two-byte UTF-8 character, so byte length and character count differ.
      model.displayName = m == 0 ? "" : "Model \u00e9 " + std::to_string(m);
      model.metadata.maxInputTokens = 200000 + m;
      if (m % 2 == 0) model.metadata.maxOutputTokens = 64000;
      for (std::size_t c = 0; c < kCapabilityCount; ++c) {
        // Neighbouring capabilities run through unknown, no and yes in turn, and each model shifts
        // the pattern by one: capability 0 is unknown in model 0, no in model 1 and yes in model
        // 2. A flag read into its neighbour's place would therefore change the record.
        model.metadata.capabilities[c] = static_cast<TriState>((c + m) % 3);
      }
      model.provenance = static_cast<MetadataProvenance>(m % 4);
      // Test status and ready generation have to agree. Even models are connected and carry the
      // provider's source generation, which makes them ready; odd ones failed and carry 0. A
      // connected model with 0 would be refused, and a ready provider needs at least one ready
      // model, which model 0 supplies.
      model.testStatus = m % 2 == 0 ? ModelTestStatus::connected : ModelTestStatus::failed;
      model.readySourceGeneration = m % 2 == 0 ? record.sourceGeneration : 0;
      record.models.push_back(model);
    }
    store.providers.push_back(record);
  }
  // "model-2" has an even number and is therefore ready, so the reader finds that the default
  // selection resolves. An odd model here would make the encoded text unreadable.
  store.defaultSourceId = hexId(3);
  store.defaultModelId = "model-2";
  return store;
}

TEST(ModelsDocument, EmptyStoreEncodesTheFixedDocumentAndReadsBack) {
  ModelsStore empty;
  auto text = encodeModelsDocument(empty);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kEmptyDocument);
  auto read = readModelsStoreDocument(*text);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->providers.empty());
  EXPECT_FALSE(read->hasSorvikSource());
  EXPECT_FALSE(read->hasDefaultSelection());
}

TEST(ModelsDocument, FullStoreRoundTripsByteIdentical) {
  ModelsStore store = fullStore();
  // The store's views were never built, so the writer must get everything it needs from the
  // records alone.
  auto first = encodeModelsDocument(store);
  ASSERT_TRUE(first.has_value());
  std::printf("8 x 9 document: %zu bytes\n", first->size());
  auto read = readModelsStoreDocument(*first);
  ASSERT_TRUE(read.has_value());
  // Memberwise equality over providers, models and metadata. Comparing the records as well as the
  // two texts matters: a value dropped by the writer in both passes would still give two identical
  // texts.
  EXPECT_EQ(read->providers, store.providers);
  EXPECT_EQ(read->sorvik, store.sorvik);
  EXPECT_EQ(read->selectionRevision, store.selectionRevision);
  EXPECT_EQ(read->pendingCredentialDeletions, store.pendingCredentialDeletions);
  EXPECT_EQ(read->defaultSourceId, store.defaultSourceId);
  EXPECT_EQ(read->defaultModelId, store.defaultModelId);
  auto second = encodeModelsDocument(*read);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // The null protocol can only be the Sorvik source's, whose source generation is 0; a provider's
  // protocol is not optional. The next check finds the revision of provider 0 written in full
  // digits.
  EXPECT_NE(first->find(R"("protocol":null)"), std::string::npos);
  EXPECT_NE(first->find(std::to_string(UINT64_MAX)), std::string::npos);
}

// The writer's form exactly: members in their fixed order, every absent optional as null, the
// capability groups and their members in the writer's order ("thinking": supported, adaptive,
// enabled, as the snapshot writes it too), compact, no "limits".
TEST(ModelsDocument, TheWriterWritesEveryMemberInItsFixedOrder) {
  ModelsStore store;
  // Source generation 5 obliges the source to have a protocol, the opposite pairing of the one in
  // fullStore, so here the protocol is written as a word.
  store.sorvik = SorvikSource{"pr", "sm", 5, 6, ProviderProtocol::openai_responses};
  CustomProviderRecord p;
  // State, credential status and enabled keep their defaults: configuring, missing and false. That
  // is consistent with a model that is untested and not ready, so the provider passes the writer's
  // check without further setup.
  p.id = "p";
  p.displayName = "P";
  p.normalizedBaseUrl = "https://h.example/v1/messages";
  p.providerRevision = 1;
  p.sourceGeneration = 2;
  p.catalogGeneration = 3;
  p.protocol = ProviderProtocol::anthropic_messages;
  CustomModelRecord m;
  m.id = "m";
  m.metadata.maxOutputTokens = 7;
  // Writes through a reference to m, so all flags must be set before m is copied into p.models
  // below; a call after that copy would not reach the store.
  const auto set = [&m](Capability c, TriState t) { m.metadata.capabilities[static_cast<std::size_t>(c)] = t; };
  set(Capability::text_input, TriState::yes);
  set(Capability::audio_input, TriState::no);
  set(Capability::output_text, TriState::yes);
  set(Capability::thinking_supported, TriState::yes);
  set(Capability::thinking_enabled, TriState::no);
  set(Capability::effort_max, TriState::yes);
  set(Capability::context_management_compact_20260112, TriState::no);
  m.provenance = MetadataProvenance::user_declared;
  p.models.push_back(m);
  store.providers.push_back(p);
  // Flags left alone appear as null, not as false, and the display name left empty appears as ""
  // because it is no optional. The key id has no field in the store, yet the writer still emits it
  // as null.
  constexpr std::string_view kExpected =
      R"({"schema":2,"sorvik":{"principal_ref":"pr","api_key_id":null,"model_id":"sm",)"
      R"("protocol":"openai_responses","source_generation":5,"selection_revision":6},)"
      R"("default_selection":null,"selection_revision":0,"pending_credential_deletions":[],)"
      R"("custom_providers":[{"id":"p","builtin_provider_id":null,"display_name":"P",)"
      R"("normalized_base_url":"https://h.example/v1/messages","protocol":"anthropic_messages",)"
      R"("state":"configuring","credential_status":"missing","enabled":false,"provider_revision":1,)"
      R"("source_generation":2,"catalog_generation":3,"models":[{"id":"m","display_name":"",)"
      R"("metadata":{"max_input_tokens":null,"max_output_tokens":7,"capabilities":{"text_input":true,)"
      R"("audio_input":false,"video_input":null,"output":{"text":true,"image":null,"audio":null,)"
      R"("video":null,"embedding":null},"image_input":null,"pdf_input":null,"batch":null,"citations":null,)"
      R"("code_execution":null,"structured_outputs":null,"thinking":{"supported":true,"adaptive":null,)"
      R"("enabled":false},"effort":{"supported":null,"low":null,"medium":null,"high":null,"max":true},)"
      R"("context_management":{"supported":null,"clear_thinking_20251015":null,)"
      R"("clear_tool_uses_20250919":null,"compact_20260112":false}}},)"
      R"("metadata_provenance":"user_declared","test_status":"untested","ready_source_generation":0}]}]})";
  const auto text = encodeModelsDocument(store);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kExpected);
  // Reading the text back guards the expected string itself: a form that the writer produces but
  // the reader refuses would fail here.
  const auto read = readModelsStoreDocument(*text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->providers, store.providers);
}

// Every capability is written, null or not, so a model takes about 700 bytes: 8 providers of 16
// models cannot fit the 65,536 bytes the reader accepts, and the writer refuses such a store
// instead of leaving a file that start-up could not read.
TEST(ModelsDocument, DocumentPastTheReadLimitIsNeverEncoded) {
  // 8 times 16 models at about 700 bytes each come to roughly 89,600 bytes, well past the limit.
  // No count is exceeded, since 8 and 16 are both permitted, so the size is what must stop the
  // writer.
  EXPECT_THAT(encodeModelsDocument(fullStore(kMaxModelsPerProvider)), ErrorIs(Error::InvalidData));
}

// The writer's bound is the reader's: a document of exactly 65,536 bytes is written and reads
// back, and one byte more is refused.
TEST(ModelsDocument, AnEncodedDocumentMayFillTheReadLimitExactly) {
  // Uses the default of 9 models a provider, which leaves room below the limit and leaves the
  // names enough space to fill it. Both conditions are checked, by ASSERT_LT and by the result of
  // grow.
  ModelsStore store = fullStore();
  const auto base = encodeModelsDocument(store);
  ASSERT_TRUE(base.has_value());
  ASSERT_LT(base->size(), kMaxModelsDocumentBytes);
  // Lengthens the models' display names (at most 256 bytes each) by `bytes` in all.
  const auto grow = [&store](std::size_t bytes) {
    // Fills the names in order, each up to 256 bytes, before moving to the next. An 'x' needs no
    // escape, so one byte added to a name is exactly one byte added to the text. With 300 bytes to
    // place, model 0 of the first provider takes 256 and model 1 takes the other 44.
    for (CustomProviderRecord& p : store.providers) {
      for (CustomModelRecord& m : p.models) {
        const std::size_t room = std::min(bytes, 256 - m.displayName.size());
        m.displayName.append(room, 'x');
        bytes -= room;
      }
    }
    // False means that the names were full before all bytes were placed. The text would then be
    // shorter than intended and the exact-size check would say nothing, hence the ASSERT_TRUE
    // around each call.
    return bytes == 0;
  };
  ASSERT_TRUE(grow(kMaxModelsDocumentBytes - base->size()));
  // The limit is inclusive: 65,536 bytes pass in both the writer and the reader, and the single
  // extra byte below turns the same store into InvalidData.
  const auto full = encodeModelsDocument(store);
  ASSERT_TRUE(full.has_value()) << errorName(full.error());
  EXPECT_EQ(full->size(), kMaxModelsDocumentBytes);
  EXPECT_TRUE(readModelsStoreDocument(*full).has_value());
  ASSERT_TRUE(grow(1));
  EXPECT_THAT(encodeModelsDocument(store), ErrorIs(Error::InvalidData));
}

TEST(ModelsDocument, SeventeenModelsAreRefused) {
  ModelsStore store = fullStore(2);
  // Dropping providers 1 to 7 also drops the one that fullStore's default names, so the default is
  // pointed at a ready model of the remaining provider. Without that the reader would refuse the
  // text for its selection and not for its model count.
  store.providers.resize(1);
  store.defaultSourceId = store.providers[0].id;
  store.defaultModelId = "model-0";
  for (std::size_t m = 2; m < kMaxModelsPerProvider; ++m) {
    // Copies model 1, which failed and is not ready, so the added models need no generation or
    // test state of their own. They only need a new id, since ids are unique within a provider.
    // push_back accepts an element of the same vector even when it has to reallocate.
    store.providers[0].models.push_back(store.providers[0].models[1]);
    store.providers[0].models.back().id = "model-" + std::to_string(m);
  }
  // Establishes that 16 models are accepted on both sides, so the refusals that follow come from
  // the seventeenth.
  auto sixteen = encodeModelsDocument(store);
  ASSERT_TRUE(sixteen.has_value());
  ASSERT_TRUE(readModelsStoreDocument(*sixteen).has_value());
  CustomModelRecord extra = store.providers[0].models[1];
  extra.id = "model-16";
  store.providers[0].models.push_back(extra);
  EXPECT_THAT(encodeModelsDocument(store), ErrorIs(Error::InvalidData));
  // The same seventeenth model written into the text by hand.
  std::string text = *sixteen;
  // "model-15" is the last model of the only provider. The "]}]}" after it closes the models
  // array, the provider, the provider array and the document, so the text from last up to end is
  // exactly that model's object.
  std::size_t last = text.rfind(R"({"id":"model-15")");
  std::size_t end = text.find("]}]}", last);
  ASSERT_NE(end, std::string::npos);
  std::string model = text.substr(last, end - last);
  // The 16 bytes replaced are {"id":"model-15", and the new piece is just as long. The object
  // stays well formed and gets an id of its own, so the duplicate-id rule cannot be what refuses
  // it.
  model.replace(0, 16, R"({"id":"model-16")");
  text.insert(end, "," + model);
  EXPECT_THAT(readModelsStoreDocument(text), ErrorIs(Error::InvalidData));
  // Takes the inserted object and its comma out again. Getting the accepted text back proves that
  // the insertion was the only difference between the accepted and the refused document.
  text.erase(text.find(R"(,{"id":"model-16")"), model.size() + 1);
  EXPECT_TRUE(text == *sixteen);
}

// A small valid document that the cases below edit by replacing one piece of text.
constexpr std::string_view kBase = R"({"schema":2,
 "sorvik":{"principal_ref":"p","api_key_id":null,"model_id":"s1","protocol":"openai_responses",
           "source_generation":5,"selection_revision":9},
 "default_selection":{"source_id":"custom-provider-a","model_id":"m1"},
 "selection_revision":3,
 "pending_credential_deletions":["custom-provider-gone"],
 "custom_providers":[{"id":"custom-provider-a","builtin_provider_id":"kimi","display_name":"A",
   "normalized_base_url":"https://a.example.com/v1/messages","protocol":"anthropic_messages",
   "state":"ready","credential_status":"ready","enabled":true,"provider_revision":1,
   "source_generation":4,"catalog_generation":2,
   "models":[{"id":"m1","display_name":"","metadata":{"max_input_tokens":10,"capabilities":{"thinking":{"supported":true}}},
              "metadata_provenance":"unknown","test_status":"connected","ready_source_generation":4},
             {"id":"m2","display_name":"two","metadata":{},
              "metadata_provenance":"user_declared","test_status":"untested","ready_source_generation":0}]}]})";

// Replaces the first occurrence only, so a caller whose piece occurs more than once must include
// enough of its surroundings. "enabled":true can stand alone, whereas the second model's ready
// generation is picked by naming its test status with it.
std::string edit(std::string_view from, std::string_view to) {
  std::string text(kBase);
  std::size_t at = text.find(from);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns a string. A piece that is not found is reported, and the base text
  // comes back unedited.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Gives the tail of a document: a comma, a second provider and the brackets that close the
// provider array and the document. Callers put it in place of the base's final "}]}]}", after a
// "}]}" that ends the first provider. The builtin argument is inserted as raw JSON, so a word must
// bring its own quotes while null must not. Having no models, the provider has to be configuring.
std::string providerB(std::string_view id, std::string_view builtin) {
  return std::string(R"(,{"id":")") + std::string(id) + R"(","builtin_provider_id":)" + std::string(builtin) +
         R"(,"display_name":"B","normalized_base_url":"https://b.example.com/responses","protocol":0,)"
         R"("state":"configuring","credential_status":"missing","enabled":false,"provider_revision":1,)"
         R"("source_generation":1,"catalog_generation":1,"models":[]}]})";
}

// The anchor for every edited case: were the base refused, all the fault cases would pass without
// testing their rule. It also shows that white space between tokens is accepted, although the
// writer produces none.
TEST(ModelsDocument, BaseDocumentIsAccepted) {
  auto store = readModelsStoreDocument(kBase);
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->providers.size(), 1u);
  EXPECT_EQ(store->providers[0].builtinProviderId, BuiltinProviderId::kimi);
  EXPECT_EQ(store->providers[0].models[0].metadata.get(Capability::thinking_supported), TriState::yes);
  // The file gives only "supported", so the other members of "thinking" read as unknown. A member
  // that is absent and one that is null end up the same.
  EXPECT_EQ(store->providers[0].models[0].metadata.get(Capability::thinking_enabled), TriState::unknown);
  EXPECT_EQ(store->sorvik.protocol, ProviderProtocol::openai_responses);
  EXPECT_EQ(store->defaultModelId, "m1");
}

// An object member's flags are found by name, whatever order a file holds them in: "thinking"
// written as "enabled", "adaptive", "supported" (or in any earlier writer's order) reads each
// flag into its own place and writes back in the writer's order.
TEST(ModelsDocument, ObjectMembersInAnyOrderReadIntoTheirOwnFlags) {
  // All three texts describe the same flags, so one set of expectations serves them. The last
  // omits "supported" where the others write null. A reader that assigned by position would put
  // the true of the first text into "supported".
  const struct {
    const char* thinking;
  } cases[] = {
      {R"({"enabled":true,"adaptive":false,"supported":null})"},
      {R"({"supported":null,"enabled":true,"adaptive":false})"},
      {R"({"adaptive":false,"enabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thinking);
    auto store = readModelsStoreDocument(edit(R"("thinking":{"supported":true})", std::string(R"("thinking":)") + c.thinking));
    ASSERT_TRUE(store.has_value());
    const ModelMetadata& m = store->providers[0].models[0].metadata;
    EXPECT_EQ(m.get(Capability::thinking_supported), TriState::unknown);
    EXPECT_EQ(m.get(Capability::thinking_adaptive), TriState::no);
    EXPECT_EQ(m.get(Capability::thinking_enabled), TriState::yes);
    const auto text = encodeModelsDocument(*store);
    ASSERT_TRUE(text.has_value());
    // The output order depends on the table and not on the file, so reading a document and writing
    // it again normalizes it, and the omitted member comes back as an explicit null.
    EXPECT_NE(text->find(R"("thinking":{"supported":null,"adaptive":false,"enabled":true})"), std::string::npos);
  }
}

TEST(ModelsDocument, AcceptsTheReadersAlternativeForms) {
  // The replacement is an owned string because some cases build theirs at run time; a string_view
  // would point at a temporary already destroyed when the loop runs.
  struct Case {
    std::string_view name, from;
    std::string to;
  };
  const Case kCases[] = {
      {"u64 as a string", R"("provider_revision":1)", R"("provider_revision":"1")"},
      {"u64 in exponent form", R"("catalog_generation":2)", R"("catalog_generation":0.2e1)"},
      {"u64 with a zero fraction", R"("catalog_generation":2)", R"("catalog_generation":2.000)"},
      {"enumeration ordinal", R"("state":"ready")", R"("state":1)"},
      {"limits is discarded", R"("metadata":{})", R"("metadata":{"limits":{"any":[1,2]}})"},
      {"limits nested deep is discarded", R"("metadata":{})",
       R"("metadata":{"limits":)" + std::string(40, '[') + std::string(40, ']') + "}"},
      {"white space after the object", R"(}]}]})", "}]}]} \n\t"},
      {"absent api_key_id", R"("api_key_id":null,)", ""},
      {"absent builtin id", R"("builtin_provider_id":"kimi",)", ""},
      {"sorvik principal of 256 bytes", R"("principal_ref":"p")", "\"principal_ref\":\"" + std::string(256, 'p') + "\""},
      {"a failed model ready under its provider's binding",
       R"("test_status":"untested","ready_source_generation":0)", R"("test_status":"failed","ready_source_generation":4)"},
      {"32 pending deletions", R"(["custom-provider-gone"])", [] {
         // Builds ["d0",...,"d31"], 32 distinct ids and thus exactly
         // kMaxPendingCredentialDeletions. The comma goes before every entry but the first. The
         // fault table has the same list with one entry more.
         std::string list = "[";
         for (int i = 0; i < 32; ++i) list += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
         return list + "]";
       }()},
      {"one kimi and one without a built-in id", R"(}]}]})", "}]}" + providerB("custom-provider-b", "null")},
      {"http to the loopback address with a port", "https://a.example.com/v1/messages",
       "http://127.0.0.1:8080/v1/messages"},
      {"schema 1 with a key and a sorvik: source",
       R"("schema":2,)", R"("schema":1,)"},  // api_key_id is null here, so this must fail below
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Changing the schema number alone leaves the key id null, which schema 1 does not accept;
    // that text is one of the fault cases. The valid schema 1 form needs the further edits made
    // after this loop.
    if (c.name.starts_with("schema 1")) continue;
    EXPECT_TRUE(readModelsStoreDocument(edit(c.from, c.to)).has_value());
  }
  // Schema 1: the key id is a text and a "sorvik:" source id becomes "sorvik".
  std::string schema1 = edit(R"("schema":2,)", R"("schema":1,)");
  // 17 is the length of "api_key_id":null. The lengths in these replacements are counted by hand
  // and must change together with the text searched for, or a piece of the old text would stay
  // behind.
  schema1.replace(schema1.find(R"("api_key_id":null)"), 17, R"("api_key_id":"k")");
  // The model has to be "s1" as well, because a default on the Sorvik source resolves only with
  // that source's current model. The 47 bytes cover both members, source id and model id.
  schema1.replace(schema1.find(R"("source_id":"custom-provider-a","model_id":"m1")"), 47,
                  R"("source_id":"sorvik:acct","model_id":"s1")");
  auto store = readModelsStoreDocument(schema1);
  ASSERT_TRUE(store.has_value());
  // The account part after the colon is discarded. What the store holds is the bare id that
  // kSorvikSourceId names and that schema 2 writes.
  EXPECT_EQ(store->defaultSourceId, "sorvik");
  EXPECT_EQ(store->defaultModelId, "s1");
  // Only the seven bytes "sorvik:" are the old form, and the old key id is a text or nothing.
  const struct {
    std::string_view name, from, to;
  } kSchema1Faults[] = {
      {"source id without the colon", R"("source_id":"sorvik:acct")", R"("source_id":"sorvikacct")"},
      {"key id of a number", R"("api_key_id":"k")", R"("api_key_id":5)"},
  };
  // Each fault starts again from the accepted schema 1 text, so the two do not add up.
  for (const auto& f : kSchema1Faults) {
    SCOPED_TRACE(f.name);
    std::string text = schema1;
    text.replace(text.find(f.from), f.from.size(), f.to);
    EXPECT_THAT(readModelsStoreDocument(text), ErrorIs(Error::InvalidData));
  }
  // The same conversion is not made for schema 2.
  std::string schema2 = schema1;
  // The key id goes back to null in the next step because schema 2 refuses a text there. That
  // leaves "sorvik:acct" as the source id to be refused, now taken literally and matching no
  // provider.
  schema2.replace(schema2.find(R"("schema":1,)"), 11, R"("schema":2,)");
  schema2.replace(schema2.find(R"("api_key_id":"k")"), 16, R"("api_key_id":null)");
  EXPECT_THAT(readModelsStoreDocument(schema2), ErrorIs(Error::InvalidData));
}

// Every case expects the same error, as the reader does not tell which rule failed. A case may
// break several rules at once: a connected model with ready generation 0 also leaves its ready
// provider without a ready model and the default unresolved. An edit that misses its mark leaves
// the valid base, which the reader accepts, so the case fails visibly.
TEST(ModelsDocument, EveryFaultIsInvalidData) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  std::string sixteen;
  std::string nine;
  // Collects d0 to d32, 33 entries and one past the limit. They are all different, so the
  // uniqueness rule does not hide the count.
  for (int i = 0; i < 33; ++i) sixteen += (i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
  const Case kCases[] = {
      {"empty", ""},
      {"open brace", "{"},
      {"second value after the object", std::string(kBase) + " {}"},
      {"schema 3", edit(R"("schema":2,)", R"("schema":3,)")},
      // "schema" is a 32-bit integer, not a u64: neither the string nor the fraction form.
      {"schema as a string", edit(R"("schema":2,)", R"("schema":"2",)")},
      {"schema in fraction form", edit(R"("schema":2,)", R"("schema":2.0,)")},
      {"schema in exponent form", edit(R"("schema":2,)", R"("schema":0.2e1,)")},
      {"api_key_id in schema 2", edit(R"("api_key_id":null)", R"("api_key_id":"k")")},
      {"schema 1 without api_key_id", edit(R"("schema":2,)", R"("schema":1,)")},
      {"protocol with source generation 0", edit(R"("source_generation":5)", R"("source_generation":0)")},
      {"no protocol with a source generation", edit(R"("protocol":"openai_responses",)", "")},
      {"sorvik selection revision 0", edit(R"("selection_revision":9)", R"("selection_revision":0)")},
      {"sorvik principal of 257 bytes", edit(R"("principal_ref":"p")", "\"principal_ref\":\"" + std::string(257, 'p') + "\"")},
      {"sorvik model of 257 bytes", edit(R"("model_id":"s1")", "\"model_id\":\"" + std::string(257, 's') + "\"")},
      {"sorvik principal empty", edit(R"("principal_ref":"p")", R"("principal_ref":"")")},
      {"pending id equal to a provider id", edit(R"(["custom-provider-gone"])", R"(["custom-provider-a"])")},
      {"two pending ids equal", edit(R"(["custom-provider-gone"])", R"(["x","x"])")},
      {"33 pending deletions", edit(R"(["custom-provider-gone"])", "[" + sixteen + "]")},
      {"empty pending id", edit(R"(["custom-provider-gone"])", R"([""])")},
      {"pending id of 129 bytes", edit(R"(["custom-provider-gone"])", "[\"" + std::string(129, 'x') + "\"]")},
      {"two kimi", edit(R"(}]}]})", "}]}" + providerB("custom-provider-b", R"("kimi")"))},
      {"two providers with one id", edit(R"(}]}]})", "}]}" + providerB("custom-provider-a", "null"))},
      {"ready provider without a ready credential", edit(R"("credential_status":"ready")", R"("credential_status":"missing")")},
      {"ready provider disabled", edit(R"("enabled":true)", R"("enabled":false)")},
      {"configuring provider with a ready model", edit(R"("state":"ready")", R"("state":"configuring")")},
      {"connected model not ready",
       edit(R"("test_status":"connected","ready_source_generation":4)", R"("test_status":"connected","ready_source_generation":0)")},
      {"ready model untested", edit(R"("test_status":"connected")", R"("test_status":"untested")")},
      {"ready generation of another binding", edit(R"("ready_source_generation":4)", R"("ready_source_generation":3)")},
      {"failed model ready under another binding",
       edit(R"("test_status":"untested","ready_source_generation":0)", R"("test_status":"failed","ready_source_generation":3)")},
      {"provider without models not configuring",
       edit(R"(}]}]})", "}]}" + [] {
         // Changes only the state of a provider without models. As "configuring" the same provider
         // is accepted in the test above; as "disabled" it is not, since a provider has to have a
         // model before it can leave configuring.
         std::string b = providerB("custom-provider-b", "null");
         b.replace(b.find(R"("state":"configuring")"), 21, R"("state":"disabled")");
         return b;
       }())},
      {"max_input_tokens 0", edit(R"("max_input_tokens":10)", R"("max_input_tokens":0)")},
      {"thinking null", edit(R"("thinking":{"supported":true})", R"("thinking":null)")},
      {"unknown capability", edit(R"("thinking":{"supported":true})", R"("telepathy":true)")},
      {"unknown thinking member", edit(R"("thinking":{"supported":true})", R"("thinking":{"deep":true})")},
      {"tri-state as a number", edit(R"("thinking":{"supported":true})", R"("text_input":1)")},
      {"duplicate member", edit(R"("enabled":true)", R"("enabled":true,"enabled":true)")},
      {"unknown member", edit(R"("enabled":true)", R"("enabled":true,"colour":"red")")},
      {"missing member", edit(R"("catalog_generation":2,)", "")},
      {"wrong type", edit(R"("enabled":true)", R"("enabled":"true")")},
      {"unknown enumeration word", edit(R"("state":"ready")", R"("state":"Ready")")},
      {"ordinal out of range", edit(R"("state":"ready")", R"("state":3)")},
      {"provider revision 0", edit(R"("provider_revision":1)", R"("provider_revision":0)")},
      {"fractional u64", edit(R"("catalog_generation":2)", R"("catalog_generation":2.5)")},
      {"negative u64", edit(R"("catalog_generation":2)", R"("catalog_generation":-2)")},
      {"u64 past 2^64", edit(R"("catalog_generation":2)", R"("catalog_generation":18446744073709551616)")},
      {"u64 string with a sign", edit(R"("catalog_generation":2)", R"("catalog_generation":"+2")")},
      {"http to a remote host", edit("https://a.example.com", "http://a.example.com")},
      {"url path of another protocol", edit("/v1/messages", "/responses")},
      {"empty display name", edit(R"("display_name":"A")", R"("display_name":"")")},
      {"provider id of 129 bytes", edit(R"("custom_providers":[{"id":"custom-provider-a")",
                                        R"("custom_providers":[{"id":")" + std::string(129, 'a') + "\"")},
      {"two models with one id", edit(R"({"id":"m2")", R"({"id":"m1")")},
      {"model id of 257 bytes", edit(R"({"id":"m2")", "{\"id\":\"" + std::string(257, 'm') + "\"")},
      {"default selection not ready", edit(R"("model_id":"m1")", R"("model_id":"m2")")},
      {"default selection of an unknown provider", edit(R"("source_id":"custom-provider-a")", R"("source_id":"custom-provider-z")")},
      {"default selection under revision 0", edit(R"("selection_revision":3)", R"("selection_revision":0)")},
      {"sorvik default with another model", edit(R"("source_id":"custom-provider-a","model_id":"m1")",
                                                 R"("source_id":"sorvik","model_id":"s2")")},
      {"document is an array", "[]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(readModelsStoreDocument(c.text), ErrorIs(Error::InvalidData));
  }
  // Nine providers.
  ModelsStore store = fullStore();
  // Copies a provider that is valid and gives it an id of its own and no built-in id, so that no
  // uniqueness rule is touched. The count, 9 against a limit of 8, is then what the reader has to
  // refuse.
  CustomProviderRecord ninth = store.providers[7];
  ninth.id = "custom-provider-ninth";
  ninth.builtinProviderId.reset();
  store.providers.push_back(ninth);
  auto text = encodeModelsDocument(store);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(readModelsStoreDocument(*text), ErrorIs(Error::InvalidData));
}

TEST(ModelsDocument, SizeLimitIsSixtyFourKibibytes) {
  std::string text(kEmptyDocument);
  // Trailing spaces are legal after the object but count towards the size. Padding therefore
  // reaches exactly 65,536 bytes with valid content, and the one space more cannot be refused for
  // anything but length.
  text.append(kMaxModelsDocumentBytes - text.size(), ' ');
  EXPECT_TRUE(readModelsStoreDocument(text).has_value());
  text.push_back(' ');
  EXPECT_THAT(readModelsStoreDocument(text), ErrorIs(Error::InvalidData));
}

// A "limits" value nested as deep as the size limit allows is still read and dropped.
TEST(ModelsDocument, LimitsNestedAsDeepAsTheSizeAllowsIsDropped) {
  std::string text(kBase);
  const std::size_t at = text.find(R"("metadata":{})");
  ASSERT_NE(at, std::string::npos);
  // The new text adds the 9 bytes of "limits": and two brackets for each level, so the remaining
  // bytes are halved. Rounding down may leave one byte unused but never exceeds the limit. It
  // comes to about 32,000 levels; a reader calling itself once for each bracket would need as many
  // stack frames.
  const std::size_t room = (kMaxModelsDocumentBytes - text.size() - std::string_view(R"("limits":)").size()) / 2;
  // 13 is the length of "metadata":{}, the empty metadata of the second model.
  text.replace(at, 13, R"("metadata":{"limits":)" + std::string(room, '[') + std::string(room, ']') + "}");
  ASSERT_LE(text.size(), kMaxModelsDocumentBytes);
  auto store = readModelsStoreDocument(text);
  ASSERT_TRUE(store.has_value());
  // Equal to a default-made value: the dropped member sets neither a token limit nor a capability.
  EXPECT_EQ(store->providers[0].models[1].metadata, ModelMetadata{});
}

TEST(ModelsDocument, ProviderViewsAreRebuiltInPlace) {
  auto store = readModelsStoreDocument(kBase);
  ASSERT_TRUE(store.has_value());
  // The reader hands the store over with its views already built, so no first call to
  // customProviderView is needed here.
  ASSERT_EQ(store->providerViews.size(), 1u);
  // Remembers where both arrays live. The rebuild for an unchanged store must reuse that memory;
  // new addresses would mean an allocation, and spans taken earlier would point at freed memory.
  const ProviderView* providers = store->providerViews.data();
  const ModelView* models = store->modelViews.data();
  ASSERT_TRUE(customProviderView(*store).has_value());
  EXPECT_EQ(store->providerViews.data(), providers);
  EXPECT_EQ(store->modelViews.data(), models);
  ASSERT_EQ(store->providerViews[0].models.size(), 2u);
  // Ready is derived from generations: the first model carries 4, as its provider does, while the
  // second carries 0, which never counts as ready.
  EXPECT_TRUE(store->providerViews[0].models[0].ready);
  EXPECT_FALSE(store->providerViews[0].models[1].ready);
}

// An anthropic_messages request URL of exactly `bytes` bytes, its path padded with "a".
std::string messagesUrlOfBytes(std::size_t bytes) {
  // Head and tail take 22 and 12 bytes, so 2,048 bytes need 2,014 padding letters. The argument
  // must be at least 34, since the unsigned subtraction would otherwise wrap to a huge count.
  const std::string head = "https://a.example.com/", tail = "/v1/messages";
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}
// Kept at namespace scope because the change functions below are lambdas without captures, and
// because the views assigned from these strings need bytes that outlive the call.
const std::string kLongestUrl = messagesUrlOfBytes(2048);
const std::string kTooLongUrl = messagesUrlOfBytes(2049);

TEST(ModelsDocument, ValidateProviderViewNamesTheRule) {
  auto store = readModelsStoreDocument(kBase);
  ASSERT_TRUE(store.has_value());
  // A copy of the view still points into the store's records and model views, so the store has to
  // live as long as the copy does.
  ProviderView view = store->providerViews[0];
  EXPECT_TRUE(validateProviderView(view).has_value());
  struct Case {
    std::string_view name;
    // A plain function pointer, to which only a lambda without captures converts. The values used
    // must therefore be literals or objects at namespace scope.
    void (*change)(ProviderView&);
    Error want;
  };
  const Case kCases[] = {
      {"empty id", [](ProviderView& v) { v.id = ""; }, Error::FieldEmpty},
      {"long name", [](ProviderView& v) { v.displayName = std::string_view(kBase.data(), 257); }, Error::FieldTooLarge},
      {"bad UTF-8", [](ProviderView& v) { v.displayName = "\xc3"; }, Error::InvalidEncoding},
      {"bad URL", [](ProviderView& v) { v.baseUrl = "https://x/responses"; }, Error::InvalidBaseUrl},
      // A URL past 2,048 bytes is refused for its length, before its form is looked at.
      {"a URL of 2,049 bytes", [](ProviderView& v) { v.baseUrl = kTooLongUrl; }, Error::FieldTooLarge},
      {"an id of 129 bytes", [](ProviderView& v) { v.id = std::string_view(kBase.data(), 129); }, Error::FieldTooLarge},
      {"generation 0", [](ProviderView& v) { v.catalogGeneration = 0; }, Error::InvalidGeneration},
      {"no models, ready", [](ProviderView& v) { v.models = {}; }, Error::InconsistentState},
      {"ready without credential", [](ProviderView& v) { v.credentialStatus = CredentialStatus::invalid; },
       Error::InconsistentState},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case; otherwise the fault of an earlier case would remain and could be
    // the one reported.
    ProviderView changed = view;
    c.change(changed);
    EXPECT_THAT(validateProviderView(changed), ErrorIs(c.want));
  }
  ProviderView longest = view;
  // The limit for a base URL is inclusive: 2,048 bytes pass, and the table above has the case of
  // 2,049.
  longest.baseUrl = kLongestUrl;
  EXPECT_TRUE(validateProviderView(longest).has_value());
  ModelMetadata zero;
  zero.maxOutputTokens = 0;
  // Starts from the second model, which is untested and not ready. The provider is therefore set
  // to configuring below, and the token limit of 0 is the only fault left. The view holds a
  // pointer to zero, which has to stay alive until the check has run.
  ModelView models[1] = {store->modelViews[1]};
  models[0].metadata = &zero;
  ProviderView metadata = view;
  metadata.state = ProviderState::configuring;
  metadata.models = models;
  EXPECT_THAT(validateProviderView(metadata), ErrorIs(Error::InvalidMetadata));
}

// The model rules, in the order the check takes them: every model's own fields first, then the
// ids and test states, then the provider's state against its ready models.
TEST(ModelsDocument, ValidateProviderViewTakesEveryModelsFieldsBeforeTheirStates) {
  auto store = readModelsStoreDocument(kBase);
  ASSERT_TRUE(store.has_value());
  const ProviderView view = store->providerViews[0];
  const ModelView ready = store->modelViews[0];     // "m1": connected and ready
  const ModelView untested = store->modelViews[1];  // "m2": untested, not ready
  // The flag in a view can be set directly, without touching a generation. That allows
  // combinations such as connected but not ready to be put to the check on their own.
  ModelView connectedNotReady = ready;
  connectedNotReady.ready = false;
  ModelView untestedReady = untested;
  untestedReady.ready = true;
  ModelView emptyId = untested;
  emptyId.id = "";
  ModelView longName = untested;
  // The view does not own its text, so the string needs a name and a lifetime that lasts past the
  // loop.
  const std::string name257(257, 'n');
  longName.displayName = name257;
  ModelView twin = untested;
  // Shares its id with the first model and is otherwise consistent, so a list of the two breaks
  // only the uniqueness rule.
  twin.id = "m1";
  struct Case {
    std::string_view name;
    std::vector<ModelView> models;
    ProviderState state;
    Error want;
  };
  // The first two cases hold the order fixed. Their first model is already inconsistent, yet the
  // error wanted is that of a later model's field. A check that finished one model before taking
  // the next would answer InconsistentState instead.
  const Case kCases[] = {
      {"a connected model that is not ready, then an empty id", {connectedNotReady, ready, emptyId},
       ProviderState::ready, Error::FieldEmpty},
      {"an untested ready model, then a display name of 257 bytes", {untestedReady, longName},
       ProviderState::ready, Error::FieldTooLarge},
      {"two models with one id", {ready, twin}, ProviderState::ready, Error::InconsistentState},
      {"a connected model that is not ready", {connectedNotReady, untested}, ProviderState::configuring,
       Error::InconsistentState},
      {"an untested model that is ready", {untestedReady}, ProviderState::ready, Error::InconsistentState},
      {"a disabled provider with a ready model", {ready, untested}, ProviderState::disabled,
       Error::InconsistentState},
      {"a ready provider without a ready model", {untested}, ProviderState::ready, Error::InconsistentState},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProviderView changed = view;
    // A span over the case's own vector, which lives as long as the table; nothing is copied.
    changed.models = c.models;
    changed.state = c.state;
    EXPECT_THAT(validateProviderView(changed), ErrorIs(c.want));
  }
  // Ready needs the provider enabled as well as its credential.
  ProviderView disabledReady = view;
  // The credential status stays ready and the first model stays ready, so the missing enabled flag
  // alone makes the state inconsistent.
  disabledReady.enabled = false;
  EXPECT_THAT(validateProviderView(disabledReady), ErrorIs(Error::InconsistentState));

  // Sixteen models are a valid provider, a seventeenth is one too many.
  std::vector<ModelView> models;
  std::vector<std::string> ids;
  // All 17 ids are made before a view points at one. Short strings keep their bytes inside the
  // string object, so growing the vector later would move them and leave the views dangling.
  for (int i = 0; i < 17; ++i) ids.push_back("model-" + std::to_string(i));
  for (int i = 0; i < 16; ++i) {
    // The first model must be the ready one, because the provider is in state ready and needs one;
    // the other 15 are untested.
    models.push_back(i == 0 ? ready : untested);
    models.back().id = ids[static_cast<std::size_t>(i)];
  }
  ProviderView sixteen = view;
  sixteen.models = models;
  EXPECT_TRUE(validateProviderView(sixteen).has_value());
  // This may move the array that sixteen.models points to, so that view must not be used
  // afterwards. The span for the seventeenth is taken only once the vector has its final size.
  models.push_back(untested);
  models.back().id = ids[16];
  ProviderView seventeen = view;
  seventeen.models = models;
  EXPECT_THAT(validateProviderView(seventeen), ErrorIs(Error::CollectionTooLarge));
}

// A provider is checked when a command built it as well as when it is read: the writer refuses
// a store with a provider that breaks its rules, so no commit leaves a file that the next start
// could not load.
TEST(ModelsDocument, AProviderThatBreaksItsRulesIsNeverEncoded) {
  auto loaded = readModelsStoreDocument(kBase);
  ASSERT_TRUE(loaded.has_value());
  struct Case {
    std::string_view name;
    void (*change)(CustomProviderRecord&);
  };
  // The changes go to the records, not to views. With a source generation of 4, the "older source"
  // case sets the model's generation to 3: not 0, but not the provider's either, so the connected
  // model does not count as ready.
  const Case kCases[] = {
      {"an empty display name", [](CustomProviderRecord& p) { p.displayName.clear(); }},
      {"a base URL of another protocol", [](CustomProviderRecord& p) { p.protocol = ProviderProtocol::gemini_native; }},
      {"catalog generation 0", [](CustomProviderRecord& p) { p.catalogGeneration = 0; }},
      {"two models with one id", [](CustomProviderRecord& p) { p.models[1].id = "m1"; }},
      {"a connected model that is not ready", [](CustomProviderRecord& p) { p.models[0].readySourceGeneration = 0; }},
      {"a connected model ready for an older source",
       [](CustomProviderRecord& p) { p.models[0].readySourceGeneration = p.sourceGeneration - 1; }},
      {"ready while disabled", [](CustomProviderRecord& p) { p.enabled = false; }},
      {"configuring with a ready model", [](CustomProviderRecord& p) { p.state = ProviderState::configuring; }},
      {"a model limit of 0", [](CustomProviderRecord& p) { p.models[1].metadata.maxOutputTokens = 0; }},
  };
  // The unchanged store must encode; only then does a refusal in the loop speak for the change
  // made there.
  ASSERT_TRUE(encodeModelsDocument(*loaded).has_value());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own deep copy, so loaded keeps its valid state. A clone starts with
    // empty views, which means that the writer's refusal has to come from the changed records.
    auto store = cloneModelsDocument(*loaded);
    ASSERT_TRUE(store.has_value());
    c.change(store->providers[0]);
    EXPECT_THAT(encodeModelsDocument(*store), ErrorIs(Error::InvalidData));
  }
}

// The writer takes the reader's rules over the whole store as well: a model ready for a source
// generation that is not its provider's, and a provider whose id or built-in id another provider
// already has, or whose id waits for its key's deletion, are never written.
TEST(ModelsDocument, AStoreTheReaderWouldRefuseIsNeverEncoded) {
  auto loaded = readModelsStoreDocument(kBase);
  ASSERT_TRUE(loaded.has_value());
  // Two providers are needed to make one repeat the other's id or built-in id. The second has
  // neither a built-in id nor models, so the changes below do not disturb a rule of its own.
  auto withB = readModelsStoreDocument(edit(R"(}]}]})", "}]}" + providerB("custom-provider-b", "null")));
  ASSERT_TRUE(withB.has_value());
  ASSERT_TRUE(encodeModelsDocument(*withB).has_value());
  struct Case {
    std::string_view name;
    void (*change)(ModelsStore&);
  };
  const Case kCases[] = {
      {"a failed model ready for an older source",
       [](ModelsStore& s) {
         // Generation 3 against the provider's 4 makes the model not ready, and a failed model may
         // be that. The provider is set to configuring because it then has no ready model. The
         // result satisfies validateProviderView, whose view holds only the ready flag, so the
         // writer has to compare the generations itself.
         CustomProviderRecord& p = s.providers[0];
         p.models[0].testStatus = ModelTestStatus::failed;
         p.models[0].readySourceGeneration = p.sourceGeneration - 1;
         p.state = ProviderState::configuring;
       }},
      {"two providers with one id", [](ModelsStore& s) { s.providers[1].id = s.providers[0].id; }},
      {"two providers with one built-in id",
       [](ModelsStore& s) { s.providers[1].builtinProviderId = s.providers[0].builtinProviderId; }},
      {"a provider whose key waits for deletion",
       [](ModelsStore& s) { s.providers[1].id = s.pendingCredentialDeletions[0]; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto store = cloneModelsDocument(*withB);
    ASSERT_TRUE(store.has_value());
    // The pending-deletion case gives the second provider the id "custom-provider-gone", which the
    // base lists as still to be deleted. A provider under that name would lose its key when the
    // deletion is carried out.
    c.change(*store);
    EXPECT_THAT(encodeModelsDocument(*store), ErrorIs(Error::InvalidData));
  }
}

TEST(ModelsDocument, SorvikSelectionMovesAFollowingDefault) {
  ModelsStore store;
  // The initial values are, in order, principal, model, protocol, source generation, Sorvik
  // selection revision and new selection revision. No default exists yet, so the last must be
  // absent. Generation 0 goes with no protocol.
  ASSERT_TRUE(applySorvikSelection(store, {"p", "s1", std::nullopt, 0, 5, std::nullopt}).has_value());
  store.defaultSourceId = "sorvik";
  store.defaultModelId = "s1";
  store.selectionRevision = 11;
  // Following default: a new selection revision is required, non-zero and new.
  EXPECT_THAT(applySorvikSelection(store, {"p", "s2", std::nullopt, 0, 6, std::nullopt}), ErrorIs(Error::InvalidData));
  // 11 is the revision the store already has. Revisions are compared for equality only, so reusing
  // it would hide the change from a holder of the old value.
  EXPECT_THAT(applySorvikSelection(store, {"p", "s2", std::nullopt, 0, 6, 11}), ErrorIs(Error::InvalidData));
  // An unchanged Sorvik selection revision with another model is refused.
  EXPECT_THAT(applySorvikSelection(store, {"p", "s2", std::nullopt, 0, 5, 12}), ErrorIs(Error::InvalidData));
  // Everything a following default needs comes together: 6 differs from 5, 12 differs from 11, and
  // generation 3 brings a protocol. Source and default change in one call, so the default never
  // names a model that the source no longer has.
  ASSERT_TRUE(applySorvikSelection(store, {"p", "s2", ProviderProtocol::gemini_native, 3, 6, 12}).has_value());
  EXPECT_EQ(store.defaultModelId, "s2");
  EXPECT_EQ(store.selectionRevision, 12u);
  EXPECT_EQ(store.sorvik.protocol, ProviderProtocol::gemini_native);
  // A default elsewhere stays, and then no selection revision may be given.
  store.defaultSourceId = "custom-provider-a";
  // The default now names another source, so it does not follow, and a new selection revision is a
  // breach even though 13 would be a fresh value.
  EXPECT_THAT(applySorvikSelection(store, {"p", "s3", ProviderProtocol::gemini_native, 3, 7, 13}),
              ErrorIs(Error::InvalidData));
  // The same selection without that revision is accepted, and the default's model keeps its "s2"
  // while the source moves on to "s3".
  ASSERT_TRUE(applySorvikSelection(store, {"p", "s3", ProviderProtocol::gemini_native, 3, 7, std::nullopt}).has_value());
  EXPECT_EQ(store.defaultModelId, "s2");
  // Protocol presence follows the source generation.
  EXPECT_THAT(applySorvikSelection(store, {"p", "s4", std::nullopt, 3, 8, std::nullopt}), ErrorIs(Error::InvalidData));
  // An empty principal means that there is no source, so it cannot be installed as one.
  EXPECT_THAT(applySorvikSelection(store, {"", "s4", std::nullopt, 0, 8, std::nullopt}), ErrorIs(Error::InvalidData));
}

TEST(ModelsDocument, DefaultSelectionResolvesReadyOrReconfiguringModelsCaseSensitively) {
  auto store = readModelsStoreDocument(kBase);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(defaultSelectionResolves(*store, "custom-provider-a", "m1"));
  EXPECT_FALSE(defaultSelectionResolves(*store, "custom-provider-a", "M1"));
  EXPECT_FALSE(defaultSelectionResolves(*store, "custom-provider-a", "m2"));
  EXPECT_TRUE(defaultSelectionResolves(*store, "sorvik", "s1"));
  EXPECT_FALSE(defaultSelectionResolves(*store, "sorvik", "S1"));
  EXPECT_FALSE(defaultSelectionResolves(*store, "custom-provider-A", "m1"));
  // A provider configuring again after its key was replaced keeps the default on its model.
  CustomProviderRecord& p = store->providers[0];
  // Builds the state after a key replacement by hand: no model is ready any more and all are
  // untested, which is what a configuring provider requires.
  p.state = ProviderState::configuring;
  for (CustomModelRecord& m : p.models) {
    m.testStatus = ModelTestStatus::untested;
    m.readySourceGeneration = 0;
  }
  EXPECT_TRUE(defaultSelectionResolves(*store, "custom-provider-a", "m1"));
  // While the provider is configuring, being listed is enough. "m2" resolves now although it did
  // not above, when the provider was ready and the model was not; an id that is not listed still
  // fails.
  EXPECT_TRUE(defaultSelectionResolves(*store, "custom-provider-a", "m2"));
  EXPECT_FALSE(defaultSelectionResolves(*store, "custom-provider-a", "M1"));
  EXPECT_FALSE(defaultSelectionResolves(*store, "custom-provider-a", "m9"));
  // Only a provider configuring again keeps it: a disabled one does not.
  p.state = ProviderState::disabled;
  EXPECT_FALSE(defaultSelectionResolves(*store, "custom-provider-a", "m1"));
}

// A pending deletion leaves the list as the first entry equal to its id, the later entries
// moving down in their order; an id not listed is InvalidProvider and changes nothing.
TEST(ModelsDocument, APendingDeletionIsRemovedByItsFirstEntry) {
  ModelsStore store;
  // "a" is listed twice on purpose. Removing it once must leave the second entry where it stands
  // relative to "b" and "c", which tells removal of the first match from removal of all matches.
  store.pendingCredentialDeletions = {"a", "b", "a", "c"};
  ASSERT_TRUE(removePendingCredentialDeletion(store, "a").has_value());
  EXPECT_EQ(store.pendingCredentialDeletions, (std::vector<std::string>{"b", "a", "c"}));
  // Takes the last entry, where nothing has to move down.
  ASSERT_TRUE(removePendingCredentialDeletion(store, "c").has_value());
  EXPECT_EQ(store.pendingCredentialDeletions, (std::vector<std::string>{"b", "a"}));
  // Ids are compared exactly, so the other case does not match, and an empty id is treated like
  // one that is not listed.
  EXPECT_THAT(removePendingCredentialDeletion(store, "A"), ErrorIs(Error::InvalidProvider));
  EXPECT_THAT(removePendingCredentialDeletion(store, ""), ErrorIs(Error::InvalidProvider));
  EXPECT_EQ(store.pendingCredentialDeletions, (std::vector<std::string>{"b", "a"}));
}

// Forgetting the default selection empties both texts and gives their memory back, and leaves
// the selection revision (the caller's) as it was: the store then encodes no default selection.
TEST(ModelsDocument, ClearingTheDefaultSelectionEmptiesAndReleasesBothTexts) {
  ModelsStore store;
  // 200 and 300 bytes are more than a string keeps inside itself in the common libraries, so both
  // texts own heap memory that can be given back.
  store.defaultSourceId = std::string(200, 's');
  store.defaultModelId = std::string(300, 'm');
  store.selectionRevision = 9;
  clearDefaultSelection(store);
  EXPECT_TRUE(store.defaultSourceId.empty());
  EXPECT_TRUE(store.defaultModelId.empty());
  // Emptying a string with clear() usually keeps its buffer. A capacity equal to that of a new
  // string shows that the memory was released.
  EXPECT_EQ(store.defaultSourceId.capacity(), std::string().capacity());
  EXPECT_EQ(store.defaultModelId.capacity(), std::string().capacity());
  // The revision stays 9, so a caller that clears the selection has to set a new one itself for
  // others to see the change.
  EXPECT_EQ(store.selectionRevision, 9u);
  auto encoded = encodeModelsDocument(store);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_NE(encoded->find(R"("default_selection":null)"), std::string::npos) << *encoded;
}

TEST(ModelsDocument, CloneIsDeepAndDestroyEmpties) {
  ModelsStore store = fullStore();
  auto copy = cloneModelsDocument(store);
  ASSERT_TRUE(copy.has_value());
  // Were the records shared, this change would show in the original, which is checked next.
  copy->providers[0].models[0].id = "changed";
  EXPECT_EQ(store.providers[0].models[0].id, "model-0");
  destroyModelsDocument(store);
  EXPECT_TRUE(store.providers.empty());
  // The text covers the plain fields too: the selection revision, set to 2^53 + 3 in fullStore,
  // has to be 0 again, and the Sorvik source, the default and the pending deletions have to be
  // gone.
  EXPECT_EQ(*encodeModelsDocument(store), kEmptyDocument);
}

}  // namespace
}  // namespace app::models
