// Scenarios "skills-...": what users bring to the skills page over a skill's life: a package
// chosen in the file dialog, previewed, installed and later reimported from a changed package;
// packages that are odd but valid, and one past a bound; skills uninstalled and switched off
// across a restart; an install that fails part way and is done again.
//
//   skills-reimport     a package chosen in the real file dialog: the preview shows its name,
//                       description and file count; installed, a new task's "/" call of it sends
//                       its body to the model. The package is then changed on disk (a new body,
//                       description and file) and reimported from the skill's card: the card's
//                       preview shows the new description and count, the installed folder holds
//                       the new files with nothing left beside it, the personal catalog reads
//                       ready (nothing of the backup in it), and the next task's "/" call sends
//                       the new body and never the old one
//   skills-odd          a package whose SKILL.md is one byte past its bound, and one whose files
//                       add up to one byte more than the catalog reads of a skill, are each
//                       refused in a sentence naming the bound, and nothing of them is installed
//                       or staged; then
//                       one that is odd but valid (a name of the longest length, a description
//                       of letters beyond ASCII near its bound, a SKILL.md of exactly its bound
//                       stored deflated, files in nested folders whose names are beyond ASCII):
//                       its preview shows the whole description and every file, it installs
//                       byte for byte, and its "/" call sends the body's first and last words
//   skills-uninstall    three skills installed; one switched off, one uninstalled from its card:
//                       the uninstalled one is gone from the page, the snapshot, the skills folder
//                       (no backup left) and from a new task's "/" list and request, the personal
//                       catalog reads ready (nothing of the backup in it), the one switched off is
//                       neither offered nor listed, the third is both
//   skills-uninstall-again  after a restart the same holds: the uninstalled skill stays gone, the
//                       one switched off is still off, the third is still offered
//   skills-install-fails  the personal skills folder made read-only (for root, immutable) after
//                       the preview: Install says in a sentence that the skill was not stored, and
//                       no trace of it is left (no folder or candidate in the skills folder, no
//                       asset in the snapshot or the store, nothing staged); with the folder
//                       writable again the package chosen and installed from the page is ready
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/e2e/workbench/scenario_steps.h"
#include "tests/support/zip_builder.h"

namespace orvane_e2e {

namespace {

namespace json = platform::json;
namespace fs = std::filesystem;

// ---- where things are ----

// The folder the driver writes the user's packages into (the dialog answers the path as it is).
std::string packageFolder(const ScenarioOptions& o) {
  const std::string dir = fs::weakly_canonical(o.workspace + "/../skills-packages").string();
  fs::create_directories(dir);
  return dir;
}

// The personal scope's skills folder under the session's home.
std::string personalSkills() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.agents/skills";
}

// The names in a folder (empty when it is missing).
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
  return all.empty() ? "nothing" : all;
}

// The staging root of the skill commands ("skill-staging" under the state root), or empty.
std::string stagingRoot() {
  const char* root = std::getenv("ORVANE_E2E_ROOT");
  if (root == nullptr) return {};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(std::string(root) + "/data", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "skill-staging" && it->is_directory()) return it->path().string();
  return {};
}

// Every regular file under the folder by its relative path, with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = readFile(it->path().string());
  return files;
}

// ---- a package ----

struct Package {
  std::string name, description, body;
  std::vector<std::pair<std::string, std::string>> extra;  // relative path, bytes
  bool deflate = false;

  std::string definition() const { return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body; }
  // The files of the skill folder by relative path.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all{{"SKILL.md", definition()}};
    for (const auto& [path, bytes] : extra) all[path] = bytes;
    return all;
  }
  std::uint64_t totalBytes() const {
    std::uint64_t n = 0;
    for (const auto& [path, bytes] : files()) n += bytes.size();
    return n;
  }
  // The package as a zip whose one root folder is the skill's name.
  void writeTo(const std::string& file) const {
    testing_support::ZipBuilder zip;
    for (const auto& [path, bytes] : files()) zip.file(name + "/" + path, bytes, deflate ? 8 : 0);
    fs::remove(file);
    zip.writeTo(file);
  }
};

// ---- the page ----

std::string cardOf(const std::string& name) { return "[data-skill-scope=personal] [data-skill=" + jsString(name) + "]"; }

std::string pageSays(PageDriver& page) { return page.text("[data-page=skills]").value_or("nothing").substr(0, 1200); }

bool skillsPageReady(PageDriver& page) {
  if (page.eval("!!document.querySelector('[data-page=skills]')").value_or("") != "true" && !openSettings(page, "skills")) return false;
  if (!page.waitFor("document.querySelector('[data-page=skills]').dataset.catalogAvailability === 'ready' &&"
                    " document.querySelector('[data-skills-store]')",
                    60'000, "the personal skill catalog")) {
    const std::string failure = page.failure();
    auto s = pullSnapshot(page);
    const json::Value* catalog = s ? s->find("skillCatalog") : nullptr;
    page.fail(failure + " (the page shows " + pageSays(page) + "; the personal catalog is " +
              (catalog != nullptr ? json::write(*catalog).substr(0, 1500) : std::string("missing")) + ")");
    return false;
  }
  return true;
}

// The package chosen in the file dialog from the button given (the import's or a card's): the
// preview `where` shows, or (with `reason`) what the page said beside the import.
bool choosePackage(PageDriver& page, const std::string& button, const std::string& file, const std::string& where, std::string* reason) {
  const std::string reasonSelector = "[data-reason-for='skills.chooseImport']";
  const std::string before = page.text(reasonSelector).value_or("");
  answerNextFileDialog(file);
  if (!page.click(button)) return false;
  if (reason == nullptr) {
    if (!page.waitFor("document.querySelector(" + jsString(where + " [data-preview] [data-preview-name]") + ")", 60'000,
                      "the package's preview")) {
      page.fail(page.failure() + " (the page says " + page.text(reasonSelector).value_or("nothing") + ")");
      return false;
    }
    return true;
  }
  if (!page.waitFor("((document.querySelector(" + jsString(reasonSelector) + ") || {}).textContent || '') !== '' &&"
                    " document.querySelector(" + jsString(reasonSelector) + ").textContent !== " + jsString(before),
                    60'000, "the page to say why the package was refused"))
    return false;
  *reason = page.text(reasonSelector).value_or("");
  return true;
}

// The preview under `where` shows the package's name, its description whole and its file count.
bool previewShows(PageDriver& page, const std::string& where, const Package& p) {
  const std::string preview = where + " [data-preview]";
  const std::string name = page.text(preview + " [data-preview-name]").value_or("");
  const std::string said = page.text(preview).value_or("");
  const std::string count = std::to_string(p.files().size()) + " files, " + std::to_string(p.totalBytes()) + " bytes";
  if (name != p.name || said.find(p.description) == std::string::npos || said.find(count) == std::string::npos) {
    page.fail("the preview shows \"" + said.substr(0, 600) + "\", not the name " + p.name + ", the description and \"" + count + "\"");
    return false;
  }
  return true;
}

// The personal skill's card reads ready (its install or reimport verified) and switched on.
bool readyAndOn(PageDriver& page, const std::string& name, const std::string& what) {
  const std::string card = cardOf(name);
  if (!page.waitFor("(document.querySelector(" + jsString(card) + ") || {dataset: {}}).dataset.managementState === 'ready' &&"
                    " document.querySelector(" + jsString(card + " [data-action='skill.enabled']:checked:not(:disabled)") + ")",
                    60'000, what)) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='skills.install']").value_or("nothing") + "; shows " +
              pageSays(page) + ")");
    return false;
  }
  return true;
}

// The package written, chosen on the skills page, its preview checked, and installed for the
// personal scope until its card reads ready and on.
bool installOnThePage(PageDriver& page, const ScenarioOptions& o, const Package& p) {
  const std::string file = packageFolder(o) + "/" + p.name + ".zip";
  p.writeTo(file);
  if (!skillsPageReady(page) || !choosePackage(page, "[data-action='skills.choosePackage']", file, "[data-skill-import]", nullptr) ||
      !previewShows(page, "[data-skill-import]", p))
    return false;
  if (!page.click("[data-action='skills.install']")) return false;
  return readyAndOn(page, p.name, "the installed skill " + p.name + ", ready and on");
}

// The personal assets of the snapshot by invocation name, with their management state.
std::map<std::string, std::string> personalAssets(const json::Value& snapshot) {
  std::map<std::string, std::string> found;
  const json::Value* m = snapshot.find("skillManagement");
  const json::Value* assets = m != nullptr ? m->find("assets") : nullptr;
  if (assets == nullptr || assets->asArray() == nullptr) return found;
  for (const json::Value& a : *assets->asArray()) {
    const json::Value* scope = a.find("scope");
    if (scope != nullptr && str(scope->find("kind")) == "personal")
      found[str(a.find("invocationName"))] = str(a.find("managementState"));
  }
  return found;
}

// ---- the model's requests ----

const json::Limits kLogLimits{.maxBytes = 64u << 20, .maxDepth = 256};

// The request bodies the fake provider logged from byte `from` on.
std::vector<std::string> requestBodiesFrom(const ScenarioOptions& o, std::size_t from) {
  const std::string log = requestLog(o);
  std::vector<std::string> bodies;
  std::size_t at = std::min(from, log.size());
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (auto entry = json::parse(std::string_view(log).substr(at, end - at), kLogLimits); entry && entry->find("body") != nullptr)
      bodies.push_back(str(entry->find("body")));
    at = end + 1;
  }
  return bodies;
}

// The Skill tool's description in a request body, or empty when it offers none.
std::string skillToolListing(const std::string& body) {
  auto b = json::parse(body, kLogLimits);
  const json::Value* tools = b ? b->find("tools") : nullptr;
  if (tools == nullptr || tools->asArray() == nullptr) return {};
  for (const json::Value& t : *tools->asArray())
    if (str(t.find("name")) == "Skill") return str(t.find("description"));
  return {};
}

std::size_t outcomeCount(PageDriver& page) {
  auto n = page.eval("document.querySelectorAll('.run .outcome').length");
  return n ? static_cast<std::size_t>(std::stoul(*n)) : 0;
}

// A new task in the workspace, asking every time, with its composer shown.
bool newTask(PageDriver& page, const ScenarioOptions& o) {
  if (page.eval("!!document.querySelector('[data-settings-close]')").value_or("") == "true" && !closeSettings(page)) return false;
  if (!chooseWorkspace(page, o.workspace) || !page.click("[data-action=new-task]") ||
      !page.waitFor("document.querySelector('[data-action=send]') && !document.querySelector('.run .outcome')", 10'000,
                    "the new task's composer"))
    return false;
  return page.fill("[data-picker=new-task-approval-mode]", "manual");
}

// The text sent in the open task until its Run has an outcome, each request allowed once.
bool sendHere(PageDriver& page, const std::string& text) {
  const std::size_t before = outcomeCount(page);
  if (!page.type("textarea[data-input=prompt]", text) ||
      !page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") ||
      !pressSendUntilTaken(page, "document.querySelector('textarea[data-input=prompt]').value === ''", "\"" + text.substr(0, 60) + "\""))
    return false;
  for (int i = 0; i < 1200; ++i) {
    if (outcomeCount(page) > before) return true;
    (void)page.eval("(document.querySelector('.approval [data-decision=allow_once]') || {click(){}}).click(), true");
    page.pump(100);
  }
  page.fail("the Run of \"" + text.substr(0, 60) + "\" has no outcome (the page shows " + page.text(".main").value_or("").substr(0, 1500) + ")");
  return false;
}

// What the composer's "/" list offers for the typed prefix, once the skill `shown` is among the
// picks (the workspace's catalog is loaded by then); empty with a failure when it never shows.
std::optional<std::vector<std::string>> slashOffers(PageDriver& page, const std::string& prefix, const std::string& shown) {
  if (!page.type("textarea[data-input=prompt]", "/" + prefix)) return std::nullopt;
  if (!page.waitFor("document.querySelector(" + jsString("[data-skill-pick=" + jsString(shown) + "]") + ")", 60'000,
                    "the composer's \"/\" list to offer " + shown)) {
    page.fail(page.failure() + " (the composer shows " + page.text(".composer").value_or("").substr(0, 600) + ")");
    return std::nullopt;
  }
  auto picks = page.eval("JSON.stringify([...document.querySelectorAll('[data-skill-pick]')].map(e => e.dataset.skillPick))");
  std::vector<std::string> names;
  if (auto list = json::parse(stringValue(picks).value_or("[]"), kLogLimits); list && list->asArray() != nullptr)
    for (const json::Value& n : *list->asArray()) names.push_back(str(&n));
  (void)page.type("textarea[data-input=prompt]", "");
  return names;
}

// The skill picked from the "/" list of a new task and sent with the arguments; the request
// bodies of that Run.
std::optional<std::vector<std::string>> callInNewTask(PageDriver& page, const ScenarioOptions& o, const std::string& name,
                                                      const std::string& arguments) {
  if (!newTask(page, o)) return std::nullopt;
  const std::size_t from = requestLog(o).size();
  if (!page.type("textarea[data-input=prompt]", "/" + name.substr(0, 8))) return std::nullopt;
  const std::string pick = "[data-skill-pick=" + jsString(name) + "]";
  if (!page.waitFor("document.querySelector(" + jsString(pick) + ")", 60'000, "the composer's \"/\" list to offer " + name) ||
      !page.click(pick)) {
    page.fail(page.failure() + " (the composer shows " + page.text(".composer").value_or("").substr(0, 600) + ")");
    return std::nullopt;
  }
  const std::string picked = stringValue(page.eval("document.querySelector('textarea[data-input=prompt]').value")).value_or("");
  if (picked != "/" + name + " ") {
    page.fail("the pick left \"" + picked.substr(0, 200) + "\" in the composer");
    return std::nullopt;
  }
  if (!sendHere(page, picked + arguments)) return std::nullopt;
  return requestBodiesFrom(o, from);
}

bool anyHolds(const std::vector<std::string>& bodies, const std::string& text) {
  for (const std::string& b : bodies)
    if (b.find(text) != std::string::npos) return true;
  return false;
}

// ---- skills-reimport ----

constexpr const char* kReimportName = "skills-rewriter";

Package reimportPackage(int version) {
  Package p;
  p.name = kReimportName;
  if (version == 1) {
    p.description = "Rewrites notes in the first way";
    p.body = "skills-reimport-body-one-4b1d rewrites $ARGUMENTS.\n";
    p.extra = {{"notes/first.txt", "the first notes\n"}};
  } else {
    p.description = "Rewrites notes in the second way";
    p.body = "skills-reimport-body-two-9e07 rewrites $ARGUMENTS again.\n";
    p.extra = {{"notes/first.txt", "the first notes, changed\n"}, {"notes/second.txt", "new notes\n"}};
  }
  return p;
}

int reimport(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  const Package one = reimportPackage(1), two = reimportPackage(2);
  if (!installOnThePage(page, o, one)) return failed(page, "installing the first version");
  if (filesUnder(personalSkills() + "/" + one.name) != one.files()) {
    page.fail("the skills folder holds " + joined(entriesOf(personalSkills() + "/" + one.name)) + ", not the first version's files");
    return failed(page, "the installed first version");
  }
  auto first = callInNewTask(page, o, one.name, "the list");
  if (!first) return failed(page, "calling the first version");
  if (!anyHolds(*first, "skills-reimport-body-one-4b1d rewrites the list.")) {
    page.fail("no request of the first call carries the first body");
    return failed(page, "the first version's body");
  }

  // The package changed on disk where the user keeps it, and reimported from the skill's card.
  const std::string file = packageFolder(o) + "/" + one.name + ".zip";
  two.writeTo(file);
  if (!skillsPageReady(page)) return failed(page, "the skills page again");
  const std::string card = cardOf(two.name);
  if (!choosePackage(page, card + " [data-action='skill.reimport']", file, card, nullptr) || !previewShows(page, card, two))
    return failed(page, "the reimport's preview");
  if (!page.click(card + " [data-action='skill.reimport.confirm']")) return failed(page, "confirming the reimport");
  // Verified: the folder holds the new files and nothing is left beside it.
  const std::string folder = personalSkills() + "/" + two.name;
  bool settled = false;
  for (int i = 0; i < 300 && !settled; ++i) {
    settled = filesUnder(folder) == two.files() && entriesOf(personalSkills()) == std::vector<std::string>{two.name} &&
              page.eval("(document.querySelector(" + jsString(card) + ") || {dataset: {}}).dataset.managementState === 'ready'").value_or("") ==
                  "true";
    if (!settled) page.pump(200);
  }
  if (!settled) {
    page.fail("after the reimport the skills folder holds " + joined(entriesOf(personalSkills())) + " (the skill's files: " +
              joined(entriesOf(folder)) + "); the page says " + page.text("[data-reason-for$=':reimport']").value_or("nothing") + "; shows " +
              pageSays(page));
    return failed(page, "the reimport");
  }
  // The personal catalog reads the folder as it now is: ready, with nothing of the backup in it.
  if (!skillsPageReady(page) || !readyAndOn(page, two.name, "the reimported skill, ready and on"))
    return failed(page, "the reimported skill");
  if (page.text(card).value_or("").find(two.description) == std::string::npos) {
    page.fail("the card shows \"" + page.text(card).value_or("") + "\", not the new description");
    return failed(page, "the reimported card");
  }
  auto second = callInNewTask(page, o, two.name, "the list");
  if (!second) return failed(page, "calling the second version");
  if (!anyHolds(*second, "skills-reimport-body-two-9e07 rewrites the list again.") || anyHolds(*second, "skills-reimport-body-one-4b1d")) {
    page.fail(std::string("the next task's requests ") +
              (anyHolds(*second, "skills-reimport-body-one-4b1d") ? "still carry the first body" : "do not carry the second body"));
    return failed(page, "the reimported body");
  }
  std::printf("workbench-driver: the reimported skill's new body reached the model, the old one did not\n");
  return 0;
}

// ---- skills-odd ----

Package plainPackage(const std::string& name);

constexpr std::size_t kDefinitionBound = 262'144;       // the largest SKILL.md a skill may have
constexpr std::size_t kMaxFileBytes = 16'777'216;        // the largest file of a skill
constexpr std::size_t kCatalogSkillBound = 33'554'432;   // the most the catalog reads of one skill

// A name of the longest length (128 bytes of the letters a name may hold).
std::string longestName() {
  std::string name = "skills-odd-";
  for (int i = 0; name.size() < 128; ++i) name += static_cast<char>(i % 36 < 10 ? '0' + i % 36 : 'a' + i % 36 - 10);
  return name;
}

// The odd package; its SKILL.md made exactly `definitionBytes` long.
Package oddPackage(const std::string& name, std::size_t definitionBytes) {
  Package p;
  p.name = name;
  // Letters beyond ASCII, close to the 4,096 bytes a description may have.
  const std::string words = "Grüße aus Köln — ñandú, 工作する 🎉 ";
  while (p.description.size() + words.size() < 4000) p.description += words;
  p.description += "Ende.";
  const std::string first = "skills-odd-first-words-3f2c for $ARGUMENTS.\n";
  const std::string last = "\nskills-odd-last-words-8a61\n";
  p.body = first;
  const std::size_t head = p.definition().size();
  const std::string filler = "Eine Zeile des Körpers, immer wieder: ärgerlich lang. ";
  while (head + (p.body.size() - first.size()) + filler.size() + last.size() <= definitionBytes) p.body += filler;
  p.body += std::string(definitionBytes - head - (p.body.size() - first.size()) - last.size(), '.');
  p.body += last;
  p.deflate = true;
  p.extra = {{"docs/Übersicht/日本語 メモ/tief/ganz tief/datei.md", "Ganz tief unten.\n"},
             {"docs/Übersicht/readme.txt", "Übersicht\n"},
             {"scripts/run.sh", "#!/bin/sh\necho läuft\n"},
             {"empty folder sibling/x", ""}};
  return p;
}

int odd(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!skillsPageReady(page)) return failed(page, "the skills page");
  // One byte past a bound, each refused in a sentence naming it, with nothing installed or staged:
  // a SKILL.md past its own bound, and files that add up to more than the catalog reads of one
  // skill (compressed, the package itself stays small).
  Package over = oddPackage("skills-odd-over", kDefinitionBound + 1);
  if (over.definition().size() != kDefinitionBound + 1) {
    page.fail("the driver made a SKILL.md of " + std::to_string(over.definition().size()) + " bytes");
    return failed(page, "the package past the bound");
  }
  Package heavy = plainPackage("skills-odd-heavy");
  heavy.deflate = true;
  const std::size_t small = heavy.totalBytes();
  heavy.extra.push_back({"data/a.bin", std::string(kMaxFileBytes, 'a')});
  heavy.extra.push_back({"data/b.bin", std::string(kCatalogSkillBound - kMaxFileBytes - small + 1, 'b')});
  for (const auto& [p, named] : {std::pair<const Package&, std::string>{over, "SKILL.md"}, {heavy, "32 MiB"}}) {
    const std::string file = packageFolder(o) + "/" + p.name + ".zip";
    p.writeTo(file);
    std::string reason;
    if (!choosePackage(page, "[data-action='skills.choosePackage']", file, "[data-skill-import]", &reason))
      return failed(page, "choosing " + p.name);
    std::printf("workbench-driver: %s (%ju bytes of files) reads \"%s\"\n", p.name.c_str(), static_cast<std::uintmax_t>(p.totalBytes()),
                reason.c_str());
    if (!readsAsSentence(reason) || reason.find(named) == std::string::npos) {
      page.fail(p.name + " reads \"" + reason + "\", not a sentence that names " + named);
      return failed(page, "the reason past the bound");
    }
    if (page.eval("!!document.querySelector('[data-skill-import] [data-preview]')").value_or("") != "false" ||
        page.eval("!!document.querySelector('[data-action=\"skills.install\"]')").value_or("") != "false") {
      page.fail("the refused package still shows a preview or Install: " + pageSays(page));
      return failed(page, "the refused package's preview");
    }
    if (fs::exists(personalSkills() + "/" + p.name) || !entriesOf(stagingRoot()).empty()) {
      page.fail("the refused package left the skills folder " + joined(entriesOf(personalSkills())) + " and the staging folder " +
                joined(entriesOf(stagingRoot())));
      return failed(page, "what the refused package left");
    }
  }

  // Odd but valid: previewed and installed whole.
  const Package p = oddPackage(longestName(), kDefinitionBound);
  if (p.name.size() != 128 || p.definition().size() != kDefinitionBound || p.description.size() > 4096) {
    page.fail("the driver made a name of " + std::to_string(p.name.size()) + " bytes and a SKILL.md of " +
              std::to_string(p.definition().size()));
    return failed(page, "the odd package");
  }
  if (!installOnThePage(page, o, p)) return failed(page, "installing the odd package");
  const auto installed = filesUnder(personalSkills() + "/" + p.name);
  if (installed != p.files()) {
    std::string seen;
    for (const auto& [path, bytes] : installed) seen += path + " (" + std::to_string(bytes.size()) + " bytes) ";
    page.fail("the skills folder holds " + seen + "rather than the package's files byte for byte");
    return failed(page, "the installed odd skill");
  }
  if (page.text(cardOf(p.name)).value_or("").find(p.description) == std::string::npos) {
    page.fail("the card does not show the whole description: " + page.text(cardOf(p.name)).value_or("").substr(0, 600));
    return failed(page, "the odd skill's card");
  }
  auto bodies = callInNewTask(page, o, p.name, "Zoe");
  if (!bodies) return failed(page, "calling the odd skill");
  if (!anyHolds(*bodies, "skills-odd-first-words-3f2c for Zoe.") || !anyHolds(*bodies, "skills-odd-last-words-8a61")) {
    page.fail(std::string("the call's requests lack the body's ") + (anyHolds(*bodies, "skills-odd-first-words-3f2c") ? "last" : "first") +
              " words");
    return failed(page, "the odd skill's body");
  }
  std::printf("workbench-driver: the odd package installed whole and its body reached the model\n");
  return 0;
}

// ---- skills-uninstall, skills-uninstall-again ----

constexpr const char* kLeaving = "skills-leaving";
constexpr const char* kResting = "skills-resting";
constexpr const char* kStaying = "skills-staying";

Package plainPackage(const std::string& name) {
  Package p;
  p.name = name;
  p.description = "The skill " + name + " of the uninstall scenario";
  p.body = name + "-body-0d5e does its work.\n";
  p.extra = {{"notes.txt", "notes of " + name + "\n"}};
  return p;
}

// What the page, the snapshot, the skills folder, a new task's "/" list and its request say of
// the three skills: the leaving one gone, the resting one off, the staying one there and on.
bool threeAsLeft(PageDriver& page, const ScenarioOptions& o, const std::string& when) {
  if (!skillsPageReady(page)) return false;
  if (!readyAndOn(page, kStaying, "the staying skill, ready and on " + when)) return false;
  if (!page.waitFor("!document.querySelector(" + jsString(cardOf(kLeaving)) + ") && (document.querySelector(" + jsString(cardOf(kResting)) +
                        ") || {dataset: {}}).dataset.enablement === 'disabled' && !!document.querySelector(" +
                        jsString(cardOf(kResting) + " [data-action='skill.enabled']:not(:checked)") + ")",
                    60'000, "the leaving skill gone and the resting one off " + when)) {
    page.fail(page.failure() + " (the page shows " + pageSays(page) + ")");
    return false;
  }
  auto s = pullSnapshot(page);
  if (!s) return false;
  const auto assets = personalAssets(*s);
  if (assets.contains(kLeaving) || !assets.contains(kResting) || !assets.contains(kStaying)) {
    std::string seen;
    for (const auto& [name, state] : assets) seen += name + "=" + state + " ";
    page.fail("the snapshot's personal assets are " + seen + when);
    return false;
  }
  const auto folder = entriesOf(personalSkills());
  if (fs::exists(personalSkills() + "/" + kLeaving) || folder.size() != 2) {
    page.fail("the skills folder holds " + joined(folder) + " " + when);
    return false;
  }
  if (!newTask(page, o)) return false;
  auto offers = slashOffers(page, "skills-", kStaying);
  if (!offers) return false;
  for (const std::string& n : *offers)
    if (n == kLeaving || n == kResting) {
      page.fail("the \"/\" list still offers " + n + " " + when + " (" + joined(*offers) + ")");
      return false;
    }
  const std::size_t from = requestLog(o).size();
  if (!sendHere(page, "skills-uninstall: which skills " + when)) return false;
  // Every request of the Run that offers the Skill tool lists the staying skill alone of the three.
  std::string listings;
  bool listed = false, wrong = false;
  for (const std::string& body : requestBodiesFrom(o, from)) {
    const std::string listing = skillToolListing(body);
    if (listing.empty()) continue;
    listed = listed || listing.find(kStaying) != std::string::npos;
    wrong = wrong || listing.find(kLeaving) != std::string::npos || listing.find(kResting) != std::string::npos;
    listings += "[" + listing.substr(0, 400) + "] ";
  }
  if (!listed || wrong) {
    page.fail("the new task's requests list the skills as " + (listings.empty() ? std::string("nothing") : listings) + when);
    return false;
  }
  return true;
}

int uninstall(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  for (const char* name : {kLeaving, kResting, kStaying})
    if (!installOnThePage(page, o, plainPackage(name))) return failed(page, std::string("installing ") + name);
  // Switched off on its card.
  if (!page.click(cardOf(kResting) + " [data-action='skill.enabled']") ||
      !page.waitFor("!!document.querySelector(" + jsString(cardOf(kResting) + " [data-action='skill.enabled']:not(:checked):not(:disabled)") + ")",
                    30'000, "the resting skill switched off")) {
    page.fail(page.failure() + " (the page shows " + pageSays(page) + ")");
    return failed(page, "switching the skill off");
  }
  // Uninstalled from its card: the card goes once the catalog no longer lists it.
  if (!page.click(cardOf(kLeaving) + " [data-action='skill.uninstall']")) return failed(page, "pressing Uninstall");
  if (!page.waitFor("!document.querySelector(" + jsString(cardOf(kLeaving)) + ")", 60'000, "the uninstalled skill's card to go")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for$=':uninstall']").value_or("nothing") + "; the skills folder holds " +
              joined(entriesOf(personalSkills())) + ")");
    return failed(page, "the uninstall");
  }
  if (!threeAsLeft(page, o, "after the uninstall")) return failed(page, "the skills after the uninstall");
  std::printf("workbench-driver: the uninstalled skill is gone everywhere, the one switched off is off\n");
  return 0;
}

int uninstallAgain(PageDriver& page, const ScenarioOptions& o) {
  if (!threeAsLeft(page, o, "after the restart")) return failed(page, "the skills after the restart");
  const std::string management = readFile(stateFile("skill-management.json"));
  if (management.find(kLeaving) != std::string::npos) {
    page.fail("the skill management store still names the uninstalled skill: " + management.substr(0, 800));
    return failed(page, "the store after the restart");
  }
  return 0;
}

// ---- skills-install-fails ----

constexpr const char* kStubborn = "skills-stubborn";

// The skills folder not writable while it lives: for a user its mode 0555; root writes through
// any mode, so for root the folder is made immutable. Given back writable on every way out.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      on_ = ::chmod(folder_.c_str(), 0555) == 0;
      return;
    }
    on_ = setImmutable(true);
  }
  ~ReadOnlyFolder() { release(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool on() const { return on_; }
  void release() {
    if (!on_) return;
    if (::geteuid() != 0) (void)::chmod(folder_.c_str(), 0700);
    else (void)setImmutable(false);
    on_ = false;
  }

 private:
  bool setImmutable(bool immutable) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  std::string folder_;
  bool on_ = false;
};

int installFails(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!skillsPageReady(page)) return failed(page, "the skills page");
  const Package p = plainPackage(kStubborn);
  const std::string file = packageFolder(o) + "/" + p.name + ".zip";
  p.writeTo(file);
  if (!choosePackage(page, "[data-action='skills.choosePackage']", file, "[data-skill-import]", nullptr) ||
      !previewShows(page, "[data-skill-import]", p))
    return failed(page, "the preview");
  fs::create_directories(personalSkills());
  ReadOnlyFolder readOnly(personalSkills());
  if (!readOnly.on()) {
    page.fail("the skills folder " + personalSkills() + " could not be made read-only");
    return failed(page, "the read-only folder");
  }
  if (!page.click("[data-action='skills.install']")) return failed(page, "pressing Install");
  if (!page.waitFor("!!document.querySelector(\"[data-reason-for='skills.install']\")", 60'000, "the page to say why the install failed")) {
    page.fail(page.failure() + " (the page shows " + pageSays(page) + ")");
    return failed(page, "the failed install");
  }
  const std::string said = page.text("[data-reason-for='skills.install']").value_or("");
  std::printf("workbench-driver: the install into a read-only folder reads \"%s\"\n", said.c_str());
  if (!readsAsSentence(said)) {
    page.fail("the failed install reads \"" + said + "\"");
    return failed(page, "the failed install's words");
  }
  // No trace: give the page a moment to settle, then look everywhere.
  page.pump(2000);
  auto s = pullSnapshot(page);
  if (!s) return failed(page, "the snapshot");
  const std::string management = readFile(stateFile("skill-management.json"));
  if (!entriesOf(personalSkills()).empty() || personalAssets(*s).contains(kStubborn) || management.find(kStubborn) != std::string::npos ||
      !entriesOf(stagingRoot()).empty() ||
      page.eval("!!document.querySelector(" + jsString(cardOf(kStubborn)) + ")").value_or("") != "false") {
    page.fail("the failed install left the skills folder " + joined(entriesOf(personalSkills())) + ", the staging folder " +
              joined(entriesOf(stagingRoot())) + ", the store " + management.substr(0, 400) + ", the page " + pageSays(page));
    return failed(page, "what the failed install left");
  }
  // Writable again: the package chosen once more and installed from the page.
  readOnly.release();
  if (!installOnThePage(page, o, p)) return failed(page, "installing once the folder is writable");
  if (filesUnder(personalSkills() + "/" + p.name) != p.files() || entriesOf(personalSkills()).size() != 1) {
    page.fail("the skills folder holds " + joined(entriesOf(personalSkills())));
    return failed(page, "the installed skill");
  }
  if (page.eval("!!document.querySelector(\"[data-reason-for='skills.install']\")").value_or("") != "false") {
    page.fail("the page still says \"" + page.text("[data-reason-for='skills.install']").value_or("") + "\" after the install went through");
    return failed(page, "the install's words");
  }
  std::printf("workbench-driver: the failed install left nothing, and the install done again went through\n");
  return 0;
}

}  // namespace

int skillsScenario(PageDriver& page, const ScenarioOptions& o) {
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  int status = 2;
  if (o.scenario == "skills-reimport") status = reimport(page, o);
  if (o.scenario == "skills-odd") status = odd(page, o);
  if (o.scenario == "skills-uninstall") status = uninstall(page, o);
  if (o.scenario == "skills-uninstall-again") status = uninstallAgain(page, o);
  if (o.scenario == "skills-install-fails") status = installFails(page, o);
  return scenarioEnd(page, o, status);
}

}  // namespace orvane_e2e
