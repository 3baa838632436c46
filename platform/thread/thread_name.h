// Thread names: every thread the system starts calls nameThisThread first thing, so a listing
// of the process's threads (/proc/self/task/*/comm, top -H, a debugger) says what each one is.
// A name is at most 15 bytes (the kernel's limit); a longer one is cut, never refused. Names
// are short and ASCII: "<layer>-<what>", with a pool worker's number after a last dash
// ("orv-jobq-3").
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread. Never fails visibly: a name that cannot be set leaves the old one.
void nameThisThread(std::string_view name) noexcept;

// Names another thread of this process, e.g. right after starting it (std::thread's
// native_handle()); the thread may already have run a little under the program's name.
void nameThread(pthread_t thread, std::string_view name) noexcept;

// Names the calling thread "<prefix>-<index>", the prefix cut so that the number always fits.
void nameThisThread(std::string_view prefix, std::uint64_t index) noexcept;

// The name "<prefix>-<index>" as nameThisThread(prefix, index) sets it.
[[nodiscard]] std::string numberedThreadName(std::string_view prefix, std::uint64_t index);

// The name of thread `tid` of this process (its comm), or "" when it cannot be read.
[[nodiscard]] std::string threadNameOf(pid_t tid);

}  // namespace platform
