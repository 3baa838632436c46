/*
 * Sets names on real threads and compares what threadNameOf reads from /proc with the expected
 * text. Names set by the thread itself go through nameSetOnAThread; the name set by a starter
 * needs a handshake that keeps the thread alive until it is set.
 */
#include "platform/thread/thread_name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string nameSetOnAThread(auto setter) {
  std::string seen;
  std::thread t([&] {
    setter();
    // Read inside the thread, because its /proc/self/task entry goes away when it ends; join()
    // orders this write before the return.
    seen = platform::threadNameOf(currentTid());
  });
  t.join();
  return seen;
}

TEST(ThreadName, AThreadCarriesTheNameItGaveItself) {
  struct Case {
    const char* given;
    const char* shown;
  };
  const Case cases[] = {
      {"orv-mcp-stdio", "orv-mcp-stdio"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nameSetOnAThread([&] { platform::nameThisThread(c.given); }), c.shown) << c.given;
  }
}

TEST(ThreadName, AThreadNamedByItsStarterCarriesTheName) {
  std::mutex lock;
  std::condition_variable named;
  bool done = false;
  pid_t tid = 0;
  std::string seen;
  std::thread t([&] {
    std::unique_lock hold(lock);
    tid = currentTid();
    // The wait holds the read back until the starter has called nameThread; the predicate also
    // covers done being set before the thread gets here.
    named.wait(hold, [&] { return done; });
    seen = platform::threadNameOf(tid);
  });
  platform::nameThread(t.native_handle(), "orv-started-by");
  {
    std::lock_guard hold(lock);
    done = true;
  }
  named.notify_all();
  t.join();
  EXPECT_EQ(seen, "orv-started-by");
}

TEST(ThreadName, APoolWorkerKeepsItsWholeNumber) {
  struct Case {
    const char* prefix;
    std::uint64_t index;
    const char* shown;
  };
  const Case cases[] = {
      {"dvz-io", 3, "dvz-io-3"},
      {"orv-jobq", 63, "orv-jobq-63"},
      {"a-very-long-pool-prefix", 1234, "a-very-lon-1234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::numberedThreadName(c.prefix, c.index), c.shown);
    EXPECT_EQ(nameSetOnAThread([&] { platform::nameThisThread(c.prefix, c.index); }), c.shown) << c.prefix;
  }
}

}  // namespace
