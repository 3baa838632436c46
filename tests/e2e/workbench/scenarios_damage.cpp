// Scenarios "damage-...": store damage: damaged, unreadable and interrupted stores at start-up.
//
//   damage-make          one task made through the page and played to its outcome
//   damage-break         after a restart: the task's id and title noted, one bit of its frame's
//                        payload in "workbench-history.store" flipped, the damaged file noted,
//                        and the driver SIGKILLs itself so no save of this run follows
//                        (registered as "!damage-break")
//   damage-check         after a restart: the banner names the damaged task by id and title, the
//                        snapshot names the kept file, and that file holds the damaged bytes as
//                        they were
//   damage-scheduled-break after a restart: a folder put in the place of "scheduled-tasks.json",
//                        then a SIGKILL (registered as "!damage-scheduled-break")
//   damage-scheduled-check after a restart: new tasks are held back with the scheduled-task
//                        store's reason, the banner names the store and leads to its recovery, and
//                        the recovery refuses with the reason, leaving the folder in place
//   damage-kill-write    temporaries as a write killed before its rename leaves them, beside each
//                        store that writes through one, a link under such a name, then a task
//                        rename and a SIGKILL right after it (registered as "!damage-kill-write")
//   damage-swept         after a restart: no temporary is left beside any store; the link and
//                        what it points at are untouched
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "tests/e2e/workbench/scenario_steps.h"

namespace orvane_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

std::string sessionRoot() {
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  return root != nullptr ? root : "";
}
std::string stateRoot() { return sessionRoot() + "/data/Orvane"; }
std::string historyPath() { return stateRoot() + "/workbench/workbench-history.store"; }

bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.flush();
  return static_cast<bool>(out);
}

std::uint32_t u32At(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint64_t u64At(const std::string& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Flips one bit three quarters into the payload of the frame of task `id` (frames: a 36-byte
// header with the kind at byte 5, the id at 8, the payload length at 24); false when no such
// frame is found.
bool flipBitInTaskFrame(std::string& bytes, std::uint64_t id) {
  constexpr std::size_t kHeader = 36;
  std::size_t p = 0;
  while (p + kHeader <= bytes.size()) {
    const std::uint8_t kind = static_cast<unsigned char>(bytes[p + 5]);
    const std::uint32_t length = u32At(bytes, p + 24);
    if (p + kHeader + length > bytes.size()) return false;
    if (kind == 3 && u64At(bytes, p + 8) == id && length > 8) {
      bytes[p + kHeader + length * 3 / 4] ^= 0x01;
      return true;
    }
    p += kHeader + length;
  }
  return false;
}

// ---- a damaged task frame ----

// The task list as the page shows it: one task, with a title.
constexpr const char* kOneTitledTask =
    "document.querySelectorAll('li.task[data-task-id]').length === 1 && "
    "(document.querySelector('li.task[data-task-id] .title')?.getAttribute('title') ?? '') !== ''";


// One task: its prompt sent through the page; the task is saved once it is listed with a title
// (its Run's outcome does not matter here).
int damageMake(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
  if (!page.waitFor("document.querySelector('[data-action=send]')", 10'000, "the composer")) return failed(page, "the composer");
  if (!page.type("textarea[data-input=prompt]", o.prompt)) return failed(page, "the prompt");
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled"))
    return failed(page, "Send");
  if (!page.click("[data-action=send]")) return failed(page, "Send");
  if (!page.waitFor(kOneTitledTask, 30'000, "the task with its title")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".app").value_or("") + ")");
    return failed(page, "the task");
  }
  return 0;
}

int damageBreak(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.waitFor(kOneTitledTask, 30'000, "the one task")) return failed(page, "the task after a restart");
  const std::string id =
      stringValue(page.eval("document.querySelector('li.task[data-task-id]').getAttribute('data-task-id')")).value_or("");
  // The task's stored title, as the snapshot gives it (the list's tooltip shows the whole prompt).
  const std::optional<json::Value> shown = pullSnapshot(page);
  const json::Value* task = shown ? taskIn(*shown, id) : nullptr;
  const std::string title = task != nullptr ? str(task->find("title")) : std::string();
  if (id.empty() || title.empty()) {
    page.fail("the task has no id or title in the snapshot");
    return failed(page, "the task");
  }
  std::string bytes = readFile(historyPath());
  if (!flipBitInTaskFrame(bytes, std::stoull(id))) {
    page.fail("no frame of task " + id + " in " + historyPath() + " (" + std::to_string(bytes.size()) + " bytes)");
    return failed(page, "the task's frame");
  }
  if (!writeBytes(historyPath(), bytes) || !writeBytes(sessionRoot() + "/damaged-history.store", bytes) ||
      !writeBytes(sessionRoot() + "/damaged-task.txt", id + "\n" + title)) {
    page.fail("the damaged file could not be written");
    return failed(page, "damaging the history");
  }
  // Nothing of this run may write the history again: end it here.
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  return 1;
}

int damageCheck(PageDriver& page) {
  const std::string noted = readFile(sessionRoot() + "/damaged-task.txt");
  const std::string id = noted.substr(0, noted.find('\n'));
  const std::string title = noted.substr(noted.find('\n') + 1);
  const std::string damaged = readFile(sessionRoot() + "/damaged-history.store");
  if (id.empty() || damaged.empty()) {
    page.fail("damage-break left no notes");
    return failed(page, "the notes");
  }
  auto snapshot = waitForSnapshot(
      page,
      [](const json::Value& s) {
        const json::Value* caps = s.find("capabilities");
        const json::Value* aside = caps != nullptr ? caps->find("taskHistorySetAside") : nullptr;
        return aside != nullptr && aside->find("state") != nullptr;
      },
      "the history's set-aside record");
  if (!snapshot) return failed(page, "the snapshot after the damage");
  const json::Value& aside = *snapshot->find("capabilities")->find("taskHistorySetAside");
  if (str(aside.find("state")) != "kept") {
    page.fail("the damaged history was not kept aside: " + str(aside.find("state")));
    return failed(page, "the set-aside record");
  }
  const json::Value::Array* named = aside.find("tasks") != nullptr ? aside.find("tasks")->asArray() : nullptr;
  if (named == nullptr || named->size() != 1 || str((*named)[0].find("id")) != id ||
      str((*named)[0].find("title")) != title) {
    page.fail("the set-aside record does not name task " + id + " \"" + title + "\"");
    return failed(page, "the set-aside record");
  }
  const std::string file = str(aside.find("file"));
  const std::string kept = readFile(stateRoot() + "/" + file);
  if (file.empty() || kept != damaged) {
    page.fail("the kept file " + file + " does not hold the damaged bytes (" + std::to_string(kept.size()) + " of " +
              std::to_string(damaged.size()) + ")");
    return failed(page, "the kept bytes");
  }
  if (!page.waitFor("(document.querySelector('[data-banner=history-set-aside]')?.textContent ?? '').includes(" +
                        jsString("task " + id + " “" + title + "”") + ")",
                    30'000, "the banner naming the damaged task")) {
    page.fail(page.failure() + " (the banner says: " + page.text("[data-banner=history-set-aside]").value_or("nothing") + ")");
    return failed(page, "the banner");
  }
  if (!page.waitFor("(document.querySelector('[data-banner=history-set-aside]')?.textContent ?? '').includes(" +
                        jsString(file) + ")",
                    10'000, "the banner naming the kept file"))
    return failed(page, "the banner");
  return 0;
}

// ---- a folder in the scheduled-task file's place ----

std::string scheduledPath() { return stateRoot() + "/workbench/scheduled-tasks.json"; }

int damageScheduledBreak(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  std::error_code ec;
  fs::remove(scheduledPath(), ec);
  fs::create_directory(scheduledPath(), ec);
  if (ec || !writeBytes(scheduledPath() + "/inside", "a file inside the folder in place")) {
    page.fail("could not put a folder at " + scheduledPath());
    return failed(page, "the folder in place");
  }
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  return 1;
}

std::string capability(const json::Value& snapshot, std::string_view key) {
  const json::Value* caps = snapshot.find("capabilities");
  return caps != nullptr ? str(caps->find(key)) : "";
}

int damageScheduledCheck(PageDriver& page) {
  // New tasks are held back by the scheduled-task store, and the snapshot says so.
  auto snapshot = waitForSnapshot(
      page,
      [](const json::Value& s) {
        const json::Value* a = s.find("newTaskAdmission");
        return a != nullptr && str(a->find("reason")) == "schedule_persistence_unavailable";
      },
      "the admission reason of the scheduled-task store");
  if (!snapshot) return failed(page, "the admission reason");
  if (!page.waitFor("document.querySelector('[data-banner=new-task-blocked]')?.getAttribute('data-store') === "
                    "'scheduled-tasks'",
                    30'000, "the banner naming the scheduled-task store"))
    return failed(page, "the banner");
  if (!page.click("[data-action=open-scheduled-recovery]") ||
      !page.waitFor("document.querySelector('[data-settings-page]')?.getAttribute('data-settings-page') === 'scheduled'",
                    10'000, "the scheduled tasks' settings page"))
    return failed(page, "the way to the recovery");
  // Its recovery says why it cannot go on and leaves the folder where it is.
  const std::string revision = str(snapshot->find("revision"));
  (void)page.invoke("orvane.scheduledTasks.recoverStore", "{\"expectedRevision\":" + jsString(revision) + "}");
  auto refused = waitForSnapshot(
      page, [](const json::Value& s) { return !capability(s, "scheduledTaskRecoveryRefusal").empty(); },
      "the recovery's refusal");
  if (!refused) return failed(page, "the recovery");
  if (capability(*refused, "scheduledTaskRecoveryRefusal") != "the scheduled-task file is a folder") {
    page.fail("the refusal says " + capability(*refused, "scheduledTaskRecoveryRefusal"));
    return failed(page, "the refusal");
  }
  if (readFile(scheduledPath() + "/inside") != "a file inside the folder in place") {
    page.fail("the folder in the file's place was touched");
    return failed(page, "the folder");
  }
  if (!page.waitFor("(document.querySelector('[data-banner=new-task-blocked]')?.textContent ?? '')"
                    ".includes('the scheduled-task file is a folder')",
                    30'000, "the banner with the refusal"))
    return failed(page, "the banner");
  std::error_code ec;
  fs::remove_all(scheduledPath(), ec);
  return 0;
}

// ---- temporaries of killed writes ----

// Where a write killed before its rename leaves its temporary, one for each store that writes
// through one.
std::vector<std::string> plantedTemporaries() {
  const std::string r = stateRoot();
  return {r + "/workbench/.workbench-history.0123456789abcdef.tmp", r + "/workbench/.scheduled-tasks.0123456789abcdef.tmp",
          r + "/.models.0123456789abcdef.tmp", r + "/workbench/.automatic-workspace-root.0123456789abcdef.tmp",
          r + "/mcp/.registry.0123456789abcdef.tmp"};
}
std::string plantedLink() { return stateRoot() + "/workbench/.workbench-history.1111111111111111.tmp"; }
std::string linkTarget() { return sessionRoot() + "/outside-the-state-root.txt"; }
constexpr const char* kLinkTargetText = "a file a link under a temporary's name points at";

int damageKillWrite(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.waitFor(kOneTitledTask, 30'000, "the task")) return failed(page, "the task after a restart");
  for (const std::string& path : plantedTemporaries()) {
    if (!writeBytes(path, std::string(1 << 20, 'x'))) {
      page.fail("could not plant " + path);
      return failed(page, "the temporaries");
    }
  }
  std::error_code ec;
  fs::remove(plantedLink(), ec);
  if (!writeBytes(linkTarget(), kLinkTargetText) || ::symlink(linkTarget().c_str(), plantedLink().c_str()) != 0) {
    page.fail("could not plant the link " + plantedLink());
    return failed(page, "the link");
  }
  const std::string id =
      stringValue(page.eval("document.querySelector('li.task[data-task-id]').getAttribute('data-task-id')")).value_or("");
  // A save of the history, and the kill right behind it.
  (void)page.invoke("orvane.tasks.rename", "{\"taskId\":" + jsString(id) + ",\"title\":\"Renamed before a kill\"}");
  std::fflush(nullptr);
  ::kill(::getpid(), SIGKILL);
  return 1;
}

int damageSwept(PageDriver& page, const ScenarioOptions& o) {
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.waitFor(kOneTitledTask, 30'000, "the task")) return failed(page, "the task after the kill");
  std::string left;
  for (const std::string& folder : {stateRoot(), stateRoot() + "/workbench", stateRoot() + "/mcp"}) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 4 && name.ends_with(".tmp") && e.path().string() != plantedLink()) left += " " + e.path().string();
    }
  }
  if (!left.empty()) {
    page.fail("temporaries left after the restart:" + left);
    return failed(page, "the sweep");
  }
  struct stat st {};
  if (::lstat(plantedLink().c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || readFile(linkTarget()) != kLinkTargetText) {
    page.fail("the link under a temporary's name, or what it points at, was touched");
    return failed(page, "the link");
  }
  std::error_code ec;
  fs::remove(plantedLink(), ec);
  fs::remove(linkTarget(), ec);
  return 0;
}

}  // namespace

int storeDamageScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (sessionRoot().empty()) {
    page.fail("ORVANE_E2E_ROOT is unset");
    return failed(page, "the session");
  }
  int status = 2;
  if (o.scenario == "damage-make") status = damageMake(page, o);
  else if (o.scenario == "damage-break") status = damageBreak(page, o);
  else if (o.scenario == "damage-check") status = damageCheck(page);
  else if (o.scenario == "damage-scheduled-break") status = damageScheduledBreak(page, o);
  else if (o.scenario == "damage-scheduled-check") status = damageScheduledCheck(page);
  else if (o.scenario == "damage-kill-write") status = damageKillWrite(page, o);
  else if (o.scenario == "damage-swept") status = damageSwept(page, o);
  else std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  if (status != 0) return status;
  if (!writePng(page, o.pngPath)) return failed(page, "the picture");
  std::printf("workbench-driver: %s held\n", o.scenario.c_str());
  return 0;
}

}  // namespace orvane_e2e
