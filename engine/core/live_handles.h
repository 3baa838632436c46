// The process's live Runtime and Session handles, so that an entry of the table called with a
// handle that was destroyed answers "stale handle" instead of reading freed memory (a second
// destroySession) or waiting on a lock that is gone (a second destroyRuntime).
//
// A handle is live from the moment its creating entry hands it out until its destroying entry
// begins to free it. The check catches calls made after a destroy returned; it cannot tell a
// stale pointer from a new handle the allocator happened to place at the same address, and
// does not make a destroy that races another call on the same handle safe (the host must not
// do that). Safe from any thread.
#pragma once

struct Runtime;
struct Session;

namespace engine::core {

// The text and status of a call with a handle that is not live.
inline constexpr unsigned kStaleHandleStatus = 6;
inline constexpr const char* kStaleRuntimeText = "stale Runtime handle: it was destroyed or never made";
inline constexpr const char* kStaleSessionText = "stale Session handle: it was destroyed or never made";

void markRuntimeLive(const ::Runtime* runtime) noexcept;
void markRuntimeGone(const ::Runtime* runtime) noexcept;
[[nodiscard]] bool isRuntimeLive(const ::Runtime* runtime) noexcept;

// False when the handle could not be listed (no memory); the caller must not hand it out.
[[nodiscard]] bool markSessionLive(const ::Session* session) noexcept;
void markSessionGone(const ::Session* session) noexcept;
[[nodiscard]] bool isSessionLive(const ::Session* session) noexcept;

}  // namespace engine::core
