// The output step of the code-search tools: where a tool body writes its text, and how that
// text becomes the call's ToolOutcome.
//
// - Without a state root (the context's artifactStoreRoot is empty) the body writes into memory
//   and the text is the outcome's output.
// - With one, the body writes piece by piece into a capture spool (128 MiB at most), so a large
//   answer never grows in memory; the sealed spool goes through readCaptureSpool, which returns
//   it inline up to the context's result budget and as a SealedCapture outcome above it.
//
// A refused write reaches the body as WriteFailed; the body returns it, and the outcome's error
// is that (a spool error the body did not see is returned in its place). Every spool is closed
// and deleted on every path; nothing outlives the call.
//
//   return runToolOutputStep(context, CaptureMediaKind::Json, [&](ToolTextWriter& out) {
//     return out.write("[]");
//   });
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

struct ToolContext;

// Where a tool body writes its output.
class ToolTextWriter {
 public:
  virtual ~ToolTextWriter() = default;
  // All the bytes or a failure (WriteFailed; OutOfMemory in memory).
  [[nodiscard]] virtual std::expected<void, Error> write(std::string_view bytes) = 0;
};

using ToolTextBody = std::function<std::expected<void, Error>(ToolTextWriter& out)>;

// Runs the body into memory or a capture spool, as the context says, and returns the outcome:
// the body's error, the spool's errors (open, seal) or readCaptureSpool's, with the media kind
// given and the capture complete.
[[nodiscard]] std::expected<ToolOutcome, Error> runToolOutputStep(ToolContext& context,
                                                                  CaptureMediaKind mediaKind,
                                                                  const ToolTextBody& body);

}  // namespace engine::tools
