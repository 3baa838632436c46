// The message dialog behind its checks, for the bridge command and the application's own
// message boxes: title at most 512 bytes, message and informative text 4,096, buttons 128 (the
// primary one not empty), no zero bytes. DialogFieldTooLarge, InvalidDialogOptions,
// UnsupportedService or the platform's answer; *button is the pressed button (0 primary).
#pragma once

#include <cstdint>

#include "ui/bridge/bridge_router.h"

namespace ui::bridge {

PlatformError showAdmittedMessageDialog(RuntimeState& runtime, const MessageDialog& dialog,
                                        std::uint32_t* button) noexcept;

}  // namespace ui::bridge
