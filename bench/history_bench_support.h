// Sample task images for the history benchmarks: tasks of 16 completed Runs whose texts, tool
// rows and file references are sized by a shape, kept alive by a Storage the caller holds.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/stores/history_records.h"

namespace history_bench {

using app::ByteText;
using app::FileRefRecord;
using app::RunRecord;
using app::TaskImage;
using app::ToolRowRecord;

// Owns every text and list the sample images point into; deques keep their addresses fixed.
struct Storage {
  // Short strings can hold their characters inside the string object itself, so a container that
  // moved its elements while growing would leave earlier ByteTexts dangling.
  std::deque<std::string> texts;
  std::deque<std::vector<ToolRowRecord>> tools;
  std::deque<std::vector<FileRefRecord>> refs;
  std::deque<std::vector<std::uint64_t>> ends;
  std::deque<std::vector<RunRecord>> runs;
  // The returned view carries no ownership: it is good only while this Storage lives and the kept
  // string stays unchanged.
  ByteText keep(std::string s) {
    texts.push_back(std::move(s));
    return ByteText{texts.back().data(), texts.back().size()};
  }
};

// Text of about `bytes` bytes with quotes, a tab and multi-byte characters, numbered from seed.
inline std::string prose(std::size_t bytes, int seed) {
  static const std::string kLine =
      "The parser in src/reader.cpp reads \"depth\" one past the end;\tsee the log \xE2\x80\x94 caf\xC3\xA9 build.\n";
  // Whole numbered lines are appended until the size is reached, so the result may overshoot by up
  // to one line but never cuts a multi-byte character. Zero bytes gives an empty string.
  std::string out;
  while (out.size() < bytes) out += kLine + std::to_string(seed++) + " ";
  return out;
}

struct TaskShape {
  std::uint64_t id = 7;
  std::uint64_t recentOrder = 10;
  std::string title = "Fix the reader";
  std::size_t inputBytes = 600;
  std::size_t assistantBytes = 40'000;
  int toolsPerRun = 8;
  std::size_t toolContentBytes = 2'000;
  bool fileRefs = true;  // one file reference per tool row
};

// The image holds views into `s`, so `s` must outlive it and its copies. Several tasks can share
// one Storage, since each call appends lists of its own.
inline TaskImage makeTask(Storage& s, const TaskShape& shape) {
  TaskImage t;
  t.id = shape.id;
  t.recentOrder = shape.recentOrder;
  t.workspaceId = 3;
  t.workspaceEpoch = 2;
  t.workspaceRoot = s.keep("/home/user/project");
  t.title = s.keep(shape.title);
  t.permissionProfile = s.keep("approval_required");
  t.permissionInteraction = s.keep("interactive");
  t.approvalRevision = 1;
  t.binding = {4, 2, s.keep("anthropic_messages"), s.keep("model-large")};
  // One past the last Run's generation: the loop below hands out 1 to 16.
  t.nextRunGeneration = 17;
  t.checkpointAnchor = s.keep("none");
  t.checkpointAttempt = s.keep("none");
  s.runs.push_back({});
  for (int r = 0; r < 16; ++r) {
    RunRecord run;
    run.id = 100 + static_cast<std::uint64_t>(r);
    run.coverage = s.keep("covered");
    run.generation = 1 + static_cast<std::uint64_t>(r);
    run.executionGeneration = 2;
    run.executionProtocol = s.keep("anthropic_messages");
    run.executionModel = s.keep("model-large");
    run.permissionProfile = s.keep("approval_required");
    run.permissionInteraction = s.keep("interactive");
    run.input.kind = s.keep("text");
    run.input.text = s.keep(prose(shape.inputBytes, r));
    // Input and assistant start from the same seed, so the shorter text is a prefix of the longer.
    run.assistant = s.keep(prose(shape.assistantBytes, r));
    // One offset, half the assistant text, serves as both the single commentary end and the output
    // start.
    s.ends.push_back({run.assistant.size / 2});
    run.commentaryEnds = {s.ends.back().data(), 1};
    run.assistantOutputKind = s.keep("final");
    run.assistantOutputStart = {run.assistant.size / 2, 1};
    run.elapsedMs = {12'345, 1};
    run.submittedAtUnixMs = {1'700'000'000'000, 1};
    // Submission plus the 12,345 ms of elapsedMs, so the three times agree.
    run.finishedAtUnixMs = {1'700'000'012'345, 1};
    run.phase = s.keep("completed");
    run.outcome = s.keep("completed");
    run.usage = {1000, 2000, 3000, 4000};
    // Pushed even when toolsPerRun is 0, so back() below is this Run's own empty list and not the
    // previous Run's.
    s.tools.push_back({});
    for (int k = 0; k < shape.toolsPerRun; ++k) {
      ToolRowRecord tool;
      tool.id = s.keep("tool-" + std::to_string(k));
      tool.order = 1 + static_cast<std::uint64_t>(k);
      tool.name = s.keep("Read");
      tool.input = s.keep("{\"file_path\":\"src/reader.cpp\",\"offset\":" + std::to_string(k) + "}");
      tool.progress = s.keep("");
      tool.content = s.keep(prose(shape.toolContentBytes, k));
      tool.state = s.keep("completed");
      if (shape.fileRefs) {
        s.refs.push_back({});
        FileRefRecord ref;
        ref.id = s.keep("ref");
        ref.title = s.keep("reader.cpp");
        ref.displayPath = s.keep("src/reader.cpp");
        ref.kind = s.keep("file");
        ref.locatorKind = s.keep("workspace_path");
        ref.locator = s.keep("src/reader.cpp");
        ref.range = {{10, 1}, {40, 2}};
        ref.hasRange = 1;
        s.refs.back().push_back(ref);
        // Taken after the push_back, which allocates the vector's memory; before it, data() would
        // not point at the reference.
        tool.fileRefs = {s.refs.back().data(), 1};
        tool.hasFileRefs = 1;
      }
      s.tools.back().push_back(tool);
    }
    // The view waits until the list is complete, because growth of the inner vector moves its
    // rows.
    run.tools = {s.tools.back().data(), s.tools.back().size()};
    run.diagnostic = s.keep("");
    run.nextActivityOrder = 9;
    s.runs.back().push_back(run);
  }
  // Likewise taken only once all 16 Runs are in place.
  t.runs = {s.runs.back().data(), s.runs.back().size()};
  return t;
}

}  // namespace history_bench
