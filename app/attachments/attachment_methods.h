// The attachment methods of the bridge, each with an AttachmentServices as its context:
//   answered at once: "orvane.attachments.release", "orvane.attachments.beginReceive",
//     "orvane.attachments.appendReceive", "orvane.attachments.finishReceive",
//     "orvane.attachments.cancelReceive" (the receive side writes the page's chunks on the UI
//     thread and answers each in its own reply);
//   answered through their completion: "orvane.attachments.choose", "orvane.attachments.addDropped",
//     "orvane.attachments.beginAdd", "orvane.attachments.appendAdd", "orvane.attachments.finishAdd",
//     "orvane.attachments.cancelAdd" (the add side parks the request and answers once its file
//     work is done).
// attachmentBridgeEntries and attachmentDeferredEntries give the entries the composition points
// the bridge table at. UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "app/attachments/attachment_service.h"
#include "ui/bridge/bridge_router.h"

namespace app::attachments {

using SyncReply = std::expected<std::string_view, std::string_view>;
using DeferredReply = std::expected<void, std::string_view>;

inline constexpr std::size_t kReceiveArgumentLimit = 32'768;

SyncReply releaseAttachment(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
SyncReply beginReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
SyncReply appendReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
SyncReply finishReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);
SyncReply cancelReceive(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity);

DeferredReply chooseAttachments(void* context, const ui::bridge::BridgeCall& call,
                                const ui::bridge::BridgeResponder& responder);
DeferredReply addDroppedAttachments(void* context, const ui::bridge::BridgeCall& call,
                                    const ui::bridge::BridgeResponder& responder);
DeferredReply beginAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder);
DeferredReply appendAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder);
DeferredReply finishAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder);
DeferredReply cancelAdd(void* context, const ui::bridge::BridgeCall& call, const ui::bridge::BridgeResponder& responder);

// The synchronous entries (five) and the deferred ones (six) over the services.
[[nodiscard]] std::array<ui::bridge::BridgeHandlerEntry, 5> attachmentBridgeEntries(AttachmentServices& services) noexcept;
[[nodiscard]] std::array<ui::bridge::AsyncBridgeHandlerEntry, 6> attachmentDeferredEntries(
    AttachmentServices& services) noexcept;

}  // namespace app::attachments
