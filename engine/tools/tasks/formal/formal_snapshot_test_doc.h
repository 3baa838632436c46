// Test fixture: a small "vexlin-task-snapshot-v1" document built from plain records, with its
// summary counted from them, so a test changes one thing and keeps the rest consistent.
// The default holds a root (1, open), a claimed child (2) and a completed child (3) with one
// evidence item (10) that verifies task 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/support/json_escape.h"

namespace engine::tools::formal {

// Nothing is validated here, so a test can render documents that break the contract. The nested
// records are aggregates that tests fill with braces, which makes their member order part of how
// they are used.
struct SnapshotDoc {
  struct Task {
    std::uint64_t id;
    std::string status;
    // nullopt is written as null, so the claimed_by member is present either way.
    std::optional<std::string> owner;
    std::string text;
  };
  // Serves both dependencies and verified_by; json() writes rel under the name "relation" for the
  // first and "rel" for the second.
  struct Edge {
    std::uint64_t src;
    std::string rel;
    std::uint64_t dst;
  };
  struct Evidence {
    std::uint64_t id;
    std::string kind;
    std::string text;
  };

  std::string schema = "vexlin-task-snapshot-v1";
  std::uint64_t root = 1;
  std::string revision = std::string(64, 'a');
  std::vector<Task> tasks = {{1, "open", std::nullopt, "root"},
                             {2, "claimed", "agent-a", "child"},
                             {3, "completed", std::nullopt, "done"}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hierarchy = {{1, 2}, {1, 3}};
  // 99 is deliberately no task in the list, which "depends_on" permits.
  std::vector<Edge> dependencies = {{2, "depends_on", 99}};
  std::vector<Evidence> evidence = {{10, "test", "log line"}};
  std::vector<Edge> verified = {{3, "verified_by", 10}};
  bool truncated = false;
  // Inserted without quoting or escaping, so a string value must bring its own quotes, as in
  // "\"max_tasks\"".
  std::string truncateReason = "null";  // raw JSON
  // Added to the true count when rendering: 1 makes the summary claim 4 tasks where the array
  // holds 3. usedTextDelta does the same for the text bytes.
  std::int64_t taskCountDelta = 0;
  std::int64_t usedTextDelta = 0;
  std::uint64_t maxTasks = 256;
  std::uint64_t maxEdges = 1024;
  std::uint64_t maxChars = 200000;

  // The summary is written last because its byte total is gathered while the task and evidence
  // arrays are rendered. The reader accepts members in any order, so this need not match the
  // canonical order.
  [[nodiscard]] std::string json() const {
    using engine::support::appendJsonString;
    auto n = [](auto v) { return std::to_string(v); };
    // Sums unescaped sizes of task and evidence texts only; owners, statuses and kinds don't
    // count.
    std::uint64_t text = 0;
    std::string out = "{\"schema_version\":";
    appendJsonString(out, schema);
    out += ",\"root_id\":" + n(root) + ",\"revision\":";
    appendJsonString(out, revision);
    out += ",\"tasks\":[";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const Task& t = tasks[i];
      text += t.text.size();
      // The first element goes without a comma, and so do the other arrays' first elements, which
      // keeps an empty array valid as [].
      out += (i ? ",{\"id\":" : "{\"id\":") + n(t.id) + ",\"status\":";
      appendJsonString(out, t.status);
      out += ",\"claimed_by\":";
      if (t.owner) {
        appendJsonString(out, *t.owner);
      } else {
        out += "null";
      }
      out += ",\"text\":";
      appendJsonString(out, t.text);
      out += "}";
    }
    out += "],\"hierarchy\":[";
    for (std::size_t i = 0; i < hierarchy.size(); ++i) {
      // Hierarchy edges carry no relation member in the input.
      out += (i ? ",{\"src\":" : "{\"src\":") + n(hierarchy[i].first) +
             ",\"dst\":" + n(hierarchy[i].second) + "}";
    }
    out += "],\"dependencies\":[";
    for (std::size_t i = 0; i < dependencies.size(); ++i) {
      const Edge& e = dependencies[i];
      out += (i ? ",{\"src\":" : "{\"src\":") + n(e.src) + ",\"relation\":";
      appendJsonString(out, e.rel);
      out += ",\"dst\":" + n(e.dst) + "}";
    }
    out += "],\"evidence\":[";
    for (std::size_t i = 0; i < evidence.size(); ++i) {
      const Evidence& e = evidence[i];
      text += e.text.size();
      out += (i ? ",{\"id\":" : "{\"id\":") + n(e.id) + ",\"kind\":";
      appendJsonString(out, e.kind);
      out += ",\"text\":";
      appendJsonString(out, e.text);
      out += "}";
    }
    out += "],\"verified_by\":[";
    for (std::size_t i = 0; i < verified.size(); ++i) {
      const Edge& e = verified[i];
      out += (i ? ",{\"src\":" : "{\"src\":") + n(e.src) + ",\"rel\":";
      appendJsonString(out, e.rel);
      out += ",\"dst\":" + n(e.dst) + "}";
    }
    // The casts to signed keep the sum signed, so a negative delta would lower the count instead
    // of being converted to a huge unsigned value.
    out += "],\"summary\":{\"task_count\":" +
           n(static_cast<std::int64_t>(tasks.size()) + taskCountDelta) +
           ",\"hierarchy_edge_count\":" + n(hierarchy.size()) +
           ",\"dependency_edge_count\":" + n(dependencies.size()) +
           ",\"evidence_count\":" + n(evidence.size()) +
           ",\"verified_by_edge_count\":" + n(verified.size()) +
           ",\"used_text_bytes\":" + n(static_cast<std::int64_t>(text) + usedTextDelta) +
           ",\"truncated\":" + (truncated ? "true" : "false") +
           ",\"truncate_reason\":" + truncateReason + ",\"max_tasks\":" + n(maxTasks) +
           ",\"max_edges\":" + n(maxEdges) + ",\"max_chars\":" + n(maxChars) + "}}";
    return out;
  }

  // The document with the first occurrence of `from` replaced by `to`.
  [[nodiscard]] std::string json(std::string_view from, std::string_view to) const {
    // The edit is made on the finished text, so the summary isn't recounted and malformed values
    // such as 1.5 for an id can be written. If `from` doesn't occur, the document comes back
    // unchanged.
    std::string out = json();
    auto at = out.find(from);
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  }
};

}  // namespace engine::tools::formal
