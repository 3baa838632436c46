// The page side of the bridge and the scripts through which the native side talks back.
//
// bridgeScriptSource() defines `window.orbel` (a frozen, non-configurable object) in every new
// top-level document before page scripts run; it posts each request as a JSON string through
// the WebKit message handler "orbel". dragAdapterScriptSource() marks the window-drag areas
// of a page and starts a native window move on a primary-button press inside one.
//
// WebKit offers a view's message handlers to every frame of its page and tells the receiver
// nothing about the sending frame. Both scripts run in the top-level document only and put the
// view's sender token (hex digits the host draws at random) in front of every message; the host
// drops messages without it, so a frame of another origin cannot post under the page's origin.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ui::host_gtk {

std::string bridgeScriptSource(std::string_view senderToken);
std::string dragAdapterScriptSource(std::string_view senderToken);

// "window.orbel&&window.orbel._complete(" reply (or "{}") ");"
std::string completionScript(std::string_view reply);
// From this length on a reply is handed to the page as the string argument "reply" of this
// function body instead of as a script (both call _complete with the same object).
inline constexpr std::size_t kParsedReplyBytes = 16 * 1024;
inline constexpr std::string_view kParsedReplyBody = "window.orbel&&window.orbel._complete(JSON.parse(reply));";
// True when reply goes to the page as that argument (when it is UTF-8 too, which the host checks): JSON.parse reads it as the
// same value a script reads it as (no escape outside JSON's, such as \q, \x41 or a line
// continuation, and no VT or FF between tokens, which the bridge's check admits and JSON.parse
// refuses), and it is long or may name a member "__proto__", which a script's object literal
// takes as the object's prototype where JSON.parse makes it a member like any other.
bool deliversAsParsedArgument(std::string_view reply) noexcept;
// True when reply is text the web view takes as it is: valid UTF-8 without a NUL byte, which is
// what g_utf8_validate answers for a text of known length, read with the vectorised validator
// (a 350 KB snapshot chunk in tens of microseconds rather than half a millisecond).
bool isWebText(std::string_view reply) noexcept;
// Calls window.orbel._emit(name, detail), or dispatches "durezi-zad:" + name on window when the
// page has no bridge object. The name is quoted as a JSON string; detail is JSON ("null" when
// empty), read with JSON.parse when it may name a member "__proto__" and JSON.parse reads it as a
// script does (see deliversAsParsedArgument), so that such a member stays a member.
std::string emitScript(std::string_view name, std::string_view detail);

}  // namespace ui::host_gtk
