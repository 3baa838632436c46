/*
 * Runs readModelCatalogPage over JSON bodies built in memory, then checks the two functions that
 * turn a fetch error into a reported error and an outcome number. Small builders wrap entries into
 * a page, so a case can state just the fragment that matters; a case that needs a member elsewhere
 * in the page spells out the whole body. Larger groups of cases are tables walked by a loop, with
 * a name or trace telling which row failed. The tests share no state. Many cases sit at the edge
 * of a limit, so moving a limit, a precedence or the order of two checks in the reader changes a
 * result here.
 */
#include "app/models/catalog_page.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::models {
namespace {

using testing_support::ErrorIs;

// Pastes both arguments into the JSON as they are, with no escaping, so extra must be empty or
// start with a comma. The default declares the messages endpoint because an entry without a
// supported protocol is left out of the result; passing "" gives such an entry, still well formed.
std::string entry(std::string_view id, std::string_view extra = R"(,"capabilities":{"endpoints":{"messages":{"supported":true}}})") {
  return R"({"id":")" + std::string(id) + R"(","object":"model","type":"model")" + std::string(extra) + "}";
}
// hasMore is raw JSON text rather than a bool, so a case can put any value there. The entries are
// pasted between the brackets, and the caller writes the commas between them.
std::string page(std::string_view entries, std::string_view hasMore = "false") {
  return R"({"object":"list","data":[)" + std::string(entries) + R"(],"has_more":)" + std::string(hasMore) + "}";
}
// The ids m0, m1 and so on are all different, because a repeated id would fail the page with
// ProtocolInvalid before its entry count could be tested.
std::string many(std::size_t n) {
  std::string out;
  // The comma goes before each entry but the first, so n = 0 gives an empty list and n = 2 gives
  // m0,m1 with no trailing comma.
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + entry("m" + std::to_string(i));
  return out;
}

// Sends nine entries in one page and expects five back in page order. The two that support image
// or video generation and the two without a usable endpoint drop out, which also shows that
// leaving an entry out does not disturb those after it.
TEST(CatalogPage, ModelsAreKeptByTheirEndpointsAndMappedToTheirCapabilities) {
  // The first entry mixes the ways a capability can be declared: supported true or false, null, an
  // empty object, and an unknown group that is skipped. The 1000-byte "note" of gpt-r is past the
  // 256-byte limit on values but costs nothing there, since a skipped value is not measured
  // against it.
  const std::string body = page(
      entry("claude-a", R"(,"display_name":"A","max_input_tokens":200000,"max_tokens":null,"capabilities":{)"
                        R"("batch":{"supported":true},"citations":null,"thinking":{"supported":true,"types":{"adaptive":{"supported":false},"enabled":{"supported":true}}},)"
                        R"("input":{"text":{"supported":true},"pdf":{}},"output":{"embedding":{"supported":true}},)"
                        R"("context_management":{"supported":true,"compact_20260112":{"supported":true}},"unknown":{"x":[1,2]},)"
                        R"("endpoints":{"messages":{"supported":true},"chat_completions":{"supported":true}}})") +
      "," + entry("image-maker", R"(,"capabilities":{"endpoints":{"responses":{"supported":true},"images_generations":{"supported":true}}})") +
      "," + entry("video-maker", R"(,"capabilities":{"endpoints":{"messages":{"supported":true},"videos":{"supported":true}}})") +
      "," + entry("images-declined", R"(,"capabilities":{"endpoints":{"chat_completions":{"supported":true},"images_generations":{"supported":false},"videos":null,"embeddings":{"supported":true}}})") +
      "," + entry("no-endpoint", "") + "," + entry("null-endpoints", R"(,"capabilities":{"endpoints":null})") +
      "," + entry("gpt-r", R"(,"max_tokens":0,"note":")" + std::string(1000, 'n') + R"(","capabilities":{"endpoints":{"responses":{"supported":true},"chat_completions":{"supported":true}}})") +
      "," + entry("chat-only", R"(,"capabilities":{"endpoints":{"chat_completions":{"supported":true},"messages":{"supported":null}}})") +
      "," + entry("messages-and-responses", R"(,"capabilities":{"endpoints":{"responses":{"supported":true},"messages":{"supported":true}}})"));
  auto models = readModelCatalogPage(body);
  // The assertions end the test here on failure, since the checks below dereference the result and
  // index it up to 4.
  ASSERT_TRUE(models.has_value()) << errorName(models.error());
  ASSERT_EQ(models->size(), 5u);
  const CatalogModel& a = (*models)[0];
  EXPECT_EQ(a.id, "claude-a");
  EXPECT_EQ(a.displayName, "A");
  EXPECT_EQ(a.protocol, ProviderProtocol::anthropic_messages);
  EXPECT_EQ(a.metadata.maxInputTokens, 200000u);
  // A null limit reads as no limit given, not as a fault.
  EXPECT_FALSE(a.metadata.maxOutputTokens.has_value());
  // Covers each way to end at no: "citations" is null, "adaptive" says false, "pdf" is an empty
  // object, and "effort" and the text output are not mentioned at all. Support does not spread
  // between levels either: "thinking" is yes while its "adaptive" type stays no.
  const struct {
    Capability c;
    TriState want;
  } flags[] = {{Capability::batch, TriState::yes},
               {Capability::citations, TriState::no},
               {Capability::thinking_supported, TriState::yes},
               {Capability::thinking_adaptive, TriState::no},
               {Capability::thinking_enabled, TriState::yes},
               {Capability::text_input, TriState::yes},
               {Capability::pdf_input, TriState::no},
               {Capability::output_embedding, TriState::yes},
               {Capability::output_text, TriState::no},
               {Capability::context_management_supported, TriState::yes},
               {Capability::context_management_compact_20260112, TriState::yes},
               {Capability::effort_supported, TriState::no}};
  // The capability's number is printed on failure, as the loop would otherwise not tell which flag
  // was wrong.
  for (const auto& f : flags) EXPECT_EQ(a.metadata.get(f.c), f.want) << static_cast<int>(f.c);
  // A model read from a page has a definite answer for each capability: what the page does not
  // mention is no, so unknown must not survive the mapping.
  for (TriState t : a.metadata.capabilities) EXPECT_NE(t, TriState::unknown);
  // Declaring image or video generation leaves a model out only when it is supported.
  EXPECT_EQ((*models)[1].id, "images-declined");
  // Its image endpoint is declared unsupported and its video endpoint is null, so neither excludes
  // it. The supported embeddings endpoint does not affect the choice, which leaves chat
  // completions.
  EXPECT_EQ((*models)[1].protocol, ProviderProtocol::openai_chat_completions);
  EXPECT_EQ((*models)[2].id, "gpt-r");
  EXPECT_EQ((*models)[2].protocol, ProviderProtocol::openai_responses);
  // A limit of 0 is treated like null: the field stays empty instead of holding zero.
  EXPECT_FALSE((*models)[2].metadata.maxOutputTokens.has_value());
  // This entry also names "messages", but with "supported" null, which does not count as support
  // and so does not win over chat completions.
  EXPECT_EQ((*models)[3].protocol, ProviderProtocol::openai_chat_completions);
  // "responses" stands before "messages" in this entry, so the result shows that the protocol is
  // chosen by precedence and not by the order of the members.
  EXPECT_EQ((*models)[4].protocol, ProviderProtocol::anthropic_messages);

  // An empty list is a valid page with no models, unlike a body of zero bytes, which is refused as
  // CatalogTooLarge.
  auto empty = readModelCatalogPage(page(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // 512 is the last accepted count; the table of faults below has 513.
  EXPECT_EQ(readModelCatalogPage(page(many(512)))->size(), 512u);
}

// Each of the 26 stored capabilities is true exactly when its own declaration says supported.
TEST(CatalogPage, EachDeclaredCapabilityTurnsOnItsOwnFlagAlone) {
  const auto yes = [](std::string_view name) { return "\"" + std::string(name) + R"(":{"supported":true})"; };
  // Declares a member of a group without giving the group its own "supported". For "effort" and
  // "low" it yields "effort":{"low":{"supported":true}}, so effort_low must turn on while
  // effort_supported stays no.
  const auto in = [&](std::string_view group, std::string_view name) {
    return "\"" + std::string(group) + "\":{" + yes(name) + "}";
  };
  // The thinking types sit one level deeper than the other grouped capabilities, under "types", so
  // their rows build the nesting by hand instead of using the helper.
  const struct {
    std::string declared;
    Capability capability;
  } cases[] = {
      {yes("batch"), Capability::batch},
      {yes("citations"), Capability::citations},
      {yes("code_execution"), Capability::code_execution},
      {yes("structured_outputs"), Capability::structured_outputs},
      {R"("thinking":{"supported":true})", Capability::thinking_supported},
      {R"("thinking":{"types":)" + std::string("{") + yes("adaptive") + "}}", Capability::thinking_adaptive},
      {R"("thinking":{"types":)" + std::string("{") + yes("enabled") + "}}", Capability::thinking_enabled},
      {R"("effort":{"supported":true})", Capability::effort_supported},
      {in("effort", "low"), Capability::effort_low},
      {in("effort", "medium"), Capability::effort_medium},
      {in("effort", "high"), Capability::effort_high},
      {in("effort", "max"), Capability::effort_max},
      {R"("context_management":{"supported":true})", Capability::context_management_supported},
      {in("context_management", "compact_20260112"), Capability::context_management_compact_20260112},
      {in("context_management", "clear_tool_uses_20250919"), Capability::context_management_clear_tool_uses_20250919},
      {in("context_management", "clear_thinking_20251015"), Capability::context_management_clear_thinking_20251015},
      {in("input", "text"), Capability::text_input},
      {in("input", "image"), Capability::image_input},
      {in("input", "audio"), Capability::audio_input},
      {in("input", "video"), Capability::video_input},
      {in("input", "pdf"), Capability::pdf_input},
      {in("output", "text"), Capability::output_text},
      {in("output", "image"), Capability::output_image},
      {in("output", "audio"), Capability::output_audio},
      {in("output", "video"), Capability::output_video},
      {in("output", "embedding"), Capability::output_embedding},
  };
  // Ties the table to the stored array: a capability added to the metadata without a row here
  // fails at once. It compares counts alone, so a row listed twice in place of another would pass.
  ASSERT_EQ(std::size(cases), ModelMetadata{}.capabilities.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    // The messages endpoint is added to each row so that the entry is kept. It selects the
    // protocol and must not turn on a capability flag.
    auto models = readModelCatalogPage(
        page(entry("m", R"(,"capabilities":{)" + c.declared + R"(,"endpoints":{"messages":{"supported":true}}})")));
    ASSERT_TRUE(models.has_value()) << errorName(models.error());
    ASSERT_EQ(models->size(), 1u);
    const ModelMetadata& m = (*models)[0].metadata;
    // The array is indexed by the enum's numeric value. Checking all the positions, not just the
    // expected one, catches a declaration that also sets a neighbour's flag.
    for (std::size_t i = 0; i < m.capabilities.size(); ++i) {
      EXPECT_EQ(m.capabilities[i], i == static_cast<std::size_t>(c.capability) ? TriState::yes : TriState::no) << i;
    }
  }
}

// Each row is a page with a fault and the exact error it must give. Where two checks could apply,
// the row fixes their order: 2^64 has 20 digits and fails as a bad number, while a limit of 257
// digits fails on its length first, as CatalogFieldTooLarge.
TEST(CatalogPage, AFaultAnywhereFailsTheWholePage) {
  // A complete member, with quotes, value and trailing comma, so it can be placed right after an
  // entry's opening brace. At 300 bytes the name is past the limit although the reader has no use
  // for it: names are measured even when their values are skipped.
  const std::string longName = "\"" + std::string(300, 'k') + "\":1,";
  const struct {
    const char* what;
    std::string body;
    Error want;
  } cases[] = {
      {"has_more true", page(entry("a"), "true"), Error::ProtocolInvalid},
      {"an entry that is a list", page(R"({"id":"a","object":"list","type":"model"})"), Error::ProtocolInvalid},
      {"a string limit", page(entry("a", R"(,"max_tokens":"4096")")), Error::ProtocolInvalid},
      {"a negative limit", page(entry("a", R"(,"max_tokens":-1)")), Error::ProtocolInvalid},
      {"a fractional limit", page(entry("a", R"(,"max_input_tokens":1.5)")), Error::ProtocolInvalid},
      {"a limit past 64 bits", page(entry("a", R"(,"max_tokens":18446744073709551616)")), Error::ProtocolInvalid},
      {"an empty id", page(entry("")), Error::ProtocolInvalid},
      {"a repeated id", page(entry("a") + "," + entry("a")), Error::ProtocolInvalid},
      // The id is checked against the earlier ones before the rest of its entry is read.
      {"a repeated id before a long display name",
       page(entry("a") + "," + entry("a", R"(,"display_name":")" + std::string(257, 'd') + "\"")),
       Error::ProtocolInvalid},
      {"a repeated id of an entry left out", page(entry("a", "") + "," + entry("a")), Error::ProtocolInvalid},
      // "capabilities" may be left out, but when given it is an object.
      {"capabilities null", page(entry("a", R"(,"capabilities":null)")), Error::ProtocolInvalid},
      {"capabilities a list", page(entry("a", R"(,"capabilities":[])")), Error::ProtocolInvalid},
      {"a member given twice", page(R"({"id":"a","id":"b","object":"model","type":"model"})"), Error::ProtocolInvalid},
      {"no type", page(R"({"id":"a","object":"model"})"), Error::ProtocolInvalid},
      {"supported as a string", page(entry("a", R"(,"capabilities":{"batch":{"supported":"yes"}})")), Error::ProtocolInvalid},
      // The embeddings endpoint decides nothing, but its value is a support object all the same.
      {"an embeddings endpoint that is a number",
       page(entry("a", R"(,"capabilities":{"endpoints":{"messages":{"supported":true},"embeddings":5}})")),
       Error::ProtocolInvalid},
      {"an embeddings endpoint supported as a string",
       page(entry("a", R"(,"capabilities":{"endpoints":{"messages":{"supported":true},"embeddings":{"supported":"yes"}}})")),
       Error::ProtocolInvalid},
      {"not an object", "[]", Error::ProtocolInvalid},
      {"cut short", "{", Error::ProtocolInvalid},
      {"513 entries", page(many(513)), Error::CatalogTooLarge},
      {"an empty body", "", Error::CatalogTooLarge},
      {"an id of 257 bytes", page(entry(std::string(257, 'i'))), Error::CatalogFieldTooLarge},
      {"a long unknown name", page("{" + longName + R"("id":"a","object":"model","type":"model"})"),
       Error::CatalogFieldTooLarge},
      {"a long display name", page(entry("a", R"(,"display_name":")" + std::string(257, 'd') + "\"")),
       Error::CatalogFieldTooLarge},
      {"a limit of 257 digits", page(entry("a", R"(,"max_input_tokens":1)" + std::string(256, '0'))),
       Error::CatalogFieldTooLarge},
  };
  // The checks do not stop the loop, so one run reports all the rows that fail.
  for (const auto& c : cases) {
    EXPECT_THAT(readModelCatalogPage(c.body), ErrorIs(c.want)) << c.what;
  }
  // At the limits.
  EXPECT_TRUE(readModelCatalogPage(page(entry(std::string(256, 'i')))).has_value());
}

// A member the reader skips is not looked into, wherever it stands: a key repeated inside its
// value is no fault of the page. A member repeated in the page, in an entry or in a capability
// object is.
TEST(CatalogPage, OnlyTheObjectsTheReaderReadsMayNotRepeatAMember) {
  // Repeats "k" at two depths, in the outer object and again in an object inside a list, so a
  // check for repeats at either level would refuse it.
  const std::string repeated = R"({"k":1,"k":[{"k":2,"k":3}]})";
  const std::string kept = R"({"id":"a","object":"model","type":"model","capabilities":{"endpoints":{"messages":{"supported":true}}}})";
  // In each row a skipped value stands before something the reader still needs, such as "data" or
  // "endpoints". Getting the model back therefore also shows that reading resumes at the right
  // place after the skip.
  const struct {
    const char* what;
    std::string body;
  } skipped[] = {
      {"in the page", R"({"object":"list","meta":)" + repeated + R"(,"data":[)" + kept + R"(],"has_more":false})"},
      {"in an entry", page(entry("a", R"(,"note":)" + repeated +
                                          R"(,"capabilities":{"endpoints":{"messages":{"supported":true}}})"))},
      {"in a capability object", page(entry("a", R"(,"capabilities":{"extra":)" + repeated +
                                                     R"(,"endpoints":{"messages":{"supported":true},"x":)" +
                                                     repeated + "}}"))},
  };
  for (const auto& c : skipped) {
    auto models = readModelCatalogPage(c.body);
    ASSERT_TRUE(models.has_value()) << c.what << ": " << errorName(models.error());
    ASSERT_EQ(models->size(), 1u) << c.what;
    EXPECT_EQ((*models)[0].id, "a") << c.what;
  }
  // Three rows repeat a name the reader does not use, so names must be tracked even when their
  // values are skipped. The last repeats "supported" with the same value, which is refused all the
  // same.
  const struct {
    const char* what;
    std::string body;
  } refused[] = {
      {"the page", R"({"object":"list","data":[],"has_more":false,"meta":1,"meta":2})"},
      {"an entry", page(R"({"id":"a","object":"model","type":"model","note":1,"note":2})")},
      {"a capability object", page(entry("a", R"(,"capabilities":{"endpoints":{"messages":{"supported":true},)"
                                              R"("x":null,"x":null}})"))},
      {"a support object", page(entry("a", R"(,"capabilities":{"batch":{"supported":true,"supported":true}})"))},
  };
  for (const auto& c : refused) {
    EXPECT_THAT(readModelCatalogPage(c.body), ErrorIs(Error::ProtocolInvalid)) << c.what;
  }
}

// A page whose parse would need more than its working budget (four times the body, at least
// 64 KiB) is too large, even where the costly part is a member the reader skips.
TEST(CatalogPage, APageBeyondItsWorkingBudgetIsTooLarge) {
  // Puts count copies of value into an unread member of a page that is otherwise valid and has no
  // entries. Any refusal thus comes from the cost of the parse, and an accepted page gives an
  // empty list.
  auto withSkipped = [](std::size_t count, std::string_view value) {
    std::string extra;
    // One extra byte per value leaves room for its comma, so the text is built without growing
    // again.
    extra.reserve(count * (value.size() + 1));
    for (std::size_t i = 0; i < count; ++i) extra.append(i == 0 ? "" : ",").append(value);
    return R"({"object":"list","data":[],"has_more":false,"extra":[)" + extra + "]}";
  };
  struct Case {
    const char* name;
    std::size_t count;
    std::string_view value;
    bool tooLarge;
  };
  // Each zero costs 2 bytes of text and a 16-byte node: 18 bytes against a budget of 8 per zero.
  // Each 8-byte string costs 9 bytes of text and a node: 25 bytes against a budget of 36, but a
  // body past 2 MiB has no more than 8 MiB: 400,000 of them (10 MB) are too many, 300,000
  // (7.5 MB) are not.
  // A two-digit number costs 3 bytes of text and a node, six times its text, and a seven-digit
  // one three times its text: past the budget of four times the body, and within it.
  const Case cases[] = {{"a small skipped list within 64 KiB", 3000, "0", false},
                        {"a skipped list of 300,000 values", 300000, "0", true},
                        {"100,000 two-digit numbers", 100000, "10", true},
                        {"100,000 seven-digit numbers", 100000, "1000000", false},
                        {"300,000 strings in a body past 2 MiB", 300000, R"("abcdef")", false},
                        {"400,000 strings, past 8 MiB", 400000, R"("abcdef")", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This local hides the page() builder inside the loop.
    auto page = readModelCatalogPage(withSkipped(c.count, c.value));
    if (c.tooLarge) {
      EXPECT_THAT(page, testing_support::ErrorIs(Error::CatalogTooLarge));
    } else {
      ASSERT_TRUE(page.has_value()) << errorName(page.error());
      EXPECT_TRUE(page->empty());
    }
  }
}

// A value the reader skips may nest as deep as the working budget pays for: each open level
// costs the parse its frames, so a deep value is too large once its levels outgrow the budget,
// and never a shape fault of the page.
TEST(CatalogPage, ASkippedValueNestsAsDeepAsTheBudgetAllows) {
  // For two levels the skipped value is [[]]. It stands before "data", so the reader must get
  // through the whole nesting before it reaches the model.
  const auto nested = [](std::size_t levels) {
    const std::string kept = entry("a");
    return R"({"object":"list","extra":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"data":[)" +
           kept + R"(],"has_more":false})";
  };
  for (const std::size_t levels : {65u, 200u}) {
    SCOPED_TRACE(levels);
    auto models = readModelCatalogPage(nested(levels));
    ASSERT_TRUE(models.has_value()) << errorName(models.error());
    ASSERT_EQ(models->size(), 1u);
    // The body was a temporary that ended with the statement that read it, so this check needs the
    // model to hold its own text.
    EXPECT_EQ((*models)[0].id, "a");
  }
  // The body is only a little over 4,000 bytes, so the 64 KiB floor is its budget: about 32 bytes
  // for each of 2,000 levels, against about 327 for each of 200. The test holds as long as one
  // level's cost lies between those two, which matters when the parser's frames change size.
  EXPECT_THAT(readModelCatalogPage(nested(2000)), ErrorIs(Error::CatalogTooLarge));
}

// The transport errors by their numbers, and the outcome of every failure, at each edge of the
// ranges the fetch reports them by.
TEST(CatalogFetchErrors, TransportErrorsAndOutcomesFollowTheirRanges) {
  // OutOfMemory is reported as Cancelled here because its number falls in the range from 1 through
  // Cancelled.
  const struct {
    Error transport;
    Error reported;
  } transports[] = {
      {Error::NetworkFailed, Error::ServiceUnavailable},      {Error::NetworkNotSent, Error::ServiceUnavailable},
      {static_cast<Error>(1), Error::Cancelled},              {Error::OutOfMemory, Error::Cancelled},
      {Error::Cancelled, Error::Cancelled},                   {Error::CancelledNotSent, Error::Cancelled},
      {Error::DeadlineExceeded, Error::DeadlineExceeded},     {Error::DeadlineExceededNotSent, Error::DeadlineExceeded},
      {Error::Network, Error::CatalogTooLarge},               {Error::ResponseTooLarge, Error::CatalogTooLarge},
      {Error::InvalidConfig, Error::CatalogTooLarge},         {Error::ProtocolFailed, Error::ProtocolInvalid},
      {Error::TlsFailed, Error::ProtocolInvalid},
  };
  for (const auto& c : transports) {
    EXPECT_EQ(classifyCatalogTransport(c.transport), c.reported) << errorName(c.transport);
  }
  // The outcome depends on whether the error went through the transport mapping first. TlsFailed
  // maps to ProtocolInvalid and then gives 4, while passed in directly it gives 8; OutOfMemory
  // likewise gives 3 by way of Cancelled and 8 directly.
  const struct {
    Error error;
    std::uint8_t outcome;
  } outcomes[] = {
      {Error::Unauthorized, 1},         {Error::RateLimited, 3},          {Error::ServiceUnavailable, 3},
      {Error::Cancelled, 3},            {Error::DeadlineExceeded, 3},     {Error::CatalogTooLarge, 5},
      {Error::CatalogFieldTooLarge, 5}, {Error::ProtocolInvalid, 4},      {Error::InvalidArgument, 4},
      {Error::OutOfMemory, 8},          {Error::TlsFailed, 8},
  };
  for (const auto& c : outcomes) EXPECT_EQ(catalogFetchOutcome(c.error), c.outcome) << errorName(c.error);
}

}  // namespace
}  // namespace app::models
