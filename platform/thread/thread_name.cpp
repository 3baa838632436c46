/*
 * Sets thread names through pthread_setname_np and reads them back from /proc. Both naming paths
 * end in setName, which cuts the text to kThreadNameMax bytes. The numbered forms share
 * formatNumbered, so numberedThreadName returns the same bytes the thread is given.
 */
#include "platform/thread/thread_name.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

void setName(pthread_t thread, const char* text, std::size_t length) noexcept {
  // The extra zeroed byte ends the string after a full 15-byte copy; pthread_setname_np refuses
  // longer names, hence the cut.
  std::array<char, kThreadNameMax + 1> buffer{};
  if (length > kThreadNameMax) length = kThreadNameMax;
  std::memcpy(buffer.data(), text, length);
  (void)::pthread_setname_np(thread, buffer.data());
}

// Writes "<prefix>-<index>" into out (kThreadNameMax bytes at most), returns its length.
std::size_t formatNumbered(std::string_view prefix, std::uint64_t index, char* out) noexcept {
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), index);
  const auto count = static_cast<std::size_t>(end - digits.data());
  // Digits and dash are reserved before the prefix: index 1234 leaves 15 - 4 - 1 = 10 bytes for
  // it.
  const std::size_t room = kThreadNameMax > count + 1 ? kThreadNameMax - count - 1 : 0;
  const std::size_t kept = prefix.size() < room ? prefix.size() : room;
  // A 20-digit index writes 21 bytes before the returned length is capped, so out must be larger
  // than kThreadNameMax.
  std::memcpy(out, prefix.data(), kept);
  out[kept] = '-';
  std::memcpy(out + kept + 1, digits.data(), count);
  const std::size_t length = kept + 1 + count;
  return length > kThreadNameMax ? kThreadNameMax : length;
}

}  // namespace

void nameThisThread(std::string_view name) noexcept { setName(::pthread_self(), name.data(), name.size()); }

void nameThread(pthread_t thread, std::string_view name) noexcept { setName(thread, name.data(), name.size()); }

void nameThisThread(std::string_view prefix, std::uint64_t index) noexcept {
  std::array<char, 48> name{};
  setName(::pthread_self(), name.data(), formatNumbered(prefix, index, name.data()));
}

std::string numberedThreadName(std::string_view prefix, std::uint64_t index) {
  std::array<char, 48> name{};
  return std::string(name.data(), formatNumbered(prefix, index, name.data()));
}

std::string threadNameOf(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return {};
  char buffer[64] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  // The kernel ends comm with a newline, stripped below.
  std::string name(buffer, n);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

}  // namespace platform
