// The stores against real damaged files: for each store and each damage, the application starts
// on the damaged state root, the damaged bytes (or the folder or link in the file's place) are
// still there afterwards, the snapshot names the store's state, and new tasks are held back only
// by the scheduled-task store. Each case runs in a child process of its own, so a file of mode
// 000 is met without the capabilities that let root read it.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "app/snapshot/snapshot_document.h"
#include "app/stores/history_frames.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using testing::Driven;
using testing::TestHome;
using testing::runDriven;

enum class Damage { none, flippedBit, half, garbage, empty, mode000, folder, symlink };

const char* damageName(Damage d) {
  switch (d) {
    case Damage::none: return "none";
    case Damage::flippedBit: return "a flipped bit";
    case Damage::half: return "cut to half";
    case Damage::garbage: return "garbage";
    case Damage::empty: return "zero bytes";
    case Damage::mode000: return "mode 000";
    case Damage::folder: return "a folder in place";
    case Damage::symlink: return "a symlink in place";
  }
  return "?";
}

std::string historyFrame(std::uint8_t kind, std::uint64_t id, std::uint64_t order, std::string_view payload) {
  std::string f(kHistoryFrameHeaderBytes + payload.size(), '\0');
  std::memcpy(f.data() + kHistoryFrameHeaderBytes, payload.data(), payload.size());
  writeHistoryFrameHeader(f.data(), kind, id, order, f.data() + kHistoryFrameHeaderBytes,
                          static_cast<std::uint32_t>(payload.size()));
  return f;
}

// A history of a header and one hidden workspace (hidden: restored without a look at the disk).
std::string sampleHistory() {
  return historyFrame(1, 0, 0,
                      "{\"default_permission_profile\":\"approval_required\",\"default_approval_mode\":\"auto_review\","
                      "\"next_workspace_id\":3,\"next_workspace_recent_order\":2,\"next_task_id\":1,"
                      "\"next_task_recent_order\":1}") +
         historyFrame(2, 2, 1,
                      "{\"id\":2,\"epoch\":1,\"kind\":\"manual\",\"canonical_root\":\"/kept/workspace\","
                      "\"display_name\":\"workspace\",\"visible\":false,\"recent_order\":1}");
}

struct Store {
  const char* name;
  const char* path;  // under the state root
  std::string valid;  // empty: the first start writes the file
  // The snapshot's word of the store's state, taken after this key; "ready" when intact.
  const char* key;
  const char* readyWord;
};

const std::vector<Store>& stores() {
  static const std::vector<Store> kStores = {
      {"history", "workbench/workbench-history.store", sampleHistory(), "\"taskHistoryPersistenceHealth\":\"", "ready"},
      {"models", "models.json", "", "\"persistenceHealth\":\"", "ready"},
      {"MCP registry", "mcp/registry.json",
       "{\"schema_version\":2,\"generation\":1,\"oauth_operation\":null,\"servers\":[]}", "\"managementHealth\":\"",
       "ready"},
      {"scheduled tasks", "workbench/scheduled-tasks.json", "{\"schema_version\":1,\"next_id\":1,\"items\":[]}",
       "\"scheduledTaskPersistenceHealth\":\"", "ready"},
      {"skill sources", "workbench/skill-sources.json", "", "\"sourceSettings\":{\"revision\":", ""},
      {"automatic root", "workbench/automatic-workspace-root.store", "",
       "\"automaticWorkspaceRoot\":{\"generation\":\"1\",\"mode\":", ""},
  };
  return kStores;
}

std::string readAll(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

void writeAll(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The word after `key` in the snapshot (up to the next quote), or what follows the key.
std::string wordAfter(const std::string& snapshot, std::string_view key, std::size_t length = 0) {
  const std::size_t at = snapshot.find(key);
  if (at == std::string::npos) return "<no " + std::string(key) + ">";
  const std::size_t from = at + key.size();
  if (length != 0) return snapshot.substr(from, length);
  return snapshot.substr(from, snapshot.find('"', from) - from);
}

// Root reads a file of mode 000 through these two capabilities; the child drops them.
bool dropReadCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

struct RunResult {
  std::string started;  // appMain's answer ("" when it ran)
  std::string snapshot;
};

// The application started once on the home, in a child process (capabilities dropped first for
// a mode 000 case), its first snapshot written to a file for the parent.
RunResult runOnce(const TestHome& home, bool dropCapabilities) {
  const std::string out = home.dir.file("snapshot.out");
  std::error_code ec;
  fs::remove(out, ec);
  const pid_t child = fork();
  if (child == 0) {
    std::string snapshot;
    if (dropCapabilities && !dropReadCapabilities()) _exit(3);
    const std::string started = runDriven(home, [&](Driven& d) {
      (void)d.start();
      std::string buffer(1 << 20, '\0');
      auto built = snapshot::buildWorkbenchSnapshot(d.app().snapshot, buffer.data(), buffer.size());
      snapshot = built ? std::string(*built) : "<" + std::string(errorName(built.error())) + ">";
    });
    FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) _exit(4);
    const std::string record = started + "\n" + snapshot;
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  RunResult r;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.started = "<the child ended with status " + std::to_string(status) + ">";
    return r;
  }
  const std::string record = readAll(out);
  r.started = record.substr(0, record.find('\n'));
  r.snapshot = record.substr(record.find('\n') + 1);
  return r;
}

// Every regular file under the folder whose bytes are `bytes`.
bool bytesKeptUnder(const std::string& folder, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    std::error_code e;
    if (it->is_symlink(e) || !it->is_regular_file(e)) continue;
    if (fs::file_size(it->path(), e) == bytes.size() && readAll(it->path().string()) == bytes) return true;
  }
  return false;
}

TEST(StoreDamage, EachStoreStartsKeepsTheBytesAndNamesItsStateForEachDamage) {
  const Damage kDamages[] = {Damage::none,  Damage::flippedBit, Damage::half,   Damage::garbage,
                             Damage::empty, Damage::mode000,    Damage::folder, Damage::symlink};
  for (const Store& store : stores()) {
    for (const Damage damage : kDamages) {
      SCOPED_TRACE(std::string(store.name) + ", " + damageName(damage));
      TestHome home;
      home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
      const std::string root = home.stateRoot();
      const std::string path = root + "/" + store.path;
      // The intact file: written by a first start, or the store's own valid document.
      fs::create_directories(fs::path(path).parent_path());
      if (!store.valid.empty()) writeAll(path, store.valid);
      const RunResult first = runOnce(home, false);
      ASSERT_EQ(first.started, "") << first.snapshot;
      std::string intact = readAll(path);
      ASSERT_FALSE(intact.empty()) << "no " << store.path << " after a first start";
      const std::string readyWord = wordAfter(first.snapshot, store.key, store.readyWord[0] == '\0' ? 24 : 0);

      // The damage, and what must still be there afterwards.
      std::string damaged = intact;
      const std::string outside = home.dir.file("outside-target");
      switch (damage) {
        case Damage::none: break;
        case Damage::flippedBit: damaged[damaged.size() * 3 / 4] ^= 0x04; break;
        case Damage::half: damaged.resize(damaged.size() / 2); break;
        case Damage::garbage: damaged = "\x01\x02 this is not what the store wrote \xff\xfe"; break;
        case Damage::empty: damaged.clear(); break;
        case Damage::mode000:
        case Damage::folder:
        case Damage::symlink: break;
      }
      fs::remove(path);
      if (damage == Damage::folder) {
        fs::create_directory(path);
        writeAll(path + "/inside", "a file inside the folder in place");
      } else if (damage == Damage::symlink) {
        writeAll(outside, intact);
        fs::create_symlink(outside, path);
      } else {
        writeAll(path, damaged);
        if (damage == Damage::mode000) chmod(path.c_str(), 0);
      }

      const RunResult run = runOnce(home, damage == Damage::mode000);
      EXPECT_EQ(run.started, "") << "the application did not start";
      ASSERT_FALSE(run.snapshot.empty());
      ASSERT_NE(run.snapshot.front(), '<') << run.snapshot;

      // The bytes are still there: the file as it was, or a copy under the state root.
      if (damage == Damage::folder) {
        EXPECT_EQ(readAll(path + "/inside"), "a file inside the folder in place");
      } else if (damage == Damage::symlink) {
        // What the link points at is never written through it (a save may put a file in the
        // link's place; a store that refuses links leaves it).
        EXPECT_EQ(readAll(outside), intact);
      } else if (!damaged.empty()) {
        chmod(path.c_str(), 0600);
        EXPECT_TRUE(bytesKeptUnder(root, damaged)) << "the damaged bytes are gone";
      }
      // The snapshot names the store's state: intact or linked stores read as before, the others not.
      const std::string word = wordAfter(run.snapshot, store.key, store.readyWord[0] == '\0' ? 24 : 0);
      // A link in the file's place: the history, models and MCP registry read through it, the
      // scheduled-task, skill and automatic-root stores refuse it; either way the state is named.
      const bool intactRead = damage == Damage::none;
      if (intactRead) {
        EXPECT_EQ(word, readyWord);
      } else if (damage != Damage::symlink) {
        EXPECT_NE(word, readyWord) << run.snapshot.substr(0, 2000);
      }
      // New tasks wait for a model here; no store but the scheduled one gives a reason of its own.
      const std::string reason = wordAfter(run.snapshot, "\"newTaskAdmission\":{\"available\":false,\"reason\":\"");
      EXPECT_EQ(reason, "none");
      // A history read past its damage copies the file aside before anything writes over it.
      if (std::string(store.name) == "history" && (damage == Damage::flippedBit || damage == Damage::half)) {
        EXPECT_NE(run.snapshot.find("\"taskHistorySetAside\":{\"state\":\"kept\""), std::string::npos)
            << run.snapshot.substr(0, 1500);
      }
    }
  }
}

}  // namespace
}  // namespace app::shell
