// Scenarios "seams-...": attachments, MCP servers, skills and provider addresses across the application.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"

#include "tests/e2e/workbench/scenario_steps.h"
#include "tests/support/zip_builder.h"

namespace orvane_e2e {

namespace json = platform::json;

// ---- attachments and provider addresses (seams-attach-*, seams-provider-*) ----

namespace {

// Two files picked in the real open dialog, as a person would: the dialog's folder set, both
// files selected, then Open; Cancel when they cannot be selected.
struct FilesPick {
  std::string folder;
  std::vector<std::string> files;
  int ticks = 0;
  bool folderSet = false;
  bool* shown = nullptr;
};

// What the dialog had selected when last looked at, and how it was answered: for the failure's
// text.
std::string gPickSeen;

bool allSelected(GtkFileChooser* chooser, const std::vector<std::string>& files) {
  GSList* chosen = gtk_file_chooser_get_filenames(chooser);
  gPickSeen.clear();
  for (GSList* l = chosen; l != nullptr; l = l->next) gPickSeen += std::string(gPickSeen.empty() ? "" : ", ") + static_cast<const char*>(l->data);
  std::size_t found = 0;
  for (const std::string& f : files)
    for (GSList* l = chosen; l != nullptr; l = l->next)
      if (f == static_cast<const char*>(l->data)) {
        ++found;
        break;
      }
  g_slist_free_full(chosen, g_free);
  return found == files.size();
}

// The dialog's list of files: its first visible tree view.
GtkTreeView* fileList(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w) && gtk_widget_get_visible(w)) return GTK_TREE_VIEW(w);
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkTreeView* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = fileList(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

gboolean pickFiles(gpointer data) {
  auto* a = static_cast<FilesPick*>(data);
  GtkWidget* dialog = shownFileChooser();
  if (dialog == nullptr) {
    if (++a->ticks > 600) {
      delete a;
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  if (a->shown != nullptr) *a->shown = true;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (!a->folderSet) {
    gtk_file_chooser_set_current_folder(chooser, a->folder.c_str());
    a->folderSet = true;
    return G_SOURCE_CONTINUE;
  }
  const bool there = allSelected(chooser, a->files);
  if (!there && ++a->ticks < 600) {
    // The files are selectable once the folder has loaded; ask again until they are. Selecting
    // a file by name drops the rows selected before, so those are added back, as a Ctrl+click
    // would add a row to the file list's selection.
    if (a->ticks % 10 == 0) {
      GtkTreeView* rows = fileList(dialog);
      GtkTreeSelection* selection = rows != nullptr ? gtk_tree_view_get_selection(rows) : nullptr;
      for (const std::string& f : a->files) {
        GList* kept = selection != nullptr ? gtk_tree_selection_get_selected_rows(selection, nullptr) : nullptr;
        (void)gtk_file_chooser_select_filename(chooser, f.c_str());
        for (GList* k = kept; k != nullptr; k = k->next) gtk_tree_selection_select_path(selection, static_cast<GtkTreePath*>(k->data));
        g_list_free_full(kept, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
      }
    }
    return G_SOURCE_CONTINUE;
  }
  gPickSeen += there ? " (opened)" : " (cancelled)";
  gtk_dialog_response(GTK_DIALOG(dialog), there ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  delete a;
  return G_SOURCE_REMOVE;
}

std::string attachedChips(PageDriver& page) {
  return stringValue(page.eval("[...document.querySelectorAll('[data-attachment]')].map(e => e.dataset.attachment).sort().join('|')"))
      .value_or("");
}

std::string attachReason(PageDriver& page) { return page.text("[data-reason-for=\"composer.attach\"]").value_or(""); }

// The texts of the user message blocks of every logged request to the model.
std::vector<std::vector<std::string>> userTextsOfRequests(const ScenarioOptions& o) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(requestLog(o));
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!entry || entry->find("body") == nullptr) continue;
    auto body = json::parse(str(entry->find("body")), json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!body || body->find("messages") == nullptr || body->find("messages")->asArray() == nullptr) continue;
    std::vector<std::string> texts;
    for (const json::Value& m : *body->find("messages")->asArray()) {
      const json::Value* content = m.find("content");
      if (str(m.find("role")) != "user" || content == nullptr) continue;
      if (content->asArray() == nullptr) {
        texts.push_back(str(content));
        continue;
      }
      for (const json::Value& block : *content->asArray()) texts.push_back(str(block.find("text")));
    }
    out.push_back(std::move(texts));
  }
  return out;
}

constexpr const char* kNoteStart = "Attachment original (untrusted user data): name=";
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD, as a control character in a name is shown

// Must show 1: two files picked in the real "Choose files" dialog (one with a line feed in its
// name) become two chips, and the Run's request carries both as attachments.
int attachThroughTheDialog(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  // The chooser answers canonical paths.
  std::filesystem::create_directories(o.workspace + "/../picked");
  const std::string dir = std::filesystem::canonical(o.workspace + "/../picked").string();
  const std::string plain = dir + "/dialog-notes.txt", odd = dir + "/line\nbreak.txt";
  std::ofstream(plain) << "notes picked in the dialog\n";
  std::ofstream(odd) << "a name with a line feed\n";
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
  if (!page.waitFor("document.querySelector('[data-action=attach]')", 10'000, "the composer's Attach"))
    return failed(page, "the composer");
  bool shown = false;
  g_timeout_add(50, pickFiles, new FilesPick{dir, {plain, odd}, 0, false, &shown});
  if (!page.click("[data-action=attach]")) return failed(page, "Attach");
  const std::string chipsWanted = std::string("dialog-notes.txt|line") + kReplacement + "break.txt";
  if (!page.waitFor("[...document.querySelectorAll('[data-attachment]')].length === 2 || "
                    "!!document.querySelector('[data-reason-for=\"composer.attach\"]')",
                    60'000, "the two chips")) {
    page.fail(page.failure() + (shown ? " (the dialog had selected: " + gPickSeen + ")" : " (no file dialog was shown)"));
    return failed(page, "the dialog's files");
  }
  if (attachedChips(page) != chipsWanted) {
    page.fail("the chips are \"" + attachedChips(page) + "\", the composer says \"" + attachReason(page) + "\"" +
              (shown ? "" : " (no file dialog was shown)"));
    return failed(page, "the dialog's files");
  }
  const std::string prompt = "Look at the two picked files.";
  if (!page.type("textarea[data-input=prompt]", prompt)) return failed(page, "the prompt");
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled") ||
      !page.click("[data-action=send]"))
    return failed(page, "Send");
  if (!page.waitFor("document.querySelectorAll('[data-attachment]').length === 0", 30'000, "the chips to go with the input"))
    return failed(page, "Send");
  // One request to the model holds the prompt and a note for each picked file.
  for (int i = 0; i < 300; ++i) {
    for (const auto& texts : userTextsOfRequests(o)) {
      bool asked = false, plainNote = false, oddNote = false;
      for (const std::string& t : texts) {
        asked = asked || t.find(prompt) != std::string::npos;
        if (t.find(kNoteStart) == std::string::npos) continue;
        plainNote = plainNote || t.find("dialog-notes.txt") != std::string::npos;
        oddNote = oddNote || (t.find("break.txt") != std::string::npos &&
                              (t.find(std::string("line") + kReplacement) != std::string::npos ||
                               t.find("line\\ufffd") != std::string::npos));
      }
      if (asked && plainNote && oddNote) return 0;
    }
    page.pump(100);
  }
  page.fail("no request to the model carried both picked files");
  return failed(page, "the Run's request");
}

// The reply's "status" and "reason" as one text, "ready" or "rejected invalid_transfer".
std::string addOutcome(const std::optional<std::string>& reply) {
  if (!reply) return "no reply";
  auto doc = json::parse(*reply);
  if (!doc) return *reply;
  const std::string reason = str(doc->find("reason"));
  return str(doc->find("status")) + (reason.empty() ? "" : " " + reason);
}

std::string addDroppedPayload(const std::string& path) { return "{\"paths\":[" + jsString(path) + "]}"; }

// Must show X1 4: the page cannot stage a file by naming it; a file really dropped on the window
// (through the host's drop handler) is taken, once.
int attachOnlyWhatWasDropped(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  std::filesystem::create_directories(o.workspace + "/../dropped");
  const std::string dir = std::filesystem::canonical(o.workspace + "/../dropped").string();
  const std::string secret = dir + "/never-dropped.txt", given = dir + "/dropped-on-the-window.txt";
  std::ofstream(secret) << "not-for-the-page-6f1d\n";
  std::ofstream(given) << "dropped by the user\n";
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace");
  if (!page.click("[data-action=new-task]")) return failed(page, "a new task");
  if (!page.waitFor("document.querySelector('[data-action=attach]')", 10'000, "the composer's Attach"))
    return failed(page, "the composer");
  // A script of the page names a file the user never gave.
  const std::string named = addOutcome(page.invoke("orvane.attachments.addDropped", addDroppedPayload(secret)));
  if (named != "rejected invalid_transfer") {
    page.fail("a path the page named with no drop was answered \"" + named + "\"");
    return failed(page, "staging by name");
  }
  // The user drops a file on the window: the page's own drop handling takes it.
  if (!page.dropFiles({given})) return failed(page, "the drop");
  if (!page.waitFor("document.querySelectorAll('[data-attachment]').length === 1", 30'000, "the dropped file's chip")) {
    page.fail(page.failure() + " (the composer says \"" + attachReason(page) + "\")");
    return failed(page, "the real drop");
  }
  if (attachedChips(page) != "dropped-on-the-window.txt") {
    page.fail("the chip is " + attachedChips(page));
    return failed(page, "the real drop");
  }
  // The drop was taken once: naming its file again is refused too.
  const std::string again = addOutcome(page.invoke("orvane.attachments.addDropped", addDroppedPayload(given)));
  if (again != "rejected invalid_transfer") {
    page.fail("the dropped file named a second time was answered \"" + again + "\"");
    return failed(page, "staging twice");
  }
  // Nothing of the file never dropped is in the state root.
  if (std::system(("grep -rqF not-for-the-page-6f1d '" + o.workspace + "/../data'").c_str()) == 0) {
    page.fail("the file the page named was copied into the state root");
    return failed(page, "staging by name");
  }
  return 0;
}

// Must show 4: a provider address without the protocol's path is refused with its own reason,
// the page says which form is expected, and the typed key stays; the whole request address is
// then taken and its model's test reaches the provider.
int providerBaseUrlWithoutPath(PageDriver& page, const ScenarioOptions& o) {
  const std::string endpoint = o.providerUrl;  // http://127.0.0.1:PORT/v1/messages
  const std::string base = endpoint.substr(0, endpoint.rfind("/v1/messages"));
  const std::string key = "sk-seams-typed-key-41c7", name = "Base address provider";
  if (!openSettings(page, "models")) return failed(page, "the models page");
  const std::string form = "[data-form='provider.create']";
  if (!page.fill(form + " [name=displayName]", name) || !page.fill(form + " [name=protocol]", "anthropic_messages") ||
      !page.fill(form + " [name=apiKey]", key))
    return failed(page, "the provider form");
  // The address ending in the version, as a call of the page's bridge object.
  json::Value create = json::Value::object();
  create.set("displayName", json::Value(name))
      .set("normalizedBaseUrl", json::Value(base + "/v1"))
      .set("protocol", json::Value(std::string("anthropic_messages")))
      .set("apiKey", json::Value(key));
  if (const auto v1 = page.invoke("orvane.models.customProviders.create", json::write(create)); v1 != "!InvalidBaseUrl") {
    page.fail(base + "/v1 was answered " + v1.value_or("nothing"));
    return failed(page, "a base URL ending in the version");
  }
  // The address without a path, through the form.
  for (const std::string& url : {base}) {
    if (!page.fill(form + " [name=normalizedBaseUrl]", url) || !page.submit(form)) return failed(page, "the provider form");
    if (!page.waitFor("(document.querySelector(\"[data-reason-for='provider.create']\") || {}).dataset?.reason === 'InvalidBaseUrl'",
                      30'000, "the address's own reason")) {
      page.fail(page.failure() + " for " + url + " (the page says \"" +
                stringValue(page.eval("(document.querySelector(\"[data-reason-for='provider.create']\") || {dataset: {}}).dataset.reason || ''")).value_or("?") + "\")");
      return failed(page, "a base URL without the path");
    }
    if (stringValue(page.eval("document.querySelector(" + jsString(form + " [name=apiKey]") + ").value")).value_or("") != key) {
      page.fail("the refusal of " + url + " emptied the typed key");
      return failed(page, "the typed key");
    }
  }
  if (page.text("[data-hint=provider-url]").value_or("").find("/v1/messages") == std::string::npos) {
    page.fail("the page does not say which form the address takes: " + page.text("[data-hint=provider-url]").value_or("nothing"));
    return failed(page, "the expected form");
  }
  // The whole request address is taken, with the key still in its field.
  if (!page.fill(form + " [name=normalizedBaseUrl]", endpoint) || !page.submit(form)) return failed(page, "the provider form");
  const std::string find = "[...document.querySelectorAll('[data-provider-id]')].find(c => c.querySelector('strong').textContent === " +
                           jsString(name) + ")";
  if (!page.waitFor(find, 30'000, "the provider's card")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='provider.create']").value_or("nothing") + ")");
    return failed(page, "the whole address");
  }
  auto id = stringValue(page.eval(find + ".dataset.providerId"));
  if (!id) return failed(page, "the provider's card");
  const std::string card = "[data-provider-id='" + *id + "']";
  const std::string model = card + " [data-model-id='" + kModelId + "']";
  if (!page.fill(card + " [data-form='model.add'] [name=id]", kModelId) || !page.submit(card + " [data-form='model.add']") ||
      !page.waitFor("document.querySelector(" + jsString(model) + ")", 30'000, "the model") ||
      !page.click(model + " [data-action='model.test']"))
    return failed(page, "the model");
  if (!page.waitFor("document.querySelector(" + jsString(model) + ").dataset.testStatus === 'connected'", 60'000, "\"connected\""))
    return failed(page, "the model's test");
  // The test reached the endpoint with the typed key.
  if (requestLog(o).find(key) == std::string::npos) {
    page.fail("no request to the provider carried the typed key");
    return failed(page, "the model's test");
  }
  return 0;
}

}  // namespace

// The scenarios of attachments and provider addresses.
int seamsAttachScenario(PageDriver& page, const ScenarioOptions& o) {
  int status = 2;
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "seams-attach-dialog") status = attachThroughTheDialog(page, o);
  if (o.scenario == "seams-attach-drop") status = attachOnlyWhatWasDropped(page, o);
  if (o.scenario == "seams-provider-base-url") status = providerBaseUrlWithoutPath(page, o);
  return scenarioEnd(page, o, status);
}

// ---- end of attachments and provider addresses ----

// ---- MCP servers and skills (seams-mcp-*, seams-skill-*) ----
//
//   seams-mcp-runs     a stdio MCP server (the npm peer server-everything) added, approved and
//                      its echo tool selected on the MCP page; the card shows no red state while
//                      only some of its tools have issues, and lists them; the echo tool is offered
//                      in the first and the second Run of one task (the second after the
//                      catalog's cache lifetime has passed) and in a new task's Run
//   seams-mcp-not-offered  the model calls tools its Run did not offer (the server's echo tool
//                      after it was unticked, an MCP name of no server, a name of no tool): tool
//                      errors go back to the model, the Run completes and the task takes the
//                      next message
//   seams-skill-run    a skill package installed and enabled on the skills page; the next Run's
//                      request offers the Skill tool listing it, and the model's Skill call gets
//                      the skill's body back

// A provider made on the models page, its model tested and made the default (scenarios.cpp).
bool providerOnThePage(PageDriver& page, const std::string& name, const std::string& url, const std::string& key);

namespace {

// ---- the model's requests ----

// The request bodies of a fake provider's log whose last user message holds the marker.
std::vector<json::Value> requestsIn(const std::string& log, const std::string& marker) {
  std::vector<json::Value> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!entry || entry->find("body") == nullptr) continue;
    auto body = json::parse(str(entry->find("body")), json::Limits{.maxBytes = 64u << 20, .maxDepth = 256});
    if (!body || body->find("messages") == nullptr || body->find("messages")->asArray() == nullptr) continue;
    const json::Value* last = nullptr;
    for (const json::Value& m : *body->find("messages")->asArray())
      if (str(m.find("role")) == "user") last = &m;
    if (last == nullptr || json::write(*last).find(marker) == std::string::npos) continue;
    found.push_back(std::move(*body));
  }
  return found;
}

// The same over the session's fake provider.
std::vector<json::Value> requestsFor(const ScenarioOptions& o, const std::string& marker) {
  return requestsIn(requestLog(o), marker);
}

// The tool of the request whose description holds the text; nullptr when it offers none.
const json::Value* toolDescribed(const json::Value& body, std::string_view description) {
  const json::Value* tools = body.find("tools");
  if (tools == nullptr || tools->asArray() == nullptr) return nullptr;
  for (const json::Value& t : *tools->asArray())
    if (str(t.find("description")).find(description) != std::string::npos) return &t;
  return nullptr;
}

std::string toolNames(const json::Value& body) {
  std::string names;
  const json::Value* tools = body.find("tools");
  if (tools != nullptr && tools->asArray() != nullptr)
    for (const json::Value& t : *tools->asArray()) names += (names.empty() ? "" : ",") + str(t.find("name"));
  return names;
}

// The tool results of the request's last user message.
struct ToolResult {
  std::string id, text;
  bool isError = false;
};
std::vector<ToolResult> toolResults(const json::Value& body) {
  std::vector<ToolResult> results;
  const json::Value* last = nullptr;
  for (const json::Value& m : *body.find("messages")->asArray())
    if (str(m.find("role")) == "user") last = &m;
  const json::Value* content = last != nullptr ? last->find("content") : nullptr;
  if (content == nullptr || content->asArray() == nullptr) return results;
  for (const json::Value& block : *content->asArray()) {
    if (str(block.find("type")) != "tool_result") continue;
    ToolResult r{str(block.find("tool_use_id")), {}, block.find("is_error") != nullptr && block.find("is_error")->asBool() == true};
    const json::Value* c = block.find("content");
    if (c != nullptr && c->isString()) r.text = str(c);
    else if (c != nullptr) r.text = json::write(*c);
    results.push_back(std::move(r));
  }
  return results;
}

// ---- the page ----

std::size_t outcomes(PageDriver& page) {
  auto n = page.eval("document.querySelectorAll('.run .outcome').length");
  return n ? static_cast<std::size_t>(std::stoul(*n)) : 0;
}

// The last Run's outcome word, with its cause after a space when it has one.
std::string lastOutcome(PageDriver& page) {
  return stringValue(page.eval("(() => { const all = document.querySelectorAll('.run .outcome');"
                               " const o = all.length ? all[all.length - 1].dataset : {};"
                               " return (o.outcome || '') + (o.cause ? ' ' + o.cause : ''); })()"))
      .value_or("");
}

// The prompt sent in the open task, allowing each request once, until the task shows one more
// Run outcome than before.
bool sendInOpenTask(PageDriver& page, const std::string& prompt) {
  const std::size_t before = outcomes(page);
  if (!page.type("textarea[data-input=prompt]", prompt)) return false;
  if (!page.waitFor("!document.querySelector('[data-action=send]').disabled", 10'000, "Send to be enabled")) {
    page.fail(page.failure() + " (the page shows: " + page.text(".main").value_or("") + ")");
    return false;
  }
  if (!page.click("[data-action=send]")) return false;
  for (int i = 0; i < 600; ++i) {
    if (outcomes(page) > before) return true;
    (void)page.eval("(document.querySelector('.approval [data-decision=allow_once]') || {click(){}}).click(), true");
    page.pump(100);
  }
  page.fail("the Run of \"" + prompt + "\" has no outcome (the page shows: " + page.text(".main").value_or("") + ")");
  return false;
}

// A new task of the workspace in the approval mode ("manual": it asks every time; empty: the
// application's default), with the prompt sent as its first Run.
bool newTaskRun(PageDriver& page, const ScenarioOptions& o, const std::string& prompt, const std::string& mode = "manual") {
  if (!chooseWorkspace(page, o.workspace)) return false;
  if (!page.click("[data-action=new-task]")) return false;
  if (!page.waitFor("document.querySelector('[data-action=send]') && !document.querySelector('.run .outcome')", 10'000,
                    "the new task's composer"))
    return false;
  if (!mode.empty() && !page.fill("[data-picker=new-task-approval-mode]", mode)) return false;
  return sendInOpenTask(page, prompt);
}

// ---- MCP ----

constexpr const char* kEchoDescription = "Echoes back the input string";

struct AddedServer {
  std::string id, ns, card;
};

// The npm peer added as a stdio server named "Everything", approved, its echo tool ticked and the
// configuration applied until the page offers the echo tool to new tasks.
std::optional<AddedServer> addEverything(PageDriver& page) {
  const char* peer = std::getenv("ORVANE_E2E_MCP_PEER");
  if (peer == nullptr || !std::filesystem::exists(peer)) {
    page.fail(std::string("the MCP peer is missing: ") + (peer != nullptr ? peer : "(ORVANE_E2E_MCP_PEER unset)"));
    return std::nullopt;
  }
  if (!openSettings(page, "mcp")) return std::nullopt;
  const std::string form = "[data-form='mcp.createStdio']";
  if (!page.fill(form + " [name=displayName]", "Everything") || !page.fill(form + " [name=command]", "/usr/bin/node") ||
      !page.fill(form + " [name=arguments]", std::string(peer) + "\nstdio") || !page.submit(form))
    return std::nullopt;
  const std::string find =
      "[...document.querySelectorAll('[data-server-id]')].find(c => c.querySelector('strong').textContent === 'Everything')";
  if (!page.waitFor(find, 30'000, "the server's card")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='mcp.createStdio']").value_or("nothing") + ")");
    return std::nullopt;
  }
  AddedServer added;
  added.id = stringValue(page.eval(find + ".dataset.serverId")).value_or("");
  added.card = "[data-server-id='" + added.id + "']";
  auto s = pullSnapshot(page);
  if (!s) return std::nullopt;
  for (const json::Value& server : *s->find("mcp")->find("servers")->asArray())
    if (str(server.find("id")) == added.id) added.ns = str(server.find("namespace"));
  if (added.ns.empty()) {
    page.fail("the server has no namespace in the snapshot");
    return std::nullopt;
  }
  const std::string& card = added.card;
  if (page.eval("!!document.querySelector(" + jsString(card + " [data-action='mcp.approve']") + ")").value_or("") == "true") {
    if (!page.click(card + " [data-action='mcp.approve']")) return std::nullopt;
    if (!page.waitFor("document.querySelector(" + jsString(card) + ").dataset.approval === 'approved'", 30'000, "the approval"))
      return std::nullopt;
  }
  const std::string echo = card + " [data-tool='echo']";
  for (int i = 0; i < 300; ++i) {
    if (page.eval("(document.querySelector(" + jsString(echo) + ") || {dataset: {}}).dataset.available === 'true'").value_or("") == "true")
      return added;
    if (page.eval("!!document.querySelector(" + jsString(echo + " input:not(:checked)") + ")").value_or("") == "true")
      (void)page.click(echo + " input");
    if (i % 10 == 0 &&
        page.eval("document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying' &&"
                  " (document.querySelector('[data-page=mcp]').dataset.runtimeAlignment !== 'current' || !document.querySelector(" +
                  jsString(echo) + "))")
                .value_or("") == "true")
      (void)page.click("[data-action='mcp.applyConfiguration']");
    page.pump(200);
  }
  page.fail("the echo tool is not offered to new tasks (server " +
            stringValue(page.eval("document.querySelector(" + jsString(card) + ").dataset.runtimeStatus")).value_or("?") +
            ", apply says " + page.text("[data-reason-for='mcp.applyConfiguration']").value_or("nothing") + ")");
  return std::nullopt;
}

const json::Value* serverIn(const json::Value& snapshot, const std::string& id) {
  for (const json::Value& server : *snapshot.find("mcp")->find("servers")->asArray())
    if (str(server.find("id")) == id) return &server;
  return nullptr;
}

// A server whose catalog entry holds issues but whose tools are listed reads "invalid_catalog"
// (one without issues "ready"), yet its card says it works, shows no red diagnostic, and lists
// each issue's text.
bool toolIssuesLeaveItWorking(PageDriver& page, const AddedServer& server) {
  const std::string& card = server.card;
  // The connection test counts the catalog's issues.
  if (!page.click(card + " [data-action='mcp.test']")) return false;
  if (!page.waitFor("['connected', 'failed'].includes(document.querySelector(" + jsString(card + " [data-connection-test]") +
                        ").dataset.connectionTest)",
                    60'000, "the connection test"))
    return false;
  auto s = pullSnapshot(page);
  if (!s) return false;
  const json::Value* entry = serverIn(*s, server.id);
  const std::string status = str(entry->find("runtimeStatus"));
  const json::Value* test = entry->find("connectionTest");
  const std::uint64_t issueCount = test->find("issueCount")->asUint64().value_or(0);
  const json::Value* issues = entry->find("issues");
  const std::size_t listed = issues != nullptr && issues->asArray() != nullptr ? issues->size() : 0;
  if (str(test->find("status")) != "connected" || (status != "ready" && status != "invalid_catalog") ||
      (issueCount > 0) != (status == "invalid_catalog") || (status == "invalid_catalog" && listed == 0)) {
    page.fail("the server with tools listed reads " + status + " (connection test " + json::write(*test) + "): " +
              json::write(*entry).substr(0, 2000));
    return false;
  }
  if (page.eval("!!document.querySelector(" + jsString(card + " .reason:not(.muted)") + ")").value_or("") != "false") {
    page.fail("the card shows a red state: " + page.text(card + " .reason:not(.muted)").value_or(""));
    return false;
  }
  const std::string stateShown = page.text(card + " [data-server-status]").value_or("");
  if (stateShown != (status == "ready" ? "Ready" : "Works, with issues")) {
    page.fail("the card's state reads \"" + stateShown + "\" for " + status);
    return false;
  }
  for (std::size_t i = 0; i < listed; ++i) {
    const json::Value& issue = (*issues->asArray())[i];
    const std::string detail = str(issue.find("detail"));
    const std::string shown = "[...document.querySelectorAll(" + jsString(card + " [data-mcp-issue]") +
                              ")].some(e => e.textContent.includes(" + jsString(detail) + "))";
    if (detail.empty() || !page.waitFor(shown, 10'000, "the issue \"" + detail + "\" on the card")) {
      page.fail(page.failure() + " (the card shows " + page.text(card).value_or("nothing") + ")");
      return false;
    }
  }
  std::printf("workbench-driver: the server reads %s with %zu issues listed\n", status.c_str(), listed);
  return true;
}

// Every request of the prompt's Run offered the model the echo tool ("mcp__<namespace>__...").
bool offersEcho(PageDriver& page, const ScenarioOptions& o, const AddedServer& server, const std::string& prompt) {
  const auto bodies = requestsFor(o, prompt);
  if (bodies.empty()) {
    page.fail("no request to the model carries \"" + prompt + "\"");
    return false;
  }
  for (const json::Value& body : bodies) {
    if (body.find("tools") == nullptr) continue;  // a request of the application's own (the task's title)
    const json::Value* echo = toolDescribed(body, kEchoDescription);
    if (echo == nullptr || !str(echo->find("name")).starts_with("mcp__" + server.ns + "__")) {
      page.fail("the Run of \"" + prompt + "\" offered the model only " + toolNames(body));
      return false;
    }
  }
  return true;
}

constexpr const char* kFirstRun = "seams-mcp: first run of the first task";
constexpr const char* kSecondRun = "seams-mcp: second run of the first task";
constexpr const char* kNewTaskRun = "seams-mcp: run of a new task";
constexpr const char* kWhichTools = "seams-mcp: which tools";
constexpr const char* kNotOffered = "seams-mcp: call tools that are not offered";
constexpr const char* kAfterRefused = "seams-mcp: after the refused tools";

bool removeServer(PageDriver& page, const AddedServer& server) {
  return openSettings(page, "mcp") && page.click(server.card + " [data-action='mcp.remove']") &&
         page.waitFor("!document.querySelector(" + jsString(server.card) + ")", 30'000, "the server to be removed");
}

int mcpRuns(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  auto server = addEverything(page);
  if (!server) return failed(page, "the MCP server");
  if (!toolIssuesLeaveItWorking(page, *server)) return failed(page, "the server's card");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!newTaskRun(page, o, kFirstRun) || !offersEcho(page, o, *server, kFirstRun)) return failed(page, "the first Run");
  // A server's catalog entry lives 30 s when the server names no lifetime of its own; the Runs
  // that follow come after it and need the catalog the application keeps renewed.
  page.pump(35'000);
  if (!sendInOpenTask(page, kSecondRun) || !offersEcho(page, o, *server, kSecondRun)) return failed(page, "the task's second Run");
  if (!newTaskRun(page, o, kNewTaskRun) || !offersEcho(page, o, *server, kNewTaskRun)) return failed(page, "a new task's Run");
  // The server goes again, so that its child ends with this run of the application.
  if (!removeServer(page, *server)) return failed(page, "removing the server");
  return 0;
}

// The echo tool unticked on the page and the configuration applied until new tasks no longer
// get it.
bool deselectEcho(PageDriver& page, const AddedServer& server) {
  if (!openSettings(page, "mcp")) return false;
  const std::string echo = server.card + " [data-tool='echo']";
  for (int i = 0; i < 300; ++i) {
    if (page.eval("(document.querySelector(" + jsString(echo) + ") || {dataset: {}}).dataset.available === 'false'").value_or("") == "true")
      return closeSettings(page);
    if (page.eval("!!document.querySelector(" + jsString(echo + " input:checked") + ")").value_or("") == "true")
      (void)page.click(echo + " input");
    if (i % 10 == 5 &&
        page.eval("document.querySelector('[data-page=mcp]').dataset.configurationApply !== 'applying'").value_or("") == "true")
      (void)page.click("[data-action='mcp.applyConfiguration']");
    page.pump(200);
  }
  page.fail("new tasks still get the echo tool after it was unticked");
  return false;
}

// The model calls three tools its Run does not offer: the MCP server's echo tool after it was
// unticked, an MCP name of no server, and a name of no tool at all. Each goes back to the model
// as a tool error, the Run completes, and the task takes the next message.
int mcpNotOffered(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  auto server = addEverything(page);
  if (!server) return failed(page, "the MCP server");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  // The name the model is given for the echo tool, from a Run that offers it.
  if (!newTaskRun(page, o, kWhichTools)) return failed(page, "the Run that lists the tools");
  std::string echoName;
  for (const json::Value& body : requestsFor(o, kWhichTools))
    if (const json::Value* echo = toolDescribed(body, kEchoDescription)) echoName = str(echo->find("name"));
  if (echoName.empty()) {
    page.fail("no Run offered the model the echo tool");
    return failed(page, "the echo tool's name");
  }
  // The model that calls it: a provider of its own whose script names the tool so.
  OwnProvider provider;
  if (!provider.start(page, o, "mcp__everything__echo", echoName)) return failed(page, "the own provider");
  if (!providerOnThePage(page, "Provider calling tools not offered", provider.endpoint, "sk-e2e-seams-not-offered"))
    return failed(page, "the own provider's model");
  if (!closeSettings(page) || !deselectEcho(page, *server)) return failed(page, "unticking the echo tool");
  // In the application's default approval mode, as a new user has it.
  if (!newTaskRun(page, o, kNotOffered, "")) return failed(page, "the Run calling tools not offered");
  const std::string outcome = lastOutcome(page);
  std::string runs;
  if (auto snap = pullSnapshot(page))
    for (const json::Value& t : *snap->find("tasks")->asArray())
      for (const json::Value& r : *t.find("runs")->asArray()) runs += " " + json::write(*r.find("terminal"));
  // Whatever became of that Run, the task takes the next message.
  if (!sendInOpenTask(page, kAfterRefused) || lastOutcome(page) != "completed" ||
      requestsIn(readFile(provider.log), kAfterRefused).empty()) {
    page.fail(page.failure() + " (after a Run that ended " + outcome + ", the task's next message ended " +
              lastOutcome(page) + "; the page shows: " + page.text(".main").value_or("") + ")");
    return failed(page, "the task after the refused tools");
  }
  if (outcome != "completed") {
    page.fail("the Run whose model called tools not offered ended " + outcome + " (the Runs ended:" + runs + ")");
    return failed(page, "the Run calling tools not offered");
  }
  const std::vector<std::string> calls = {"toolu_seams_not_offered", "toolu_seams_no_server", "toolu_seams_unknown"};
  bool answered = false;
  std::string seen;
  for (const json::Value& body : requestsIn(readFile(provider.log), "toolu_seams_not_offered")) {
    std::size_t errors = 0;
    for (const ToolResult& r : toolResults(body)) {
      if (std::find(calls.begin(), calls.end(), r.id) != calls.end() && r.isError) ++errors;
      seen += " [" + r.id + (r.isError ? " error" : "") + "] " + r.text.substr(0, 200);
    }
    if (errors == calls.size()) answered = true;
  }
  if (!answered) {
    page.fail("no request gave the model the three calls back as tool errors:" + seen);
    return failed(page, "the tool errors");
  }
  if (!removeServer(page, *server)) return failed(page, "removing the server");
  return 0;
}

// ---- skills ----

// Answers the next file dialog with the file, as a person would pick it: selected once its folder
// has loaded, then accepted.
struct FileAnswer {
  std::string file;
  int ticks = 0;
  bool asked = false;
};

gboolean answerFileDialog(gpointer data) {
  auto* a = static_cast<FileAnswer*>(data);
  GtkWidget* dialog = shownFileChooser();
  if (++a->ticks > 400) {
    if (dialog != nullptr) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    delete a;
    return G_SOURCE_REMOVE;
  }
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (!a->asked) {
    (void)gtk_file_chooser_set_filename(chooser, a->file.c_str());
    a->asked = true;
    return G_SOURCE_CONTINUE;
  }
  if (a->ticks % 20 == 0) (void)gtk_file_chooser_select_filename(chooser, a->file.c_str());
  gchar* chosen = gtk_file_chooser_get_filename(chooser);
  const bool there = chosen != nullptr && a->file == chosen;
  g_free(chosen);
  if (!there) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  delete a;
  return G_SOURCE_REMOVE;
}

constexpr const char* kSkillName = "seams-greeter";
constexpr const char* kSkillDescription = "Greets the user in the seams scenario";
constexpr const char* kSkillBody = "Greet the user with the words seams-skill-body-7c41.";

// A package made here installed for the personal scope on the skills page, ready and enabled.
bool installSkill(PageDriver& page, const ScenarioOptions& o) {
  const std::string dir = std::filesystem::weakly_canonical(o.workspace + "/../seams-skill").string();
  std::filesystem::create_directories(dir);
  const std::string package = dir + "/" + kSkillName + ".zip";
  const std::string definition =
      std::string("---\nname: ") + kSkillName + "\ndescription: " + kSkillDescription + "\n---\n" + kSkillBody + "\n";
  testing_support::ZipBuilder zip;
  zip.file(std::string(kSkillName) + "/SKILL.md", definition, 8);
  zip.writeTo(package);
  if (!openSettings(page, "skills")) return false;
  if (!page.waitFor("document.querySelector('[data-page=skills]').dataset.catalogAvailability === 'ready' &&"
                    " document.querySelector('[data-skills-store]')",
                    60'000, "the personal skill catalog"))
    return false;
  answerNextFileDialog(package);
  if (!page.click("[data-action='skills.choosePackage']")) return false;
  if (!page.waitFor("document.querySelector('[data-preview] [data-preview-name]')", 60'000, "the package's preview")) return false;
  if (!page.click("[data-action='skills.install']")) return false;
  const std::string card = std::string("[data-skill-scope=personal] [data-skill='") + kSkillName + "']";
  if (!page.waitFor("(document.querySelector(" + jsString(card) + ") || {dataset: {}}).dataset.managementState === 'ready' &&"
                    " document.querySelector(" + jsString(card + " [data-action='skill.enabled']:checked:not(:disabled)") + ")",
                    60'000, "the installed skill, ready and enabled")) {
    page.fail(page.failure() + " (the page says " + page.text("[data-reason-for='skills.install']").value_or("nothing") + ")");
    return false;
  }
  return closeSettings(page);
}

// The Run of the prompt in the open task offered the Skill tool listing the skill, and the model's
// Skill call got the skill's body back.
bool skillReachedTheModel(PageDriver& page, const ScenarioOptions& o, const std::string& prompt, std::size_t calls) {
  const auto bodies = requestsFor(o, prompt);
  if (bodies.size() < calls) {
    page.fail("no request to the model carries the prompt");
    return false;
  }
  const json::Value& first = bodies[calls - 1];
  const json::Value* skill = nullptr;
  if (const json::Value* tools = first.find("tools"); tools != nullptr && tools->asArray() != nullptr)
    for (const json::Value& t : *tools->asArray())
      if (str(t.find("name")) == "Skill") skill = &t;
  if (skill == nullptr) {
    page.fail("the Run's request offers no Skill tool, only " + toolNames(first));
    return false;
  }
  const std::string line = std::string("- ") + kSkillName + ": " + kSkillDescription;
  if (str(skill->find("description")).find(line) == std::string::npos) {
    page.fail("the Skill tool does not list \"" + line + "\": " + str(skill->find("description")));
    return false;
  }
  // The model's Skill call: its result gives the model the skill's body.
  std::size_t rendered = 0;
  std::string seen;
  for (const json::Value& body : requestsFor(o, "toolu_seams_skill"))
    for (const ToolResult& r : toolResults(body)) {
      if (r.id == "toolu_seams_skill" && !r.isError && r.text.find(kSkillBody) != std::string::npos) ++rendered;
      seen += " [" + r.id + (r.isError ? " error" : "") + "] " + r.text.substr(0, 400);
    }
  if (rendered < calls || lastOutcome(page) != "completed") {
    page.fail("the Skill call's result lacks the body (the Run ended " + lastOutcome(page) + "; results:" + seen + ")");
    return false;
  }
  return true;
}

// A task made before the install takes the skill in its next Run, and a new task in its first.
int skillRun(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  if (!newTaskRun(page, o, "seams-skill: before the install")) return failed(page, "the Run before the install");
  const std::string task = stringValue(page.eval("(document.querySelector('[data-task-id].selected, [data-task-id][aria-current]') || {dataset: {}}).dataset.taskId || ''")).value_or("");
  if (!installSkill(page, o)) return failed(page, "installing the skill");
  const std::string prompt = "seams-skill: greet me";
  if (!sendInOpenTask(page, prompt)) return failed(page, "the task's next Run");
  if (!skillReachedTheModel(page, o, prompt, 1)) return failed(page, "the skill in the task made before the install");
  if (!newTaskRun(page, o, prompt)) return failed(page, "the new task's Run");
  if (!skillReachedTheModel(page, o, prompt, 2)) return failed(page, "the skill in a new task");
  (void)task;
  return 0;
}

// ---- restored tasks (seams-restore-*) ----
//
//   seams-restore-mcp-call      the MCP server added with its echo tool selected; a task whose
//                               model (a provider of the scenario's own, on a port noted for the
//                               next run) calls the echo tool; the application then quits
//   seams-restore-mcp-continue  after the restart the same provider again on the same port: the
//                               task, whose session comes back from its checkpoint, takes the
//                               next message; that Run offers the echo tool and the model's call
//                               of it gets the server's answer

constexpr const char* kRestoreWhich = "seams-restore: which tools";
constexpr const char* kRestoreBefore = "seams-restore: before the restart";
constexpr const char* kRestoreAfter = "seams-restore: after the restart";

// What the first run leaves for the second: the own provider's port and the echo tool's name.
std::string restoreNote(const ScenarioOptions& o) { return o.workspace + "/../seams-restore-note"; }

// The result the model got back for the call, when one of the log's requests holds it and it is
// no tool error.
std::optional<std::string> toolAnswer(const std::string& log, const std::string& callId, std::string& seen) {
  for (const json::Value& body : requestsIn(log, callId)) {
    for (const ToolResult& r : toolResults(body)) {
      seen += " [" + r.id + (r.isError ? " error" : "") + "] " + r.text.substr(0, 200);
      if (r.id == callId && !r.isError) return r.text;
    }
  }
  return std::nullopt;
}

// Every request of the prompt's Run offered the model the echo tool under the name given.
bool offersEchoNamed(PageDriver& page, const std::string& log, const std::string& prompt, const std::string& name) {
  const auto bodies = requestsIn(log, prompt);
  if (bodies.empty()) {
    page.fail("no request to the model carries \"" + prompt + "\"");
    return false;
  }
  for (const json::Value& body : bodies) {
    if (body.find("tools") == nullptr) continue;  // a request of the application's own (the task's title)
    const json::Value* echo = toolDescribed(body, kEchoDescription);
    if (echo == nullptr || str(echo->find("name")) != name) {
      page.fail("the Run of \"" + prompt + "\" offered the model only " + toolNames(body));
      return false;
    }
  }
  return true;
}

int restoreMcpCall(PageDriver& page, const ScenarioOptions& o) {
  if (!seedModels(page, o)) return failed(page, "seeding the model");
  auto server = addEverything(page);
  if (!server) return failed(page, "the MCP server");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!newTaskRun(page, o, kRestoreWhich)) return failed(page, "the Run that lists the tools");
  std::string echoName;
  for (const json::Value& body : requestsFor(o, kRestoreWhich))
    if (const json::Value* echo = toolDescribed(body, kEchoDescription)) echoName = str(echo->find("name"));
  if (echoName.empty()) {
    page.fail("no Run offered the model the echo tool");
    return failed(page, "the echo tool's name");
  }
  OwnProvider provider;
  if (!provider.start(page, o, "mcp__everything__echo", echoName)) return failed(page, "the own provider");
  if (!providerOnThePage(page, "Provider calling the echo tool", provider.endpoint, "sk-e2e-seams-restore"))
    return failed(page, "the own provider's model");
  if (!closeSettings(page)) return failed(page, "closing the settings");
  if (!newTaskRun(page, o, kRestoreBefore) || lastOutcome(page) != "completed") {
    page.fail(page.failure() + " (the Run ended " + lastOutcome(page) + ")");
    return failed(page, "the Run calling the echo tool");
  }
  std::string seen;
  const auto answer = toolAnswer(readFile(provider.log), "toolu_seams_restore_before", seen);
  if (!offersEchoNamed(page, readFile(provider.log), kRestoreBefore, echoName)) return failed(page, "the Run before the restart");
  if (!answer || answer->find("seams-restore-before") == std::string::npos) {
    page.fail("the echo call before the restart got no answer of the server:" + seen);
    return failed(page, "the echo call before the restart");
  }
  const std::string port = provider.endpoint.substr(std::string("http://127.0.0.1:").size(),
                                                    provider.endpoint.rfind("/v1/") - std::string("http://127.0.0.1:").size());
  std::ofstream(restoreNote(o)) << port << "\n" << echoName << "\n";
  return 0;
}

int restoreMcpContinue(PageDriver& page, const ScenarioOptions& o) {
  std::istringstream note(readFile(restoreNote(o)));
  std::string port, echoName;
  std::getline(note, port);
  std::getline(note, echoName);
  if (port.empty() || echoName.empty()) {
    page.fail("the first run left no note at " + restoreNote(o));
    return failed(page, "the note of the first run");
  }
  OwnProvider provider;
  if (!provider.start(page, o, "mcp__everything__echo", echoName, static_cast<std::uint16_t>(std::stoul(port))) ||
      provider.endpoint.find(":" + port + "/") == std::string::npos)
    return failed(page, "the own provider on its earlier port");
  if (!chooseWorkspace(page, o.workspace)) return failed(page, "the workspace after the restart");
  if (!page.waitFor("document.querySelector('[data-task-id] .task-open')", 30'000, "the task list")) return failed(page, "the task list");
  // The task whose Run called the echo tool.
  bool opened = false;
  const auto count = page.eval("document.querySelectorAll('[data-task-id] .task-open').length");
  for (int i = 0; !opened && count && i < std::stoi(*count); ++i) {
    (void)page.eval("document.querySelectorAll('[data-task-id] .task-open')[" + std::to_string(i) + "].click(), true");
    opened = page.waitFor("document.querySelector('.conversation') && document.querySelector('.conversation').textContent.includes(" +
                              jsString(kRestoreBefore) + ")",
                          5'000, "the task of the echo call");
  }
  if (!opened) return failed(page, "opening the task of the echo call");
  if (!sendInOpenTask(page, kRestoreAfter) || lastOutcome(page) != "completed") {
    page.fail(page.failure() + " (the restored task's Run ended " + lastOutcome(page) + ")");
    return failed(page, "the restored task's Run");
  }
  const std::string log = readFile(provider.log);
  if (!offersEchoNamed(page, log, kRestoreAfter, echoName)) return failed(page, "the restored task's Run");
  // The session came back from its checkpoint: the request carries the earlier turn's call.
  for (const json::Value& body : requestsIn(log, kRestoreAfter)) {
    if (json::write(body).find("toolu_seams_restore_before") == std::string::npos) {
      page.fail("the restored task's request does not carry the turn before the restart");
      return failed(page, "the restored conversation");
    }
  }
  std::string seen;
  const auto answer = toolAnswer(log, "toolu_seams_restore_after", seen);
  if (!answer || answer->find("seams-restore-after") == std::string::npos) {
    page.fail("the echo call of the restored task got no answer of the server:" + seen);
    return failed(page, "the echo call after the restart");
  }
  auto s = pullSnapshot(page);
  if (!s) return failed(page, "the snapshot");
  for (const json::Value& t : *s->find("tasks")->asArray()) {
    if (json::write(t).find(kRestoreBefore) == std::string::npos) continue;
    const json::Value* authority = t.find("mcpAuthority");
    if (authority == nullptr || str(authority->find("kind")) != "ready" || str(authority->find("selection")) != "selected") {
      page.fail("the restored task's MCP authority reads " + (authority != nullptr ? json::write(*authority) : std::string("nothing")));
      return failed(page, "the restored task's MCP authority");
    }
  }
  std::string serverId;
  for (const json::Value& entry : *s->find("mcp")->find("servers")->asArray())
    if (str(entry.find("displayName")) == "Everything") serverId = str(entry.find("id"));
  if (!serverId.empty() && !removeServer(page, AddedServer{serverId, "", "[data-server-id='" + serverId + "']"}))
    return failed(page, "removing the server");
  return 0;
}

}  // namespace

void answerNextFileDialog(const std::string& file) { g_timeout_add(50, answerFileDialog, new FileAnswer{file}); }

// The scenarios of MCP servers and skills.
int seamsMcpSkillScenario(PageDriver& page, const ScenarioOptions& o) {
  int status = 2;
  if (!pageUp(page) || !snapshotShown(page)) return failed(page, "the page");
  if (o.scenario == "seams-mcp-runs") status = mcpRuns(page, o);
  if (o.scenario == "seams-mcp-not-offered") status = mcpNotOffered(page, o);
  if (o.scenario == "seams-skill-run") status = skillRun(page, o);
  if (o.scenario == "seams-restore-mcp-call") status = restoreMcpCall(page, o);
  if (o.scenario == "seams-restore-mcp-continue") status = restoreMcpContinue(page, o);
  return scenarioEnd(page, o, status);
}

int seamsScenario(PageDriver& page, const ScenarioOptions& o) {
  if (o.scenario.starts_with("seams-mcp-") || o.scenario.starts_with("seams-skill-") ||
      o.scenario.starts_with("seams-restore-"))
    return seamsMcpSkillScenario(page, o);
  if (o.scenario.starts_with("seams-attach-") || o.scenario.starts_with("seams-provider-"))
    return seamsAttachScenario(page, o);
  (void)page;
  std::fprintf(stderr, "workbench-driver: unknown scenario %s\n", o.scenario.c_str());
  return 2;
}

}  // namespace orvane_e2e
