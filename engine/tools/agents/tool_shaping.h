// Shaping what a run offers its model: the tool sources a child keeps, and the descriptions of
// a tool list's built-in tools with the TaskUpdate property list that fits the run.
//
// refreshToolDescriptions runs once for the Session's own list (agent type empty, git section
// and persistent tasks set) and once for every child list the Task tool prepares.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools::agents {

// The records whose `name` equals one of the allowed names (exact bytes), in record order and
// each once; all records when no name is allowed. A name matching no record is ignored, so a
// list of such names keeps nothing.
template <class Record>
[[nodiscard]] std::vector<Record> filterSourcesByName(std::span<const Record> sources,
                                                      std::span<const std::string> allowed) {
  std::vector<Record> kept;
  for (const Record& source : sources) {
    if (allowed.empty()) {
      kept.push_back(source);
      continue;
    }
    for (const std::string& name : allowed) {
      if (source.name == name) {
        kept.push_back(source);
        break;
      }
    }
  }
  return kept;
}

// The 8 properties of TaskUpdate for a run without the persistent task store.
[[nodiscard]] providers::SchemaObject inSessionTaskUpdateProperties();

// For each entry that is a built-in tool: TaskUpdate's properties become the in-session list
// without persistent tasks and the row's own list (the entry's own properties cleared) with
// them; a row with a description builder gets the builder's text. The first builder error ends
// the call; entries already rewritten keep their new text. Other entries stay as they are.
[[nodiscard]] std::expected<void, Error> refreshToolDescriptions(RunToolList& entries,
                                                                 const ToolSetOptions& context);

}  // namespace engine::tools::agents
