// The attachment methods inside the composed application: the attachment store over the state
// root's "attachments" folder (held by its lease), its operation worker waking the main loop,
// the PNG encoder as the image operation, and the page connection as the methods check it.
//
//   composeAttachments      at start-up, after the stores (a failure leaves the methods
//                           answering RuntimeUnavailable);
//   pointAttachmentMethods  the five answered-at-once and six deferred methods, the file
//                           preview and the file-change diff, into the table;
//   drainAttachments        on every application wake (the operation, preview and blob workers);
//   answerWaitingBridgeRequests
//                           at shutdown, before the page is unbound: every request still parked
//                           answered once (adds rejected "shutting_down", a cancel by the release
//                           of its batch, previews "error", diffs unavailable "capacity"), the
//                           operation and preview workers stopped and joined, everything staged
//                           for the page released;
//   stopAttachmentWorkers   the worker pool's stop of the operation and preview workers (once);
//   releaseOpenReceive      the worker pool's release of the page's open receive batch: its
//                           staged files deleted, the batch forgotten;
//   shutdownAttachments     the teardown's: the same as answerWaitingBridgeRequests.
// The connection's attachment state is released whenever the page binding is reset or made.
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "app/attachments/attachment_service.h"
#include "app/attachments/diff_methods.h"
#include "app/attachments/preview_methods.h"
#include "app/base/errors.h"
#include "app/commands/run_attachment_source.h"
#include "app/shell/bridge_table.h"
#include "app/shell/host_services.h"
#include "app/stores/png_encoder.h"

namespace app::shell {

struct RendererConnection;

// The staged attachments one multimodal Run start holds claimed, with the notes written for them.
struct RunAttachmentClaim {
  std::vector<std::uint64_t> entryIds;
  std::vector<std::string_view> tokens;  // the request's, alive for the start
  std::vector<std::string> texts;        // the notes and part texts the items point into
  std::uint64_t generation = 0;
  std::uint64_t window = 0;
  bool active = false;
};

struct AttachmentComposition {
  attachments::AttachmentStore store;
  attachments::AttachmentServices services;
  attachments::FilePreviewServices previews;
  attachments::FileDiffServices diffs;
  Workbench* workbench = nullptr;
  PngEncoderContext png;
  std::thread::id uiThread;
  std::string directoryPath;       // the "attachments" folder, as the notes name staged files
  RunAttachmentClaim runClaim;
  bool composed = false;
};

// The slot through which "orvane.tasks.run" claims the staged attachments its tokens name.
[[nodiscard]] commands::RunAttachmentSource runAttachmentSource(AttachmentComposition& a) noexcept;

[[nodiscard]] std::expected<void, Error> composeAttachments(AttachmentComposition& a, RendererConnection& connection,
                                                            AppHostServices& host, Workbench* workbench,
                                                            int attachmentsFolder,
                                                            void* wakeContext, void (*wake)(void* context));
void pointAttachmentMethods(BridgeTable& table, AttachmentComposition& a) noexcept;
void drainAttachments(AttachmentComposition& a);
void answerWaitingBridgeRequests(AttachmentComposition& a);
void stopAttachmentWorkers(void* composition) noexcept;
void releaseOpenReceive(void* composition) noexcept;
void shutdownAttachments(AttachmentComposition& a);

}  // namespace app::shell
