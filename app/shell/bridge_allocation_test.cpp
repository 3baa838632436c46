// Every bridge method of the composed application answers while memory runs out. The program's
// operator new is replaced here (this file builds into a program of its own): on the thread that
// arms it, it refuses exactly the Nth allocation. Each method of the bridge table is called with a
// valid request while allocation N fails, for N = 1, 2, ... until a call completes without
// reaching N; every call must give the page its one reply (a result or an error), the process
// must not end, and a normal call after it must still work. Each method's test is a process of
// its own; one that ends writes which allocation of which method it was, with the stack, and
// ALLOCATION_TRACE=1 writes the stack of every refused allocation.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/attachments/attachment_service.h"
#include "app/commands/command_support.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/shell/app_main.h"
#include "app/shell/bridge_table.h"
#include "app/shell/store_leases.h"
#include "app/shell/driven_primary_test.h"
#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_frames.h"
#include "platform/json/parse.h"
#include "tests/support/fake_provider.h"
#include "tests/support/messages_reply.h"
#include "platform/codec/base64.h"
#include "tests/support/replaced_operator_new.h"
#include "tests/support/temp_dir.h"

namespace {

// The arming thread's books: the number of the allocation to refuse (0: none), how many it has
// made since it armed, and whether the refusal happened.
thread_local std::uint64_t tRefuse = 0;
thread_local std::uint64_t tCount = 0;
thread_local bool tRefused = false;

// Whether the allocation being made is the null platform's own (it stands in for the host,
// whose toolkit ends the process on a failed allocation whatever we do): those are let through,
// and the refusal falls on the application's next allocation instead.
bool madeByThePlatform() noexcept {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 1; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
        std::strstr(info.dli_fname, "libui_null_platform") != nullptr)
      return true;
  }
  return false;
}

// The job queues' workers (the threads named "orv-jobq-<n>"), where file work runs: while armed,
// the Nth allocation made on any of them, counted together, is refused.
std::atomic<std::uint64_t> gWorkerRefuse{0};
std::atomic<std::uint64_t> gWorkerCount{0};
std::atomic<bool> gWorkerRefused{false};

bool onAJobQueueWorker() noexcept {
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return false;
  return std::strncmp(name, "orv-jobq", 8) == 0;
}

bool refuseOnAWorker() noexcept {
  const std::uint64_t n = gWorkerRefuse.load(std::memory_order_acquire);
  if (n == 0 || gWorkerRefused.load(std::memory_order_acquire) || !onAJobQueueWorker()) return false;
  if (gWorkerCount.fetch_add(1, std::memory_order_acq_rel) + 1 != n) return false;
  gWorkerRefused.store(true, std::memory_order_release);
  if (std::getenv("ALLOCATION_TRACE") != nullptr) {
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
  }
  return true;
}

bool refuseThisOne() noexcept {
  if (tRefuse == 0) return refuseOnAWorker();
  if (tRefused) return false;
  if (++tCount < tRefuse) return false;
  if (madeByThePlatform()) return false;
  tRefused = true;
  if (std::getenv("ALLOCATION_TRACE") != nullptr) {
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
  }
  return true;
}

void* allocate(std::size_t size) noexcept {
  if (refuseThisOne()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (refuseThisOne()) return nullptr;
  return alignedTestBlock(size, alignment);
}

}  // namespace

// The refusal rule of the program's operator new (tests/support/replaced_operator_new.h).
void* refusingAllocate(std::size_t size) noexcept { return allocate(size); }
void* refusingAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  return allocateAligned(size, alignment);
}

namespace app::shell::testing {
namespace {

// What the process was doing, for the line the terminate handler writes before it ends.
char gDoing[256] = "";

[[noreturn]] void sayWhereItEnded() {
  const char head[] = "the process ended (std::terminate) while ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, gDoing, std::strlen(gDoing));
  (void)!::write(2, "\n", 1);
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), 2);
  std::abort();
}

// The same line for an abort (a failed release stops the process on purpose), then the abort.
void sayWhereItAborted(int) {
  const char head[] = "the process aborted while ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, gDoing, std::strlen(gDoing));
  (void)!::write(2, "\n", 1);
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

// The refusal of this thread's Nth allocation: armed only while the application works on the
// request (the test's own texts are made with the refusal paused), counted across the pauses.
std::uint64_t gArmed = 0;
void refuse(std::uint64_t n) {
  tCount = 0;
  tRefused = false;
  gArmed = n;
}
void resume() { tRefuse = gArmed; }
void pause() { tRefuse = 0; }
// The same for the job queues' workers, whose allocations the test's own code never makes.
void refuseOnWorkers(std::uint64_t n) {
  gWorkerCount.store(0, std::memory_order_release);
  gWorkerRefused.store(false, std::memory_order_release);
  gWorkerRefuse.store(n, std::memory_order_release);
}
bool disarmWorkers() {
  gWorkerRefuse.store(0, std::memory_order_release);
  return gWorkerRefused.load(std::memory_order_acquire);
}
// Stops refusing; answers whether the armed refusal happened.
bool disarm() {
  tRefuse = 0;
  gArmed = 0;
  return tRefused;
}

// What a sample request may read of the application set up before the calls.
struct Prepared {
  Driven& d;
  std::string workspace;       // the workspace folder
  std::string referenceId;     // a file Run 1 of task 1 read
  std::string changeId;        // a file Run 1 of task 1 wrote
  std::uint64_t iteration = 0;   // the number of the call being made (from 1)
  std::string value;             // what a sample's setup left for its requests
};

struct Sample {
  std::function<std::string(Prepared&)> payload;
  // Puts back what a completed call changed, so the next call does the same work (optional).
  std::function<void(Prepared&, const std::string& reply)> after = {};
  // Runs once before the calls (optional).
  std::function<void(Prepared&)> setup = {};
  // Checks, right after each call made with an allocation refused (before `after`), that what
  // the refusal answered left nothing behind that the next request would trip over (optional).
  std::function<void(Prepared&, const std::string& reply)> followUp = {};
  // Whether a reply given with an allocation refused is one the method may give then (optional:
  // any answer).
  std::function<bool(const std::string& reply)> mayAnswer = {};
  // A reply that at least one call made with an allocation refused must give (optional).
  std::string_view mustGive = {};
};

std::string str(std::string_view s) { return std::string(s); }
std::string textOf(std::string_view s) { return "\"" + std::string(s) + "\""; }

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";
constexpr std::string_view kProviderId = "custom-provider-0123456789abcdef0123456789abcdef";
constexpr std::string_view kKey = "sk-allocation-test-key";
constexpr std::string_view kModel = "zoziri-sonnet-4-5";

// The value at a path of the snapshot the page would read now ("models/customProviders/0/id"),
// as its text; empty when the path names nothing.
std::string shown(Prepared& s, std::string_view path) {
  std::string buffer(1 << 22, '\0');
  RendererConnection& c = s.d.connection();
  const auto text = c.snapshot.build(c.snapshot.application, buffer.data(), buffer.size());
  if (!text) return "";
  auto root = platform::json::parse(*text);
  if (!root) return "";
  const platform::json::Value* v = &*root;
  while (!path.empty() && v != nullptr) {
    const std::size_t slash = path.find('/');
    const std::string_view step = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (v->isArray()) {
      const std::size_t i = static_cast<std::size_t>(std::stoul(std::string(step)));
      v = i < v->asArray()->size() ? &(*v->asArray())[i] : nullptr;
    } else {
      v = v->find(step);
    }
  }
  if (v == nullptr) return "";
  if (auto t = v->asString()) return std::string(*t);
  if (auto b = v->asBool()) return *b ? "true" : "false";
  if (const auto* n = v->asNumber()) return std::string(n->text());
  return "";
}

// The reply's member text ("generation" in {"ok":true,"result":{"generation":"2"}}), empty when
// absent.
std::string memberOf(const std::string& reply, std::string_view key) {
  const std::string head = "\"" + std::string(key) + "\":\"";
  const std::size_t at = reply.find(head);
  if (at == std::string::npos) return "";
  const std::size_t from = at + head.size();
  return reply.substr(from, reply.find('"', from) - from);
}

// The MCP configuration's apply as the snapshot shows it.
std::string mcpApply(Driven& d) {
  std::string buffer(1 << 22, '\0');
  RendererConnection& c = d.connection();
  const auto text = c.snapshot.build(c.snapshot.application, buffer.data(), buffer.size());
  if (!text) return "";
  auto root = platform::json::parse(*text);
  const platform::json::Value* mcp = root ? root->find("mcp") : nullptr;
  const platform::json::Value* apply = mcp != nullptr ? mcp->find("configurationApply") : nullptr;
  return apply != nullptr && apply->asString() ? std::string(*apply->asString()) : "";
}

// Wakes the application until no MCP registry write and no apply of the configuration is in
// flight, as the page waits for the change it asked for before its next one.
void settle(Driven& d) {
  for (int i = 0; i < 20'000; ++i) {
    (void)d.wake();
    if (d.app().mcp == nullptr || (d.app().mcp->commitPending == 0 && mcpApply(d) != "applying")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string generation(Prepared& s) { return std::to_string(s.d.connection().generation()); }
std::string mcpGeneration(Prepared& s) { return shown(s, "mcp/desiredGeneration"); }
std::string serverId(Prepared& s, std::size_t index) {
  return shown(s, "mcp/servers/" + std::to_string(index) + "/id");
}
std::string providerRevision(Prepared& s) { return shown(s, "models/customProviders/0/providerRevision"); }
std::string sourceGeneration(Prepared& s) { return shown(s, "models/customProviders/0/sourceGeneration"); }
std::string catalogGeneration(Prepared& s) { return shown(s, "models/customProviders/0/catalogGeneration"); }

std::string stdioServer(std::string_view name, std::string_view generation, std::string_view serverId = {},
                        std::string_view argument = "a") {
  return "{" + (serverId.empty() ? std::string() : "\"serverId\":" + textOf(serverId) + ",") +
         R"("displayName":)" + textOf(name) + R"(,"command":"/bin/true","arguments":[)" + textOf(argument) +
         R"(],"cwd":null,"environmentNames":["TOKEN"],"negotiation":"automatic","timeoutMs":5000,)"
         R"("expectedDesiredGeneration":)" +
         textOf(generation) + "}";
}
std::string httpServer(std::string_view name, std::string_view generation, std::string_view serverId = {},
                       std::string_view path = "/mcp") {
  return "{" + (serverId.empty() ? std::string() : "\"serverId\":" + textOf(serverId) + ",") +
         R"("displayName":)" + textOf(name) + R"(,"endpoint":"http://127.0.0.1)" + std::string(path) +
         R"(","headerNames":[],"negotiation":"automatic","timeoutMs":5000,"authMode":"none",)"
         R"("expectedDesiredGeneration":)" +
         textOf(generation) + "}";
}
std::string serverRef(Prepared& s, std::size_t index, std::string_view extra = "") {
  return R"({"serverId":)" + textOf(serverId(s, index)) + R"(,"expectedDesiredGeneration":)" + textOf(mcpGeneration(s)) +
         std::string(extra) + "}";
}
// Removes every server after the first two (the ones a create added).
void removeAddedServers(Prepared& s, const std::string&) {
  settle(s.d);
  while (!serverId(s, 2).empty()) {
    (void)s.d.call("orvane.mcp.removeServer", serverRef(s, 2));
    settle(s.d);
  }
}

std::string taskCreation(Prepared& s) {
  ComposedApplication& app = s.d.app();
  return R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":"full_access",)"
         R"("modelSelection":null,"expectedSelectionRevision":")" +
         std::to_string(app.execution.revision) + R"(","expectedExecutionGeneration":")" +
         std::to_string(app.execution.id) + R"(","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
}
// A new task's id, created with memory to spare.
std::string newTask(Prepared& s) {
  const std::string reply = s.d.call("orvane.tasks.create", taskCreation(s));
  return memberOf(reply, "taskId");
}
void deleteTask(Prepared& s, const std::string& id) {
  if (!id.empty() && id != "1") (void)s.d.call("orvane.tasks.delete", R"({"taskId":)" + textOf(id) + "}");
}
// Deletes every task but task 1.
void deleteAddedTasks(Prepared& s, const std::string&) {
  for (TaskSlot& t : s.d.app().workbench->tasks)
    if (t.present != 0 && t.id != 1) deleteTask(s, std::to_string(t.id));
}
std::string epochOf(Prepared& s) { return shown(s, "tasks/0/binding/epoch"); }

std::string scheduledBinding(Prepared& s) {
  return R"({"modelRef":{"sourceId":)" + textOf(kProviderId) +
         R"(,"modelId":)" + textOf(kModel) + R"(},"selectionRevision":)" + textOf(shown(s, "models/selectionRevision")) +
         R"(,"sourceGeneration":)" + textOf(sourceGeneration(s)) + R"(,"protocol":"anthropic_messages"})";
}
std::string scheduledCreation(Prepared& s) {
  return R"({"title":"Nightly","binding":)" + scheduledBinding(s) +
         R"(,"input":{"kind":"text","text":"run"},"permissionProfile":"full_access",)"
         R"("recurrence":{"kind":"once","atUnixSeconds":"4102444800"}})";
}
std::string scheduledRef(Prepared& s, std::string_view extra = "") {
  return R"({"scheduledTaskId":)" + textOf(shown(s, "scheduledTasks/0/id")) + R"(,"expectedEpoch":)" +
         textOf(shown(s, "scheduledTasks/0/epoch")) + std::string(extra) + "}";
}
void ensureScheduled(Prepared& s) {
  if (shown(s, "scheduledTasks/0/id").empty()) (void)s.d.call("orvane.scheduledTasks.create", scheduledCreation(s));
}

// The attachment batches: each call works on a batch of its own, and a follow-up call on the
// one after it.
std::string batch(Prepared& s) { return std::to_string(100 + 2 * s.iteration); }
std::string followingBatch(Prepared& s) { return std::to_string(101 + 2 * s.iteration); }
std::string receiveBegin(Prepared& s) {
  return R"({"generation":)" + textOf(generation(s)) + R"(,"batchId":)" + textOf(batch(s)) +
         R"(,"files":[{"name":"r.txt","sizeBytes":"3"}]})";
}
std::string batchRef(Prepared& s) {
  return R"({"generation":)" + textOf(generation(s)) + R"(,"batchId":)" + textOf(batch(s)) + "}";
}
std::string chunk(Prepared& s) {
  return R"({"generation":)" + textOf(generation(s)) + R"(,"batchId":)" + textOf(batch(s)) +
         R"(,"fileIndex":0,"offset":"0","dataBase64":"YWJj"})";
}
// nameJson: the file's name as a JSON string.
std::string addBeginOf(Prepared& s, const std::string& batchId, std::string_view nameJson = R"("a.txt")") {
  return R"({"generation":)" + textOf(generation(s)) + R"(,"batchId":)" + textOf(batchId) +
         R"(,"source":{"kind":"file_bytes","files":[{"name":)" + std::string(nameJson) + R"(,"sizeBytes":"3"}]}})";
}
std::string addBegin(Prepared& s) { return addBeginOf(s, batch(s)); }
std::string callAndAwait(Driven& d, std::string_view method, const std::string& payload);
// A begin that failed with a bridge error began nothing: the next add begins at once. A begin
// refused for a shortage, or whose ready list could not be written, keeps its batch until the
// page cancels it, as the page then does; after that cancel the next add begins.
void nextAddBegins(Prepared& s, const std::string& reply) {
  const bool kept = reply.find(R"("reason":"staging_capacity")") != std::string::npos ||
                    reply.find("Attachment result encoding failed") != std::string::npos;
  if (!reply.starts_with("{\"ok\":false,") && !kept) return;
  if (kept) (void)callAndAwait(s.d, "orvane.attachments.cancelAdd", batchRef(s));
  const std::string next = followingBatch(s);
  const std::string begun = callAndAwait(s.d, "orvane.attachments.beginAdd", addBeginOf(s, next));
  EXPECT_EQ(begun, R"({"ok":true,"result":{"status":"accepted"}})")
      << "a beginAdd after one that answered " << reply << " (allocation " << s.iteration - 1 << " refused)";
  (void)callAndAwait(s.d, "orvane.attachments.cancelAdd",
                     R"({"generation":)" + textOf(generation(s)) + R"(,"batchId":)" + textOf(next) + "}");
}
// Releases every staged attachment, so that the staging folder does not fill.
void releaseStaged(Prepared& s, const std::string& reply) {
  for (std::size_t at = reply.find("\"token\":\""); at != std::string::npos; at = reply.find("\"token\":\"", at + 1))
    (void)s.d.call("orvane.attachments.release", R"({"token":)" + textOf(reply.substr(at + 9, 48)) + "}");
}

// The batch methods but cancelAdd answer a shortage as a refusal, rejected "staging_capacity",
// never with the bridge error "OutOfMemory".
bool answersAShortageAsARefusal(const std::string& reply) {
  return reply.find("OutOfMemory") == std::string::npos;
}

// The receive methods' refusal of a shortage: rejected "staging_capacity".
constexpr std::string_view kStagingCapacity = R"({"ok":true,"result":{"status":"rejected","reason":"staging_capacity"}})";

// The receive methods answer a shortage while reading the request or admitting, writing or
// classifying the files with the refusal "staging_capacity"; a shortage in the handler's own
// bookkeeping ends in the bridge's OutOfMemory error. Never another reason, never another error.
bool answersAShortageWithStagingCapacity(const std::string& reply) {
  return reply == R"({"ok":true,"result":{"status":"accepted"}})" ||
         reply.starts_with(R"({"ok":true,"result":{"status":"ready",)") || reply == kStagingCapacity ||
         reply == R"({"ok":false,"error":{"code":"handler_failed","message":"OutOfMemory"}})";
}

// The adds outside a batch answer every refusal, a shortage included, as a result; only a ready
// list that cannot be written is an error.
bool answersAResult(const std::string& reply) {
  return reply.starts_with(R"({"ok":true,"result":{"status":)") ||
         reply == R"({"ok":false,"error":{"code":"internal_error","message":"Attachment result encoding failed"}})";
}

// A choose whose dialog picks the workspace's notes.
std::string chooseNotes(Prepared& s) {
  s.d.platform.dialogAnswers.clear();
  ui::null_platform::queueDialogAnswer(
      s.d.platform, {ui::null_platform::DialogAnswer::Kind::paths, {s.workspace + "/notes.txt"}, {}});
  return "{}";
}
// Whatever a choose answered, the next one stages its file.
void nextChooseStages(Prepared& s, const std::string& reply) {
  const std::string chosen = callAndAwait(s.d, "orvane.attachments.choose", chooseNotes(s));
  EXPECT_NE(chosen.find("\"status\":\"ready\""), std::string::npos)
      << "a choose after one that answered " << reply << " (allocation " << s.iteration - 1 << " refused): " << chosen;
  releaseStaged(s, chosen);
}

// An add of the workspace's notes, dropped on the window (the drop grants the path).
std::string dropNotes(Prepared& s) {
  const std::string path = s.workspace + "/notes.txt";
  const std::string_view paths[] = {path};
  attachments::grantDroppedPaths(s.d.app().attachments.services, 1, paths);
  return R"({"paths":[)" + textOf(path) + "]}";
}
// Whatever an add of dropped files answered, the next one stages its file.
void nextDropStages(Prepared& s, const std::string& reply) {
  const std::string added = callAndAwait(s.d, "orvane.attachments.addDropped", dropNotes(s));
  EXPECT_NE(added.find("\"status\":\"ready\""), std::string::npos)
      << "an addDropped after one that answered " << reply << " (allocation " << s.iteration - 1 << " refused): " << added;
  releaseStaged(s, added);
}

// The sample requests, one per method of the bridge table.
const std::map<std::string, Sample, std::less<>>& samples() {
  static const std::map<std::string, Sample, std::less<>> table = {
      {"orvane.smoke.ping", {[](Prepared&) { return str("null"); }}},
      {"orvane.smoke.eventAck", {[](Prepared&) { return str(R"({"sequence":1})"); }}},
      {"orvane.events.connect", {[](Prepared&) { return str(kConnect); }}},
      {"orvane.events.disconnect",
       {[](Prepared& s) { return R"({"generation":)" + textOf(generation(s)) + "}"; },
        [](Prepared& s, const std::string&) { (void)s.d.call("orvane.events.connect", kConnect); }}},
      {"orvane.host.windowChrome.connect", {[](Prepared&) { return str("{}"); }}},
      {"orvane.host.windowChrome.refresh",
       {[](Prepared& s) { return R"({"generation":)" + textOf(s.value) + "}"; }, {},
        [](Prepared& s) { s.value = memberOf(s.d.call("orvane.host.windowChrome.connect", "{}"), "generation"); }}},
      {"orvane.host.windowChrome.control",
       {[](Prepared& s) { return R"({"generation":)" + textOf(s.value) + R"(,"action":"toggle_maximize"})"; }, {},
        [](Prepared& s) { s.value = memberOf(s.d.call("orvane.host.windowChrome.connect", "{}"), "generation"); }}},
      {"orvane.host.windowChrome.disconnect",
       {[](Prepared& s) { return R"({"generation":)" + textOf(s.value) + "}"; },
        [](Prepared& s, const std::string&) {
          s.value = memberOf(s.d.call("orvane.host.windowChrome.connect", "{}"), "generation");
        },
        [](Prepared& s) { s.value = memberOf(s.d.call("orvane.host.windowChrome.connect", "{}"), "generation"); }}},
      {"orvane.host.links.openExternal", {[](Prepared&) { return str(R"({"url":"https://example.org/a"})"); }}},
      {"orvane.workspaces.choose", {[](Prepared&) { return str("{}"); }}},
      {"orvane.workspaces.chooseAutomaticRoot",
       {[](Prepared& s) { return R"({"expectedGeneration":)" + textOf(shown(s, "automaticWorkspaceRoot/generation")) + "}"; }}},
      {"orvane.workspaces.resetAutomaticRoot",
       {[](Prepared& s) { return R"({"expectedGeneration":)" + textOf(shown(s, "automaticWorkspaceRoot/generation")) + "}"; }}},
      {"orvane.workspaces.retryAutomaticRoot",
       {[](Prepared& s) { return R"({"expectedGeneration":)" + textOf(shown(s, "automaticWorkspaceRoot/generation")) + "}"; }}},
      {"orvane.workspaces.refreshSkillCatalog",
       {[](Prepared&) { return str(R"({"workspaceId":"1","expectedWorkspaceEpoch":"1"})"); }}},
      {"orvane.skills.refreshCatalog", {[](Prepared&) { return str("{}"); }}},
      {"orvane.skills.setEnabled",
       {[](Prepared& s) {
         return R"({"skillPolicyKey":"foo","scope":"personal","state":)" +
                textOf(s.iteration % 2 == 0 ? "disabled" : "enabled") +
                R"(,"workspaceId":null,"expectedWorkspaceEpoch":null,"expectedCatalogRevision":)" +
                textOf(shown(s, "skillCatalog/revision")) + R"(,"expectedSelectionRevision":)" +
                textOf(shown(s, "skillCatalog/selectionRevision")) + "}";
       }}},
      {"orvane.skills.setSourceEnabled",
       {[](Prepared& s) {
         return R"({"sourceId":"zoziri","enabled":)" + str(s.iteration % 2 == 0 ? "true" : "false") +
                R"(,"expectedRevision":)" + textOf(shown(s, "skillManagement/sourceSettings/revision")) + "}";
       }}},
      {"orvane.skills.recoverSourceSettings",
       {[](Prepared& s) {
         const std::string token = shown(s, "skillManagement/sourceSettings/recovery/token");
         return R"({"expectedRecoveryToken":)" + textOf(token.empty() ? "0" : token) + R"(,"action":"reread"})";
       }}},
      {"orvane.skills.chooseImport", {[](Prepared&) { return str(R"({"kind":"package"})"); }}},
      {"orvane.skills.install",
       {[](Prepared&) {
         return str(R"({"previewId":"01","scope":"personal","workspaceId":null,"expectedWorkspaceEpoch":null,"allowReplace":false})");
       }}},
      {"orvane.skills.reimport", {[](Prepared&) { return str(R"({"installId":"01","previewId":"01"})"); }}},
      {"orvane.skills.uninstall", {[](Prepared&) { return str(R"({"installId":"01"})"); }}},
      {"orvane.skills.retry", {[](Prepared&) { return str(R"({"installId":"01"})"); }}},
      {"orvane.skills.export", {[](Prepared&) { return str(R"({"installId":"01"})"); }}},
      {"orvane.skills.detail", {[](Prepared&) { return str(R"({"installId":"01"})"); }}},
      {"orvane.mcp.createStdioServer",
       {[](Prepared& s) { return stdioServer("Made", mcpGeneration(s)); }, removeAddedServers}},
      {"orvane.mcp.createHttpServer",
       {[](Prepared& s) { return httpServer("Made", mcpGeneration(s)); }, removeAddedServers}},
      {"orvane.mcp.updateStdioConnection",
       {[](Prepared& s) {
         return stdioServer("Files", mcpGeneration(s), serverId(s, 0), s.iteration % 2 == 0 ? "a" : "b");
       }}},
      {"orvane.mcp.updateHttpConnection",
       {[](Prepared& s) {
         return httpServer("Docs", mcpGeneration(s), serverId(s, 1), s.iteration % 2 == 0 ? "/mcp" : "/other");
       }}},
      {"orvane.mcp.renameServer",
       {[](Prepared& s) {
         return serverRef(s, 0, R"(,"displayName":)" + textOf("Files " + std::to_string(s.iteration)));
       }}},
      {"orvane.mcp.approveConnection", {[](Prepared& s) { return serverRef(s, 0); }}},
      {"orvane.mcp.captureSecret",
       {[](Prepared& s) {
         return serverRef(s, 0, R"(,"slot":{"kind":"stdio_environment","name":"TOKEN"},"secret":)" +
                                    textOf("t" + std::to_string(s.iteration)));
       }}},
      {"orvane.mcp.authorizeOAuth", {[](Prepared& s) { return serverRef(s, 1); }}},
      {"orvane.mcp.cancelAuthorization",
       {[](Prepared&) { return str(R"({"operationId":"mcp-auth-0000000000000000"})"); }}},
      {"orvane.mcp.setServerEnabled",
       {[](Prepared& s) { return serverRef(s, 0, s.iteration % 2 == 0 ? R"(,"enabled":false)" : R"(,"enabled":true)"); }}},
      {"orvane.mcp.setAllowedTools",
       {[](Prepared& s) {
         return serverRef(s, 0, R"(,"toolNames":[)" + textOf("tool" + std::to_string(s.iteration % 2)) + "]");
       }}},
      {"orvane.mcp.removeServer",
       {[](Prepared& s) { return serverRef(s, 1); },
        [](Prepared& s, const std::string&) {
          settle(s.d);
          if (serverId(s, 1).empty()) (void)s.d.call("orvane.mcp.createHttpServer", httpServer("Docs", mcpGeneration(s)));
          settle(s.d);
        }}},
      {"orvane.mcp.testConnection", {[](Prepared& s) { return serverRef(s, 0); }}},
      {"orvane.mcp.applyConfiguration", {[](Prepared&) { return str("{}"); }}},
      {"orvane.mcp.refreshCatalog", {[](Prepared&) { return str("{}"); }}},
      {"orvane.workbench.snapshot", {[](Prepared&) { return str("null"); }}},
      {"orvane.workbench.snapshot.chunk",
       {[](Prepared& s) {
         const std::string id = memberOf(s.d.call("orvane.workbench.snapshot", "null"), "snapshotId");
         return R"({"snapshotId":)" + textOf(id) + R"(,"offset":"0"})";
       }}},
      {"orvane.account.beginLogin", {[](Prepared&) { return str("{}"); },
                                     [](Prepared& s, const std::string&) {
                                       (void)s.d.call("orvane.account.cancelOperation", "{}");
                                     }}},
      {"orvane.account.cancelOperation", {[](Prepared&) { return str("{}"); }}},
      {"orvane.account.retryRefresh", {[](Prepared&) { return str("{}"); }}},
      {"orvane.account.refreshSummary", {[](Prepared&) { return str("{}"); }}},
      {"orvane.account.openRecharge", {[](Prepared&) { return str("{}"); }}},
      {"orvane.account.logout", {[](Prepared&) { return str("{}"); }}},
      {"orvane.models.refreshCatalog", {[](Prepared&) { return str("{}"); }}},
      {"orvane.models.resetStore",
       {[](Prepared& s) { return R"({"expectedRevision":)" + textOf(shown(s, "revision")) + "}"; }}},
      {"orvane.models.configureSorvikSelection",
       {[](Prepared&) {
         return str(R"({"sourceId":"sorvik","expectedSorvikSelectionRevision":"0","modelId":"m1","expectedCatalogGeneration":"0"})");
       }}},
      {"orvane.models.selectDefault",
       {[](Prepared& s) {
         return R"({"sourceId":)" + textOf(kProviderId) + R"(,"modelId":)" + textOf(kModel) +
                R"(,"expectedSourceGeneration":)" + textOf(sourceGeneration(s)) + R"(,"expectedSelectionRevision":)" +
                textOf(shown(s, "models/selectionRevision")) + R"(,"expectedCatalogGeneration":)" +
                textOf(catalogGeneration(s)) + "}";
       }}},
      {"orvane.models.customProviders.create",
       {[](Prepared&) {
         return str(R"({"displayName":"Mine","normalizedBaseUrl":"http://127.0.0.1:9/v1/messages","protocol":"anthropic_messages","apiKey":"sk-made"})");
       }}},
      {"orvane.models.builtinProviders.create",
       {[](Prepared&) { return str(R"({"providerId":"deepseek","baseUrl":"http://127.0.0.1:9","apiKey":"sk-made"})"); }}},
      {"orvane.models.builtinProviders.updateBaseUrl",
       {[](Prepared& s) {
         return R"({"providerId":)" + textOf(kProviderId) + R"(,"expectedProviderRevision":)" +
                textOf(providerRevision(s)) + R"(,"baseUrl":"http://127.0.0.1:9"})";
       }}},
      {"orvane.models.customProviders.update",
       {[](Prepared& s) {
         return R"({"providerId":)" + textOf(kProviderId) + R"(,"expectedProviderRevision":)" +
                textOf(providerRevision(s)) + R"(,"displayName":)" + textOf("Local " + std::to_string(s.iteration % 2)) +
                R"(,"normalizedBaseUrl":)" + textOf(shown(s, "models/customProviders/0/normalizedBaseUrl")) +
                R"(,"protocol":"anthropic_messages"})";
       }}},
      {"orvane.models.customProviders.replaceCredential",
       {[](Prepared& s) {
         return R"({"providerId":)" + textOf(kProviderId) + R"(,"expectedProviderRevision":)" +
                textOf(providerRevision(s)) + R"(,"apiKey":)" + textOf(kKey) + "}";
       }}},
      {"orvane.models.customProviders.remove",
       {[](Prepared& s) {
         return R"({"providerId":)" + textOf(kProviderId) + R"(,"expectedProviderRevision":)" +
                textOf(providerRevision(s)) + "}";
       }}},
      {"orvane.models.customModels.test",
       {[](Prepared& s) {
         return R"({"model":{"sourceId":)" + textOf(kProviderId) + R"(,"modelId":)" + textOf(kModel) +
                R"(},"expectedProviderRevision":)" + textOf(providerRevision(s)) + R"(,"expectedSourceGeneration":)" +
                textOf(sourceGeneration(s)) + R"(,"expectedCatalogGeneration":)" + textOf(catalogGeneration(s)) + "}";
       }}},
      {"orvane.models.customModels.add",
       {[](Prepared& s) {
         return R"({"providerId":)" + textOf(kProviderId) + R"(,"model":{"id":)" +
                textOf("added-" + std::to_string(s.iteration)) + R"(},"expectedProviderRevision":)" +
                textOf(providerRevision(s)) + R"(,"expectedCatalogGeneration":)" + textOf(catalogGeneration(s)) + "}";
       }}},
      {"orvane.models.customModels.replace",
       {[](Prepared& s) {
         return R"({"selection":{"sourceId":)" + textOf(kProviderId) + R"(,"modelId":)" + textOf(kModel) +
                R"(},"replacement":{"id":)" + textOf(kModel) + R"(,"displayName":)" +
                textOf("Z" + std::to_string(s.iteration % 2)) + R"(},"expectedProviderRevision":)" +
                textOf(providerRevision(s)) + R"(,"expectedCatalogGeneration":)" + textOf(catalogGeneration(s)) + "}";
       }}},
      {"orvane.models.customModels.remove",
       {[](Prepared& s) {
         return R"({"selection":{"sourceId":)" + textOf(kProviderId) + R"(,"modelId":"absent"},"expectedProviderRevision":)" +
                textOf(providerRevision(s)) + R"(,"expectedCatalogGeneration":)" + textOf(catalogGeneration(s)) + "}";
       }}},
      {"orvane.tasks.create", {taskCreation, deleteAddedTasks}},
      {"orvane.tasks.run",
       {[](Prepared& s) {
         if (s.value.empty()) s.value = newTask(s);
         return R"({"taskId":)" + textOf(s.value) + R"(,"expectedBindingEpoch":"1","input":{"kind":"text","text":"again"}})";
       },
        [](Prepared& s, const std::string& reply) {
          if (reply.find("\"accepted\":true") == std::string::npos) return;
          // The Run goes on: wait for its end, then take a fresh task for the next call.
          TaskSlot* task = commands::findTask(*s.d.app().workbench, std::stoull(s.value));
          for (int i = 0; i < 20'000 && task != nullptr && (task->activeOperationKind != 0 || task->runSettling != 0); ++i) {
            (void)s.d.wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          deleteTask(s, s.value);
          s.value.clear();
        }}},
      {"orvane.tasks.queueInput",
       {[](Prepared& s) {
         return R"({"taskId":"1","runId":"1","operationId":)" + textOf("op-" + std::to_string(s.iteration)) +
                R"(,"expectedBindingEpoch":)" + textOf(epochOf(s)) + R"(,"input":{"kind":"text","text":"more"}})";
       }}},
      {"orvane.tasks.withdrawQueuedInput",
       {[](Prepared& s) {
         return R"({"taskId":"1","operationId":)" + textOf("op-" + std::to_string(s.iteration)) +
                R"(,"runId":"1","revision":"0"})";
       }}},
      {"orvane.attachments.release", {[](Prepared&) { return R"({"token":)" + textOf(std::string(48, 'a')) + "}"; }}},
      {"orvane.attachments.beginReceive",
       {receiveBegin,
        [](Prepared& s, const std::string&) { (void)s.d.call("orvane.attachments.cancelReceive", batchRef(s)); },
        {},
        {},
        answersAShortageWithStagingCapacity,
        kStagingCapacity}},
      {"orvane.attachments.appendReceive",
       {[](Prepared& s) {
         (void)s.d.call("orvane.attachments.beginReceive", receiveBegin(s));
         return chunk(s);
       },
        [](Prepared& s, const std::string&) { (void)s.d.call("orvane.attachments.cancelReceive", batchRef(s)); },
        {},
        {},
        answersAShortageWithStagingCapacity,
        kStagingCapacity}},
      {"orvane.attachments.finishReceive",
       {[](Prepared& s) {
         (void)s.d.call("orvane.attachments.beginReceive", receiveBegin(s));
         (void)s.d.call("orvane.attachments.appendReceive", chunk(s));
         return batchRef(s);
       },
        [](Prepared& s, const std::string& reply) {
          releaseStaged(s, reply);
          (void)s.d.call("orvane.attachments.cancelReceive", batchRef(s));
        },
        {},
        {},
        answersAShortageWithStagingCapacity,
        kStagingCapacity}},
      {"orvane.attachments.cancelReceive",
       {[](Prepared& s) {
         (void)s.d.call("orvane.attachments.beginReceive", receiveBegin(s));
         return batchRef(s);
       }}},
      {"orvane.tasks.setApprovalMode",
       {[](Prepared& s) {
         return R"({"taskId":"1","targetMode":)" + textOf(s.iteration % 2 == 0 ? "manual" : "full_access") +
                R"(,"expectedBindingEpoch":)" + textOf(epochOf(s)) + R"(,"expectedApprovalRevision":)" +
                textOf(shown(s, "tasks/0/approvalRevision")) + "}";
       }}},
      {"orvane.tasks.selectModel",
       {[](Prepared& s) {
         return R"({"taskId":"1","expectedModel":)" + textOf(kModel) + R"(,"targetModelRef":{"sourceId":)" +
                textOf(kProviderId) + R"(,"modelId":)" + textOf(kModel) + R"(},"expectedExecutionGeneration":)" +
                textOf(shown(s, "tasks/0/binding/executionGeneration")) + R"(,"expectedSourceGeneration":)" +
                textOf(sourceGeneration(s)) + R"(,"expectedCatalogGeneration":)" + textOf(catalogGeneration(s)) + "}";
       }}},
      {"orvane.tasks.restore",
       {[](Prepared& s) { return R"({"taskId":"1","expectedBindingEpoch":)" + textOf(epochOf(s)) + "}"; }}},
      {"orvane.tasks.compact",
       {[](Prepared& s) { return R"({"taskId":"1","expectedBindingEpoch":)" + textOf(epochOf(s)) + "}"; },
        [](Prepared& s, const std::string&) {
          for (int i = 0; i < 20'000 && !shown(s, "tasks/0/activeOperation").empty(); ++i) {
            (void)s.d.wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }}},
      {"orvane.tasks.cancelCompact", {[](Prepared&) { return str(R"({"taskId":"1","operationId":"1"})"); }}},
      {"orvane.tasks.refreshSkillCatalog",
       {[](Prepared& s) { return R"({"taskId":"1","expectedBindingEpoch":)" + textOf(epochOf(s)) + "}"; }}},
      {"orvane.tasks.cancel", {[](Prepared&) { return str(R"({"taskId":"1","runId":"1"})"); }}},
      {"orvane.tasks.respondUi",
       {[](Prepared&) {
         return str(R"({"taskId":"1","runId":"1","requestId":"1","kind":"permission","permission":"allow_once"})");
       }}},
      {"orvane.tasks.rename",
       {[](Prepared& s) { return R"({"taskId":"1","title":)" + textOf("Title " + std::to_string(s.iteration)) + "}"; }}},
      {"orvane.tasks.archive",
       {[](Prepared& s) { return R"({"taskId":"1","archived":)" + str(s.iteration % 2 == 0 ? "true" : "false") + "}"; }}},
      {"orvane.tasks.markCompletionSeen", {[](Prepared&) { return str(R"({"taskId":"1","runId":"1"})"); }}},
      {"orvane.tasks.delete",
       {[](Prepared& s) {
         // A task is deleted once archived.
         const std::string id = newTask(s);
         (void)s.d.call("orvane.tasks.archive", R"({"taskId":)" + textOf(id) + R"(,"archived":true})");
         return R"({"taskId":)" + textOf(id) + "}";
       },
        deleteAddedTasks}},
      {"orvane.tasks.recoverHistory",
       {[](Prepared& s) { return R"({"expectedRevision":)" + textOf(shown(s, "revision")) + "}"; }}},
      {"orvane.scheduledTasks.create",
       {scheduledCreation,
        [](Prepared& s, const std::string&) {
          while (!shown(s, "scheduledTasks/0/id").empty()) (void)s.d.call("orvane.scheduledTasks.delete", scheduledRef(s));
        }}},
      {"orvane.scheduledTasks.update",
       {[](Prepared& s) {
         ensureScheduled(s);
         std::string c = scheduledCreation(s);
         return R"({"scheduledTaskId":)" + textOf(shown(s, "scheduledTasks/0/id")) + R"(,"expectedEpoch":)" +
                textOf(shown(s, "scheduledTasks/0/epoch")) + "," + c.substr(1);
       }}},
      {"orvane.scheduledTasks.setEnabled",
       {[](Prepared& s) {
         ensureScheduled(s);
         return scheduledRef(s, s.iteration % 2 == 0 ? R"(,"enabled":false)" : R"(,"enabled":true)");
       }}},
      {"orvane.scheduledTasks.runNow",
       {[](Prepared& s) {
         ensureScheduled(s);
         return scheduledRef(s);
       },
        deleteAddedTasks}},
      {"orvane.scheduledTasks.delete",
       {[](Prepared& s) {
         ensureScheduled(s);
         return scheduledRef(s);
       }}},
      {"orvane.scheduledTasks.recoverStore",
       {[](Prepared& s) { return R"({"expectedRevision":)" + textOf(shown(s, "revision")) + "}"; }}},
      {"orvane.files.preview",
       {[](Prepared& s) { return R"({"taskId":"1","runId":"1","fileReferenceId":")" + s.referenceId + "\"}"; },
        {},
        {},
        {},
        // A shortage before the reply is the state "error", never a bridge error.
        [](const std::string& reply) {
          return reply.starts_with(R"({"ok":true,"result":{"state":"ready",)") ||
                 reply == R"({"ok":true,"result":{"state":"error","content":"","truncated":false,"redacted":false}})";
        }}},
      {"orvane.files.diff",
       {[](Prepared& s) { return R"({"taskId":"1","runId":"1","fileChangeId":")" + s.changeId + "\"}"; },
        {},
        {},
        {},
        // A shortage before the reply is "capacity", never an error.
        [](const std::string& reply) {
          return reply.starts_with(R"({"ok":true,"result":{"status":"ready",)") ||
                 reply == R"({"ok":true,"result":{"status":"unavailable","reason":"capacity","content":""}})";
        }}},
      {"orvane.attachments.choose", {chooseNotes, releaseStaged, {}, nextChooseStages, answersAResult}},
      {"orvane.attachments.addDropped", {dropNotes, releaseStaged, {}, nextDropStages, answersAResult}},
      {"orvane.attachments.beginAdd",
       {addBegin,
        [](Prepared& s, const std::string&) { (void)callAndAwait(s.d, "orvane.attachments.cancelAdd", batchRef(s)); },
        {},
        nextAddBegins,
        answersAShortageAsARefusal}},
      {"orvane.attachments.appendAdd",
       {[](Prepared& s) {
         (void)callAndAwait(s.d, "orvane.attachments.beginAdd", addBegin(s));
         return chunk(s);
       },
        [](Prepared& s, const std::string&) { (void)callAndAwait(s.d, "orvane.attachments.cancelAdd", batchRef(s)); },
        {},
        {},
        answersAShortageAsARefusal}},
      {"orvane.attachments.finishAdd",
       {[](Prepared& s) {
         (void)callAndAwait(s.d, "orvane.attachments.beginAdd", addBegin(s));
         (void)callAndAwait(s.d, "orvane.attachments.appendAdd", chunk(s));
         return batchRef(s);
       },
        [](Prepared& s, const std::string& reply) {
          releaseStaged(s, reply);
          (void)callAndAwait(s.d, "orvane.attachments.cancelAdd", batchRef(s));
        },
        {},
        {},
        answersAShortageAsARefusal}},
      {"orvane.attachments.cancelAdd",
       {[](Prepared& s) {
         (void)callAndAwait(s.d, "orvane.attachments.beginAdd", addBegin(s));
         return batchRef(s);
       }}},
  };
  return table;
}

// One call of the method as the page makes it: the reply without its "id" member, waited for
// (with wakes, as the completion's wake asks) when it comes through a completion; empty when
// none came. The armed refusal applies while the application dispatches and wakes.
std::string callAndAwait(Driven& d, std::string_view method, const std::string& payload) {
  static std::uint64_t requests = 0;
  const std::string id = "q" + std::to_string(++requests);
  const std::string message =
      "{\"id\":\"" + id + "\",\"command\":\"" + std::string(method) + "\",\"payload\":" + payload + "}";
  d.platform.bridgeReply.length = 0;
  d.platform.bridgeReplyLength = 0;
  ui::PlatformEvent e = ui::makePlatformEvent(ui::PlatformEventKind::bridge_message);
  e.payload.bridgeMessage = ui::BridgeMessagePayload{ui::Text(message), ui::Text("orbel://app"), 1, ui::Text("main")};
  resume();
  (void)d.dispatch(e);
  for (int i = 0; i < 200'000 && d.platform.bridgeReply.length == 0; ++i) {
    (void)d.wake();
    if (d.platform.bridgeReply.length == 0) {
      pause();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      resume();
    }
  }
  pause();
  std::string reply(d.platform.bridgeReply.view());
  const std::string prefix = "{\"id\":\"" + id + "\",";
  if (reply.starts_with(prefix)) reply = "{" + reply.substr(prefix.size());
  return reply;
}

bool isAnswer(const std::string& reply) {
  return reply.starts_with("{\"ok\":true,\"result\":") || reply.starts_with("{\"ok\":false,\"error\":{");
}

class BridgeAllocationTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    workspace_ = home_.dir.file("ws");
    ASSERT_EQ(mkdir(workspace_.c_str(), 0700), 0);
    // Longer than a short string, so that the preview's masked copy takes memory of its own.
    home_.dir.write("ws/notes.txt", "the notes of the day, longer than a short string\n");
    ASSERT_TRUE(createDirectories(home_.stateRoot()));
    home_.dir.write("data/Orvane/models.json",
                    oneCustomProviderModels(kProviderId, kModel, provider_.url("/v1/messages")));
    // Nothing leaves the machine: the account service is a closed port on loopback.
    home_.env.set("ORVANE_ACCOUNT_BASE_URL", "http://127.0.0.1:9");
    // Run 1 of task 1 reads the notes and writes a file; every later Run is told "Done.".
    provider_.enqueue("/v1/messages",
                      testing_support::sseResponse(testing_support::messagesReply(
                          {"Reading."}, {{"Read", "{\"file_path\":\"" + workspace_ + "/notes.txt\"}"},
                                         {"Write", "{\"file_path\":\"" + workspace_ +
                                                       "/out.txt\",\"content\":\"buy milk\\n\"}"}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(testing_support::messagesReply({"Done."}, {})));
  }

  // The workspace row, the page connected, task 1 created and Run 1 finished with its file
  // reference and file change.
  void prepare(Driven& d, Prepared& s) {
    ComposedApplication& app = d.app();
    ASSERT_TRUE(app.execution.installed);
    Workbench& w = *app.workbench;
    auto root = dupeBudgetedString(w, workspace_, 4096);
    auto name = dupeBudgetedString(w, "ws", 4096);
    ASSERT_TRUE(root.has_value() && name.has_value());
    WorkspaceRow& row = w.workspaces[0];
    row.present = 1;
    row.id = 1;
    row.epoch = 1;
    row.visible = 1;
    row.usable = 1;
    row.recentOrder = 1;
    row.canonicalRoot = ByteText{root->pointer, root->length};
    row.displayName = ByteText{name->pointer, name->length};
    w.nextWorkspaceId = 2;
    w.nextWorkspaceRecentOrder = 2;
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    const std::string create =
        R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":"full_access",)"
        R"("modelSelection":null,"expectedSelectionRevision":")" +
        std::to_string(app.execution.revision) + R"(","expectedExecutionGeneration":")" +
        std::to_string(app.execution.id) + R"(","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
    ASSERT_NE(d.call("orvane.tasks.create", create).find("\"accepted\":true"), std::string::npos);
    ASSERT_NE(d.call("orvane.tasks.run",
                     R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"text","text":"read and write"}})")
                  .find("\"accepted\":true"),
              std::string::npos);
    TaskSlot* task = commands::findTask(w, 1);
    ASSERT_NE(task, nullptr);
    RunSlot* run = nullptr;
    for (RunSlot& r : task->runs)
      if (r.present != 0 && r.id == 1) run = &r;
    ASSERT_NE(run, nullptr);
    for (int i = 0; i < 20'000 && (run->completionAbsorbed == 0 || run->fileChangeObservation == 0); ++i) {
      ASSERT_EQ(d.wake(), ui::PlatformError::Success);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(run->completionAbsorbed, 1);
    for (const ToolRow& tool : run->tools)
      for (const FileRef& ref : tool.fileRefs)
        if (ref.displayPath.view() == "notes.txt") s.referenceId = std::string(ref.id.view());
    for (const FileChange& c : run->fileChanges)
      if (c.present != 0 && c.displayPath.view() == "out.txt") s.changeId = std::string(c.id.view());
    ASSERT_FALSE(s.referenceId.empty());
    ASSERT_FALSE(s.changeId.empty());
    // Two MCP servers: a program and an address on loopback.
    const std::string docs = d.call("orvane.mcp.createHttpServer", httpServer("Docs", mcpGeneration(s)));
    ASSERT_NE(docs.find("\"saved\""), std::string::npos) << docs;
    settle(d);
    const std::string files = d.call("orvane.mcp.createStdioServer", stdioServer("Files", mcpGeneration(s)));
    ASSERT_NE(files.find("\"saved\""), std::string::npos) << files;
    settle(d);
  }

  // Every JSON store file under the state root is whole: the old version or the new one, never
  // a torn write (temporary siblings, whose names begin with ".", are not stores).
  void expectWholeStores(std::string_view method, std::uint64_t n) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.stateRoot(), ec)) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
      if (e.path().filename() == kHistoryStoreFileName) {
        expectWholeHistory(e.path().string(), method, n);
        continue;
      }
      if (e.path().extension() != ".json") continue;
      const std::string text = testing_support::TempDir::read(e.path().string());
      EXPECT_TRUE(platform::json::parse(text).has_value())
          << e.path() << " is torn after allocation " << n << " of " << method << " was refused: " << text.substr(0, 200);
    }
  }

  // The task history's frames: every frame whole, its payload's checksum sound.
  static void expectWholeHistory(const std::string& path, std::string_view method, std::uint64_t n) {
    struct Counting final : HistoryFrameVisitor {
      std::uint64_t frames = 0;
      std::uint64_t damaged = 0;
      std::expected<void, Error> onFrame(HistoryFrameKind, std::uint64_t, std::uint64_t,
                                         std::string_view) noexcept override {
        ++frames;
        return {};
      }
      std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
        ++damaged;
        return {};
      }
    } visitor;
    const std::string bytes = testing_support::TempDir::read(path);
    const auto scanned = scanHistoryFrames(bytes, visitor);
    ASSERT_TRUE(scanned.has_value()) << path << " cannot be read after allocation " << n << " of " << method
                                     << " was refused: error " << errorNumber(scanned.error());
    EXPECT_FALSE(scanned->damaged) << path << " after allocation " << n << " of " << method;
    EXPECT_EQ(scanned->unreadableStretches, 0u) << path << " after allocation " << n << " of " << method;
    EXPECT_EQ(visitor.damaged, 0u) << path << " after allocation " << n << " of " << method;
  }

  void sweep(Driven& d, Prepared& s, std::string_view method, const Sample& sample);
  void sweepWorkers(Driven& d, Prepared& s, std::string_view method, const Sample& sample);

  // Starts the application with the provider's key stored, prepares its state and runs the
  // sample's sweep of method over the UI thread's allocations, or over the workers' ones.
  void sweepMethod(std::string_view method, const Sample& sample, bool onWorkers = false) {
    std::set_terminate(sayWhereItEnded);
    std::signal(SIGABRT, sayWhereItAborted);
    const std::string result = runDriven(
        home_,
        [&](Driven& d) {
          ASSERT_EQ(d.start(), ui::PlatformError::Success);
          Prepared s{d, workspace_, {}, {}, 0, {}};
          ASSERT_NO_FATAL_FAILURE(prepare(d, s));
          if (sample.setup) sample.setup(s);
          if (onWorkers) sweepWorkers(d, s, method, sample);
          else sweep(d, s, method, sample);
        },
        [](ui::null_platform::NullPlatformState& p) { storeCustomProviderKey(p, kProviderId, kKey); });
    EXPECT_EQ(result, "");
  }

  TestHome home_;
  testing_support::FakeProvider provider_;
  std::string workspace_;
};

// The word a method gives a request it cannot read: the bridge error InvalidBridgePayload, and
// for the adds outside a batch, which answer every refusal as a result, the reason
// "read_failed". A request the method reads whole with memory to spare is never given that word
// when memory runs out while the method reads it: a shortage is answered as one.
bool callsItMalformed(std::string_view method, const std::string& reply) {
  if (reply.find("InvalidBridgePayload") != std::string::npos) return true;
  return (method == "orvane.attachments.choose" || method == "orvane.attachments.addDropped") &&
         reply.find("\"read_failed\"") != std::string::npos;
}

// Calls the method once with memory to spare, then with allocation N refused for N = 1, 2, ...
// until a call completes without reaching N, checking each answer as the test's head says.
void BridgeAllocationTest::sweep(Driven& d, Prepared& s, std::string_view method, const Sample& sample) {
  // The call as it goes with memory to spare.
  s.iteration = 1;
  const std::string plain = callAndAwait(d, method, sample.payload(s));
  ASSERT_TRUE(isAnswer(plain)) << method << ": " << plain;
  settle(d);
  std::printf("%.*s answers %s\n", static_cast<int>(method.size()), method.data(), plain.substr(0, 300).c_str());
  if (sample.after) sample.after(s, plain);
  bool gave = sample.mustGive.empty();
  std::uint64_t n = 1;
  for (; n <= 100'000; ++n) {
    s.iteration = n + 1;
    const std::string payload = sample.payload(s);
    std::snprintf(gDoing, sizeof gDoing, "allocation %llu of %.*s was refused", static_cast<unsigned long long>(n),
                  static_cast<int>(method.size()), method.data());
    refuse(n);
    const std::string reply = callAndAwait(d, method, payload);
    const bool refused = disarm();
    ASSERT_TRUE(isAnswer(reply)) << method << " with allocation " << n << " refused answered: " << reply;
    if (sample.mayAnswer) {
      EXPECT_TRUE(sample.mayAnswer(reply)) << method << " with allocation " << n << " refused answered: " << reply;
    }
    if (refused && reply == sample.mustGive) gave = true;
    if (!callsItMalformed(method, plain)) {
      EXPECT_FALSE(callsItMalformed(method, reply))
          << method << " with allocation " << n << " refused called its request malformed: " << reply;
    }
    settle(d);
    expectWholeStores(method, n);
    if (sample.followUp) sample.followUp(s, reply);
    if (sample.after) sample.after(s, reply);
    // The application still works.
    std::snprintf(gDoing, sizeof gDoing, "the snapshot after allocation %llu of %.*s was refused",
                  static_cast<unsigned long long>(n), static_cast<int>(method.size()), method.data());
    const std::string snapshot = d.call("orvane.workbench.snapshot", "null");
    ASSERT_TRUE(snapshot.starts_with("{\"ok\":true,")) << "after allocation " << n << " of " << method
                                                        << " was refused: " << snapshot;
    if (!refused) break;
  }
  EXPECT_LE(n, 100'000u) << method << " still allocated after 100000 allocations";
  EXPECT_TRUE(gave) << method << " never answered " << sample.mustGive << " with an allocation refused";
  gDoing[0] = '\0';
  // Once more with memory to spare, on values of its own (a batch id is used once).
  s.iteration = n + 2;
  const std::string again = callAndAwait(d, method, sample.payload(s));
  EXPECT_TRUE(isAnswer(again)) << method << ": " << again;
  ::testing::Test::RecordProperty("allocations", static_cast<int>(n - 1));
  std::printf("%.*s: answered with each of its %llu allocations refused\n", static_cast<int>(method.size()),
              method.data(), static_cast<unsigned long long>(n - 1));
}

// The same sweep over the allocations of the file work the method hands to the job queues'
// workers: each refused allocation there must end in the method's answer too, not in the end of
// the process, and leave nothing behind.
void BridgeAllocationTest::sweepWorkers(Driven& d, Prepared& s, std::string_view method, const Sample& sample) {
  std::uint64_t n = 1;
  for (; n <= 100'000; ++n) {
    s.iteration = n + 1;
    const std::string payload = sample.payload(s);
    std::snprintf(gDoing, sizeof gDoing, "worker allocation %llu of %.*s was refused",
                  static_cast<unsigned long long>(n), static_cast<int>(method.size()), method.data());
    refuseOnWorkers(n);
    const std::string reply = callAndAwait(d, method, payload);
    const bool refused = disarmWorkers();
    ASSERT_TRUE(isAnswer(reply)) << method << " with worker allocation " << n << " refused answered: " << reply;
    if (sample.mayAnswer) {
      EXPECT_TRUE(sample.mayAnswer(reply)) << method << " with worker allocation " << n << " refused answered: " << reply;
    }
    settle(d);
    if (sample.followUp) sample.followUp(s, reply);
    if (sample.after) sample.after(s, reply);
    if (!refused) break;
  }
  EXPECT_LE(n, 100'000u) << method << " still allocated on the workers after 100000 allocations";
  gDoing[0] = '\0';
  std::printf("%.*s: answered with each of its %llu worker allocations refused\n", static_cast<int>(method.size()),
              method.data(), static_cast<unsigned long long>(n - 1));
}

TEST_P(BridgeAllocationTest, EveryRefusedAllocationIsAnswered) {
  const std::string_view method = kBridgeMethodNames[GetParam()];
  const auto& table = samples();
  const auto found = table.find(method);
  ASSERT_NE(found, table.end()) << "no sample request for " << method;
  const Sample& sample = found->second;
  sweepMethod(method, sample);
}

// A Run that takes a file of this name (a JSON string) staged through the add methods.
Sample runWithAttachment(std::string nameJson) {
  return Sample{
      [nameJson](Prepared& s) {
        // A fresh task, and a file staged for it through the add methods.
        if (s.value.empty()) s.value = newTask(s);
        const std::string begun = callAndAwait(s.d, "orvane.attachments.beginAdd", addBeginOf(s, batch(s), nameJson));
        const std::string appended = callAndAwait(s.d, "orvane.attachments.appendAdd", chunk(s));
        const std::string ready = callAndAwait(s.d, "orvane.attachments.finishAdd", batchRef(s));
        const std::size_t at = ready.find("\"token\":\"");
        EXPECT_NE(at, std::string::npos) << "iteration " << s.iteration << ": " << begun << " / " << appended << " / " << ready;
        const std::string token = at == std::string::npos ? std::string(48, '0') : ready.substr(at + 9, 48);
        return R"({"taskId":)" + textOf(s.value) +
               R"(,"expectedBindingEpoch":"1","input":{"kind":"multimodal","text":"look","attachmentTokens":[)" +
               textOf(token) + "]}}";
      },
      [](Prepared& s, const std::string& reply) {
        if (reply.find("\"accepted\":true") != std::string::npos) {
          TaskSlot* task = commands::findTask(*s.d.app().workbench, std::stoull(s.value));
          for (int i = 0; i < 20'000 && task != nullptr && (task->activeOperationKind != 0 || task->runSettling != 0);
               ++i) {
            (void)s.d.wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          deleteTask(s, s.value);
          s.value.clear();
        }
        // An attachment the Run did not take goes back, so that the staging table never fills.
        (void)callAndAwait(s.d, "orvane.attachments.cancelAdd", batchRef(s));
      },
      {},
      // Whatever the Run answered, no staged file is left claimed: a refused claim gives back
      // every file it began to claim, the one it was at included.
      [](Prepared& s, const std::string& reply) {
        for (const attachments::StagedAttachmentEntry& e : s.d.app().attachments.store.table.entries)
          EXPECT_FALSE(e.inUse && e.state == attachments::EntryState::taken)
              << "entry " << e.entryId << " is still claimed after the Run answered " << reply << " (allocation "
              << s.iteration - 1 << " refused)";
      }};
}

// A Run that takes attachments claims them, places them with the task and writes their notes:
// that too answers when memory runs out, and gives the attachments back.
TEST_F(BridgeAllocationTest, ARunWithAttachmentsAnswersEveryRefusedAllocation) {
  sweepMethod("orvane.tasks.run", runWithAttachment(R"("a.txt")"));
}

// The same with a name full of quotation marks, whose quoting for the note outgrows the first
// buffer it takes: a refused growth is answered too.
TEST_F(BridgeAllocationTest, ARunWithAnAttachmentNamedWithQuotesAnswersEveryRefusedAllocation) {
  std::string quotes;
  for (int i = 0; i < 24; ++i) quotes += "\\\"";
  sweepMethod("orvane.tasks.run", runWithAttachment("\"q" + quotes + ".txt\""));
}

// A chosen picture is staged as an image: decoded, and encoded again as the PNG the model is
// given. With each allocation refused in turn the choose still answers, and a PNG it gave up on
// the way goes back too (a block left would be a leak the sanitizer reports at the end).
TEST_F(BridgeAllocationTest, AChosenPictureAnswersEveryRefusedAllocation) {
  const Sample sample{
      [](Prepared& s) {
        s.d.platform.dialogAnswers.clear();
        ui::null_platform::queueDialogAnswer(
            s.d.platform, {ui::null_platform::DialogAnswer::Kind::paths, {s.workspace + "/shot.png"}, {}});
        return std::string("{}");
      },
      releaseStaged,
      [](Prepared& s) {
        // One opaque pixel.
        const auto png = platform::codec::decodeBase64(
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
        ASSERT_TRUE(png.has_value());
        std::ofstream(s.workspace + "/shot.png", std::ios::binary) << *png;
      },
      {},
      answersAResult};
  sweepMethod("orvane.attachments.choose", sample);
}

// A beginAdd whose files the user picks in the dialog fills its add record and reserves its
// key before the dialog's answer is read: a refused allocation from there on must leave nothing
// of that add behind, so that the page's next add begins.
TEST_F(BridgeAllocationTest, ABeginAddThroughThePickerAnswersEveryRefusedAllocation) {
  const Sample sample{
      [](Prepared& s) {
        (void)chooseNotes(s);
        return R"({"generation":)" + textOf(generation(s)) + R"(,"batchId":)" + textOf(batch(s)) +
               R"(,"source":{"kind":"picker"}})";
      },
      [](Prepared& s, const std::string&) { (void)callAndAwait(s.d, "orvane.attachments.cancelAdd", batchRef(s)); },
      {},
      nextAddBegins,
      answersAShortageAsARefusal};
  sweepMethod("orvane.attachments.beginAdd", sample);
}

std::string methodName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name(kBridgeMethodNames[info.param].substr(std::string_view("orvane.").size()));
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

// The methods whose work runs on the job queues' workers: the attachment file operations and
// the preview and diff reads.
constexpr std::string_view kFileWorkMethods[] = {
    "orvane.attachments.choose",        "orvane.attachments.addDropped",    "orvane.attachments.beginAdd",      "orvane.attachments.appendAdd",
    "orvane.attachments.finishAdd",     "orvane.attachments.beginReceive",  "orvane.attachments.appendReceive",
    "orvane.attachments.finishReceive", "orvane.files.preview",             "orvane.files.diff"};

class WorkerAllocationTest : public BridgeAllocationTest {};

TEST_P(WorkerAllocationTest, EveryRefusedWorkerAllocationIsAnswered) {
  const std::string_view method = kFileWorkMethods[GetParam()];
  const Sample& sample = samples().find(method)->second;
  sweepMethod(method, sample, true);
}

std::string fileWorkMethodName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name(kFileWorkMethods[info.param].substr(std::string_view("orvane.").size()));
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

// A start-up file whose bytes find no memory fails its load, as an unreadable one does; the
// start goes on (the process must not end), and a read with memory to spare has the bytes.
TEST(StartupFileAllocation, AFileWhoseBytesFindNoMemoryIsUnavailable) {
  testing_support::TempDir tmp;
  const std::string bytes(4096, 'x');
  tmp.write("scheduled-tasks.json", bytes);
  const int folder = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  int refusals = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    refuse(n);
    resume();
    StartupFile file;
    EXPECT_NO_THROW(file = readStartupFile(folder, "scheduled-tasks.json", 1 << 20));
    const bool refused = disarm();
    if (!refused) {
      EXPECT_TRUE(file.present);
      EXPECT_FALSE(file.unavailable);
      EXPECT_EQ(file.bytes, bytes);
      break;
    }
    ++refusals;
    EXPECT_FALSE(file.present);
    EXPECT_TRUE(file.unavailable);
    EXPECT_TRUE(file.bytes.empty());
  }
  EXPECT_GE(refusals, 1);
  ::close(folder);
}

// A replay's journal whose bytes find no memory fails with OutOfMemory instead of ending the
// process; a read with memory to spare has the bytes.
TEST(ReplayJournalAllocation, AJournalWhoseBytesFindNoMemoryFailsWithOutOfMemory) {
  testing_support::TempDir tmp;
  const std::string bytes(3 * 4096 + 7, 'j');
  tmp.write("session.journal", bytes);
  const std::string path = tmp.file("session.journal");
  int refusals = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    refuse(n);
    resume();
    std::expected<std::string, Error> journal = std::unexpected(Error::ReadFailed);
    EXPECT_NO_THROW(journal = readReplayJournal(path));
    const bool refused = disarm();
    if (!refused) {
      ASSERT_TRUE(journal.has_value()) << errorName(journal.error());
      EXPECT_EQ(*journal, bytes);
      break;
    }
    ++refusals;
    ASSERT_FALSE(journal.has_value());
    EXPECT_EQ(journal.error(), Error::OutOfMemory);
  }
  EXPECT_GE(refusals, 1);
}

// Every allocation of the start, from the shell record to the composed bridge table, refused in
// turn: the start either ends with OutOfMemory, which the program prints and ends on with status
// 1, or with ActivationFailed when it was the activation server's start that found no memory, or
// goes on past a store whose bytes found no memory; it never ends the process. Without a display
// the activation failure is reported by its line alone, with no box waiting to be dismissed.
TEST(StartupAllocation, EachRefusedAllocationOfTheStartEndsItWithOutOfMemory) {
  std::map<std::string, std::optional<std::string>> display;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    display[name] = value == nullptr ? std::nullopt : std::optional<std::string>(value);
    ::unsetenv(name);
  }
  std::map<std::string, int> endings;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    TestHome home;
    ui::null_platform::NullPlatformState* platform = ui::null_platform::createNullPlatform();
    StartupContext context;
    context.environment = home.env;
    context.executablePath = home.executable();
    context.nullPlatform = platform;
    bool composed = false, refusedBeforeComposed = false, whole = false;
    context.onComposed = [&](AppShellState& shell) {
      refusedBeforeComposed = disarm();
      composed = true;
      // A start that goes on has the page connection's buffer: a refused one ends the start.
      whole = shell.connection != nullptr && shell.connection->buffer != nullptr;
    };
    context.driveRun = [](ui::RuntimeState&, const ui::HostDescriptor&) { return ui::PlatformError::Success; };
    std::set_terminate(sayWhereItEnded);
    std::snprintf(gDoing, sizeof gDoing, "starting with allocation %llu refused", static_cast<unsigned long long>(n));
    refuse(n);
    resume();
    std::string result;
    EXPECT_NO_THROW(result = std::string(appMain(context)));
    const bool refused = composed ? refusedBeforeComposed : disarm();
    ui::null_platform::teardownNullPlatform(platform);
    if (!refused) {
      ASSERT_TRUE(composed);
      EXPECT_TRUE(whole);
      EXPECT_EQ(result, "");
      break;
    }
    if (composed) {
      EXPECT_TRUE(whole);
      EXPECT_EQ(result, "");
    } else {
      ++endings[result];
      EXPECT_TRUE(result == "OutOfMemory" || result == "ActivationFailed") << result;
    }
  }
  for (const auto& [name, value] : display)
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  EXPECT_GE(endings["OutOfMemory"], 20);
}

INSTANTIATE_TEST_SUITE_P(FileWork, WorkerAllocationTest, ::testing::Range<std::size_t>(0, std::size(kFileWorkMethods)),
                         fileWorkMethodName);

INSTANTIATE_TEST_SUITE_P(EveryMethod, BridgeAllocationTest,
                         ::testing::Range<std::size_t>(0, kBridgeMethodCount), methodName);

}  // namespace
}  // namespace app::shell::testing
