/*
 * Builds the property list TaskUpdate offers without the persistent store, and rewrites a tool
 * list in place to fit a run. The list comes from two small schema helpers, and the refresh pass
 * puts it into the matching entry before it asks each built-in row for its description.
 */
#include "engine/tools/agents/tool_shaping.h"

namespace engine::tools::agents {
namespace {

providers::SchemaValue stringProperty(const char* description) {
  return providers::SchemaObject{{"type", "string"}, {"description", description}};
}

// Members in the order the tool table writes its own properties: type, description, items.
providers::SchemaValue idListProperty(const char* description) {
  return providers::SchemaObject{{"type", "array"},
                                 {"description", description},
                                 {"items", providers::SchemaObject{{"type", "string"}}}};
}

}  // namespace

// The order is part of the result: the schema object keeps its members as written here, and the
// tests reach status and addBlocks by position.
providers::SchemaObject inSessionTaskUpdateProperties() {
  return {
      {"taskId", stringProperty("The id of the in-session task to update")},
      {"status", providers::SchemaObject{{"type", "string"},
                                         {"description", "New in-session status"},
                                         {"enum", providers::SchemaArray{"pending", "in_progress",
                                                                         "completed", "deleted"}}}},
      {"subject", stringProperty("New subject (title)")},
      {"description", stringProperty("New description")},
      {"activeForm", stringProperty("New present-continuous form")},
      {"owner", stringProperty("New owner (agent name)")},
      {"addBlocks", idListProperty("Task ids that this task blocks")},
      {"addBlockedBy", idListProperty("Task ids that block this task")},
  };
}

std::expected<void, Error> refreshToolDescriptions(RunToolList& entries,
                                                   const ToolSetOptions& context) {
  for (RunToolEntry& entry : entries) {
    // Looked up by name, not through the entry's builtinRow, so the name alone decides whether an
    // entry is rewritten.
    const ToolRecord* row = findBuiltinTool(entry.name);
    if (row == nullptr) continue;
    // Done before the builder check below, so the properties are switched even when the row has no
    // description builder.
    if (entry.name == "TaskUpdate") {
      if (context.persistentTasks) {
        entry.properties.clear();
      } else {
        entry.properties = inSessionTaskUpdateProperties();
      }
    }
    if (builtinDescriptionBuilder(*row) == nullptr) continue;
    auto text = row->description(context);
    if (!text) return std::unexpected(text.error());
    entry.description = std::move(*text);
  }
  return {};
}

}  // namespace engine::tools::agents
