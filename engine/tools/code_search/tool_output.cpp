/*
 * Runs a tool body against one of two writers and turns what it wrote into a ToolOutcome. The
 * context's artifactStoreRoot picks the writer; the body sees just the ToolTextWriter interface
 * and cannot tell which it has. In the spooled case the order is fixed: write, check the writer,
 * seal the spool, read it back.
 */
#include "engine/tools/code_search/tool_output.h"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {
namespace {

class MemoryTextWriter final : public ToolTextWriter {
 public:
  std::expected<void, Error> write(std::string_view bytes) override {
    // Allocation failures become an Error here, so a body handles both writers the same way.
    try {
      text_.append(bytes);
      return {};
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    } catch (const std::length_error&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  // Moves the text out, so it is called once, after the body has finished.
  [[nodiscard]] std::string take() noexcept { return std::move(text_); }

 private:
  std::string text_;
};

class SpoolTextWriter final : public ToolTextWriter {
 public:
  explicit SpoolTextWriter(ToolCaptureSpool& spool) noexcept : writer_(spool) {}
  std::expected<void, Error> write(std::string_view bytes) override { return writer_.write(bytes); }
  [[nodiscard]] const CaptureSpoolWriter& spoolWriter() const noexcept { return writer_; }

 private:
  CaptureSpoolWriter writer_;
};

}  // namespace

std::expected<ToolOutcome, Error> runToolOutputStep(ToolContext& context, CaptureMediaKind mediaKind,
                                                    const ToolTextBody& body) {
  if (context.artifactStoreRoot.empty()) {
    MemoryTextWriter memory;
    // When the body fails, the text it had already written is dropped with the writer.
    if (auto ran = body(memory); !ran) return std::unexpected(ran.error());
    ToolOutcome outcome;
    outcome.outputText = memory.take();
    return outcome;
  }

  auto spool = openToolCaptureSpool(context.artifactStoreRoot, kCaptureLimitBytes);
  if (!spool) return std::unexpected(spool.error());
  SpoolTextWriter writer(*spool);
  if (auto ran = body(writer); !ran) return std::unexpected(ran.error());
  // Catches a body that ignored a refused write and reported success. This must come before
  // sealing, because the capture is handed on below as complete.
  if (writer.spoolWriter().failed()) return std::unexpected(writer.spoolWriter().spoolError());
  if (auto finished = finishToolCaptureSpool(*spool); !finished) {
    return std::unexpected(finished.error());
  }
  // The spool is closed and deleted when it goes out of scope, after the copy.
  return readCaptureSpool(context.artifactStoreRoot, *spool, mediaKind, true,
                          context.resultBudgetBytes);
}

}  // namespace engine::tools
