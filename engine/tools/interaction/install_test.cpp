/*
 * Checks the built-in table's rows for the interaction tools: that installing gives each one a
 * text handler, and that the descriptions and schemas have their exact wording. Rows are looked up
 * by name, and a schema is compared in its serialized form. A change to a tool's wording, key
 * order or required list therefore has to be made in this table too.
 */
#include "engine/tools/interaction/install.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/tool_schema.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {
namespace {

// Serializes the schema of the named row. A fatal assertion cannot be used in a function that
// returns a value, so a missing row is recorded as a failure and an empty string returned before
// the pointer is used.
std::string schemaOf(std::string_view name) {
  const ToolRecord* row = findBuiltinTool(name);
  EXPECT_NE(row, nullptr) << name;
  if (row == nullptr) return {};
  std::string text;
  providers::writeToolSchema(row->schema, text);
  return text;
}

TEST(InteractionInstall, EachRowGetsItsTextHandler) {
  // Handlers must be installed before they are looked up, so the test does this itself and does
  // not rely on another test having run.
  installInteractionToolHandlers();
  for (const std::string_view name :
       {"AskUserQuestion", "CronCreate", "CronDelete", "CronList", "PushNotification"}) {
    SCOPED_TRACE(name);
    const ToolRecord* row = findBuiltinTool(name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->form, CallingForm::Text);
    // A row of the Text form uses only the text pointer. The outcome pointer must stay null, which
    // would catch a handler put in the wrong member.
    const ToolHandler handler = builtinHandler(*row);
    EXPECT_NE(handler.text, nullptr);
    EXPECT_EQ(handler.outcome, nullptr);
  }
}

TEST(InteractionInstall, RowsCarryTheirDescriptionsAndSchemas) {
  struct Case {
    std::string_view name, description, schema;
  };
  // The expected schemas are compact JSON in one fixed key order, split over adjacent literals
  // that the compiler joins without separators, so blanks at the seams count. The ~ delimiter is
  // needed because the text itself contains a parenthesis followed by a quote, as in "(alternative
  // to cron)", which would end a plain raw string.
  const Case cases[] = {
      {"AskUserQuestion",
       "Ask the user a multiple-choice question. This is a possibly-unavailable interactive "
       "channel; if it fails, continue with a sensible default and explain. Use only when a "
       "decision genuinely belongs to the user and cannot be inferred from the request, code, or "
       "a reasonable default.",
       R"~({"type":"object","properties":{"questions":{"type":"array","description":"List of )~"
       R"~(questions to ask the user (1-9). Prefer multiSelect when the user can pick several )~"
       R"~(options for one question, rather than splitting into many single-select questions.",)~"
       R"~("items":{"type":"object","properties":{"question":{"type":"string","description":"The )~"
       R"~(complete question to ask. Clear, specific, ends with '?'."},"header":{"type":"string",)~"
       R"~("description":"Very short label/chip for the question (max 12 chars)."},"options":)~"
       R"~({"type":"array","description":"The available choices (2-4). Each a distinct option )~"
       R"~(object.","items":{"type":"object","properties":{"label":{"type":"string",)~"
       R"~("description":"Display text the user selects. Concise (1-5 words)."},"description":)~"
       R"~({"type":"string","description":"Explanation of what this option means / its )~"
       R"~(trade-offs."},"preview":{"type":"string","description":"Optional ASCII/markdown )~"
       R"~(mockup shown side-by-side when this option is focused (single-select only). Use for )~"
       R"~(layouts/code/diagram comparisons."}},"required":["label","description"]}},)~"
       R"~("multiSelect":{"type":"boolean","description":"Allow selecting multiple options )~"
       R"~(instead of one. Default false."}},"required":["question","header","options"]}}},)~"
       R"~("required":["questions"]})~"},
      {"CronCreate",
       "Schedule a prompt to fire at a future time. Recurring (cron) or one-shot (delaySeconds). "
       "Args: cron (5-field 'M H DoM Mon DoW') OR delaySeconds; prompt (required); recurring "
       "(default true). Session-scoped, fires when you return to the prompt. Returns job id.",
       R"~({"type":"object","properties":{"prompt":{"type":"string","description":"The prompt )~"
       R"~(to enqueue at each fire time"},"cron":{"type":"string","description":"5-field cron )~"
       R"~(expression 'M H DoM Mon DoW'"},"delaySeconds":{"type":"integer","description":)~"
       R"~("One-shot delay in seconds (alternative to cron)"},"recurring":{"type":"boolean",)~"
       R"~("description":"Fire repeatedly (default true) vs once"}},"required":["prompt"]})~"},
      {"CronDelete", "Cancel a scheduled cron job by id.",
       R"~({"type":"object","properties":{"id":{"type":"string","description":"The id of the )~"
       R"~(cron job to cancel"}},"required":["id"]})~"},
      {"CronList", "List all scheduled cron jobs in this session.",
       R"~({"type":"object","properties":{},"required":[]})~"},
      {"PushNotification",
       "Send a desktop notification to pull the user's attention back to the session — e.g. a "
       "long task finished, or you need a decision before continuing. Use sparingly: only when "
       "there's a real chance the user stepped away. Keep message under 200 chars, one line. "
       "Args: message (required).",
       R"~({"type":"object","properties":{"message":{"type":"string","description":"The )~"
       R"~(notification body, under 200 chars, one line"}},"required":["message"]})~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is installed in this test: description and schema are read from the row, not from
    // its handler.
    const ToolRecord* row = findBuiltinTool(c.name);
    ASSERT_NE(row, nullptr);
    // The comparison is byte for byte, so punctuation counts, including the dash in the
    // notification text.
    EXPECT_EQ(row->shortDescription, c.description);
    EXPECT_EQ(schemaOf(c.name), c.schema);
  }
}

}  // namespace
}  // namespace engine::tools
