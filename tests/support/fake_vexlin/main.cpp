// fake-vexlin: a stand-in for the knowledge-graph side tool's command line, for tests only.
//
//   fake-vexlin VERB STORE [OPTIONS...] -- POSITIONALS...
//   fake-vexlin VERB STORE POSITIONALS... [OPTIONS...]
//
// The first form is the one the engine starts it with: nothing after "--" is read as an option,
// whatever it looks like. In the second (the daemon's argument lists), options are looked for
// anywhere after the store. Below, the forms are written positionals first.
//
// The store is one JSON file at STORE: {"format":"3","schema":"3","next":N,"nodes":[...],
// "edges":[...]}. A node is {"id","kind","name","props"}; an edge {"id","from","rel","to"}.
// Writes go through a sibling temp file renamed over STORE. A store with "corrupt": true
// answers "store-info" and fails every other verb with InvalidRecord.
//
// Answers: "store-info" (key=value lines), "init", "list-recent", "migrate-store-v2", "find",
// "ensure-node", "ensure-anchor", "add-node", "add-edge" ("edge " + id), "govern-node",
// "schema-scope", "delete-node" ID (with its edges), "set-property" ID KEY VALUE and "get" (its
// text escaped: backslash, LF, CR, tab), and the task verbs:
// "get ID --format json --meta --include-text", "neighbors ID [REL] --limit N --format json",
// "task-packet ID --limit N" (JSON with "--format json", with the task's "verified_by" edges,
// else the plain "task_packet" line),
// "task-claim"/"task-release" ID "--by" WHO (a claim held by another: ClaimHeld), "task-close"
// ID completed|failed "--by" WHO "--evidence-text" T, "task-frontier" ID "--limit" N (one line
// per task below ID by "contain" edges, completed leaves left out) and "set-edge-property" EDGE KEY VALUE;
// "task-snapshot" answers the test's snapshot document (FAKE_VEXLIN_SNAPSHOT, below);
// "import-md-doc" FILE [--source-label L] upserts FILE's text as the "document" node of the
// source key found in FILE's name ("<store>.mdimport.<hex>.tmp"; else FILE itself), a blank text
// removing it, and answers "document=" + id;
// "search QUERY --project SCOPE --limit N ... --format json --include-text" answers
// {"hits":[{"node":{...},"score":...}]} from the nodes under SCOPE (see runSearch). A task node's
// props hold "status" (open when absent), "claimed_by", "readiness" (ready when absent) and
// "evidence". A failure is exit 1 with "vexlin: error: " + kind on stderr.
//
// Knobs, from the environment:
// - FAKE_VEXLIN_ARGV_LOG: a file that gets one JSON array of the arguments (without the
//   program) per call, appended in one write.
// - FAKE_VEXLIN_SNAPSHOT: the file whose bytes "task-snapshot" writes to standard output.
// - FAKE_VEXLIN_SCRIPT: a JSON file {"VERB":{"exit":N,"stdout":"...","stderr":"...",
//   "delay_ms":N}}; a verb named there answers with exactly that after the delay and touches
//   no store. "delay_ms" alone delays the real answer.
//
//   fake-vexlin serve --api-key K --build-id B --schema-digest D --port-file F [--store S]
//                     [--faults FILE]
//
// The daemon: HTTP on 127.0.0.1 (a port the kernel picks, written to F once it listens). POST
// "/api/run" needs "x-api-key" K (401 otherwise) and a protocol-2 envelope (400 otherwise); it
// runs the command on the store S (default F + ".store") and answers with the daemon's identity
// (implementation "quarniks-kgd", build B, digest D), the output, the exit code, the commit
// state ("committed" when the store file changed) and the store generation (one more per
// commit). GET "/api/ready" answers {"ok":true,"ready":true,"degraded":false}. The daemon runs
// until its standard input closes.
//
// Each envelope's command and arguments go to FAKE_VEXLIN_ARGV_LOG as a JSON array.
// Faults, from the JSON file named by --faults, read on every request: {"VERB" or "*": {
// "wrong_request_id":true, "lower_generation":true, "ambiguous":true, "status":N,
// "delay_ms":N, "stderr":"... DaemonQueueFull ..."}}; "delay_ms" alone delays the real answer,
// "stderr" replaces the command's error output (and the command is not run). The entry
// "/api/ready" takes "status" and "body" (the readiness answer in place of the usual one).
// POST "/api/import-markdown" takes {"protocolVersion":2,"requestId","markdown","sourceKey",
// "sourceLabel","timeoutMs"} (400 otherwise), logs ["/api/import-markdown", the raw body] to
// FAKE_VEXLIN_ARGV_LOG and runs "import-md-doc" on a temp file of the markdown named by the key,
// answering as "/api/run" does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/support/http_server.h"

namespace json = platform::json;

namespace {

constexpr std::string_view kCurrentFormat = "3";

int fail(std::string_view kind) {
  std::cerr << "vexlin: error: " << kind << "\n";
  return 1;
}

std::string readFile(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream text;
  if (found) text << in.rdbuf();
  return text.str();
}

void logArgv(int argc, char** argv) {
  const char* path = std::getenv("FAKE_VEXLIN_ARGV_LOG");
  if (path == nullptr || *path == '\0') return;
  json::Value line = json::Value::array();
  for (int i = 1; i < argc; ++i) line.push(json::Value(std::string_view(argv[i])));
  std::string text = json::write(line) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// The scripted answer for the verb, if any: returns true when it answered.
bool scripted(std::string_view verb, int& exitCode) {
  const char* path = std::getenv("FAKE_VEXLIN_SCRIPT");
  if (path == nullptr || *path == '\0') return false;
  bool found = false;
  std::string text = readFile(path, found);
  if (!found) return false;
  auto script = json::parse(text);
  if (!script) return false;
  const json::Value* entry = script->find(verb);
  if (entry == nullptr || !entry->isObject()) return false;
  if (const json::Value* delay = entry->find("delay_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->asInt64().value_or(0)));
  }
  const json::Value* code = entry->find("exit");
  if (code == nullptr) return false;  // a delay alone
  if (const json::Value* out = entry->find("stdout")) std::cout << out->asString().value_or("");
  if (const json::Value* err = entry->find("stderr")) std::cerr << err->asString().value_or("");
  exitCode = static_cast<int>(code->asInt64().value_or(1));
  return true;
}

struct Store {
  std::string path;
  json::Value data;

  bool load() {
    bool found = false;
    std::string text = readFile(path, found);
    if (!found) return false;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->isObject()) return false;
    data = std::move(*parsed);
    return true;
  }

  bool save() const {
    std::string temp = path + ".fake-tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) return false;
      out << json::write(data);
      if (!out) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
  }

  json::Value::Array& nodes() { return *data.find("nodes")->asArray(); }
  json::Value::Array& edges() { return *data.find("edges")->asArray(); }

  std::uint64_t nextId() {
    json::Value* next = data.find("next");
    std::uint64_t id = next->asUint64().value_or(1);
    *next = json::Value(id + 1);
    return id;
  }

  json::Value* node(std::uint64_t id) {
    for (json::Value& n : nodes())
      if (n.find("id")->asUint64() == id) return &n;
    return nullptr;
  }

  json::Value* nodeNamed(std::string_view kind, std::string_view name) {
    for (json::Value& n : nodes())
      if (n.find("kind")->asString() == kind && n.find("name")->asString() == name) return &n;
    return nullptr;
  }

  std::uint64_t addNode(std::string_view kind, std::string_view name) {
    std::uint64_t id = nextId();
    json::Value n = json::Value::object();
    n.set("id", json::Value(id));
    n.set("kind", json::Value(kind));
    n.set("name", json::Value(name));
    n.set("props", json::Value::object());
    nodes().push_back(std::move(n));
    return id;
  }
};

json::Value freshStore(std::string_view format) {
  json::Value data = json::Value::object();
  data.set("format", json::Value(format));
  data.set("schema", json::Value("3"));
  data.set("next", json::Value(std::uint64_t{1}));
  data.set("nodes", json::Value::array());
  data.set("edges", json::Value::array());
  return data;
}

bool parseId(std::string_view text, std::uint64_t& id) {
  if (text.empty() || text.size() > 19) return false;
  id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Where the options begin among the arguments the verbs read: 0 for a command line without
// "--" (options are then looked for anywhere), else the number of positionals.
std::size_t gFirstOption = 0;

// The arguments after the store in the order the verbs read them, positionals first. A command
// line "VERB STORE [options] -- positionals" (the engine's child form) has its positionals moved
// before its options, and nothing after "--" is ever taken for an option; the daemon's argument
// lists carry no "--" and are read as they come.
std::vector<std::string> positionalsFirst(std::vector<std::string> args) {
  const auto end = std::find(args.begin(), args.end(), "--");
  if (end == args.end()) {
    gFirstOption = 0;
    return args;
  }
  std::vector<std::string> out(end + 1, args.end());
  gFirstOption = out.size();
  out.insert(out.end(), args.begin(), end);
  return out;
}

// "--name value" pairs after the positional arguments.
std::string option(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = gFirstOption; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

// A flag option after the positional arguments.
bool flag(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin() + static_cast<std::ptrdiff_t>(std::min(gFirstOption, args.size())), args.end(),
                   name) != args.end();
}

void printNodeLine(json::Value& n) {
  std::cout << *n.find("id")->asUint64() << "\t" << *n.find("kind")->asString() << "\t"
            << *n.find("name")->asString() << "\n";
}

// The text of a node line in the side tool's escaped form: backslash, LF, CR and tab escaped.
std::string escapeField(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string propText(json::Value& n, std::string_view key, std::string_view fallback) {
  const json::Value* v = n.find("props")->find(key);
  return v != nullptr && v->isString() ? std::string(*v->asString()) : std::string(fallback);
}

std::string taskStatus(json::Value& n) { return propText(n, "status", "open"); }

// The node in the retrieval replies' node form.
json::Value retrievalNode(json::Value& n) {
  json::Value status = json::Value::object();
  status.set("current_generation", json::Value(true));
  status.set("deprecated_by", json::Value(nullptr));
  json::Value out = json::Value::object();
  out.set("id", json::Value(*n.find("id")->asUint64()));
  out.set("kind", json::Value(*n.find("kind")->asString()));
  out.set("text", json::Value(*n.find("name")->asString()));
  out.set("status", std::move(status));
  return out;
}

json::Value retrievalReply(std::string_view mode) {
  json::Value reply = json::Value::object();
  reply.set("schema_version", json::Value("vexlin-agent-retrieval-v1"));
  reply.set("mode", json::Value(mode));
  return reply;
}

// The task nodes under a node by "contain" edges, in edge order.
std::vector<std::uint64_t> containedTasks(Store& store, std::uint64_t from) {
  std::vector<std::uint64_t> out;
  for (json::Value& e : store.edges()) {
    if (e.find("from")->asUint64() != from || e.find("rel")->asString() != "contain") continue;
    const std::uint64_t to = *e.find("to")->asUint64();
    json::Value* n = store.node(to);
    if (n != nullptr && n->find("kind")->asString() == "task") out.push_back(to);
  }
  return out;
}

// One frontier line per task below the node: a task with tasks of its own is a branch_task
// whose tasks follow one level deeper.
void printFrontier(Store& store, std::uint64_t from, std::uint64_t depth, int& budget) {
  for (std::uint64_t id : containedTasks(store, from)) {
    if (budget-- <= 0) return;
    json::Value& n = *store.node(id);
    const bool branch = !containedTasks(store, id).empty();
    const std::string status = taskStatus(n);
    if (status == "completed" && !branch) continue;
    const std::string relation = branch ? "branch_task" : status == "failed" ? "failed_task" : "child_task";
    std::cout << relation << "\t-\t-\t" << id << "\tstatus=" << status
              << "\treadiness=" << propText(n, "readiness", "ready") << "\tdepth=" << depth
              << "\tclaimed_by=" << propText(n, "claimed_by", "-") << "\tpath=-\t"
              << escapeField(*n.find("name")->asString()) << "\n";
    if (branch) printFrontier(store, id, depth + 1, budget);
  }
}

void dropMember(json::Value& object, std::string_view key) {
  json::Value::Object& members = *object.asObject();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const json::Member& m) { return m.key == key; }),
                members.end());
}

json::Value* taskNode(Store& store, const std::vector<std::string>& args) {
  std::uint64_t id = 0;
  if (args.empty() || !parseId(args[0], id)) return nullptr;
  json::Value* n = store.node(id);
  return n != nullptr && n->find("kind")->asString() == "task" ? n : nullptr;
}

// The task verbs: get in JSON, neighbors, task-packet, task-claim, task-release, task-close,
// task-frontier and set-edge-property. Returns -1 for another verb.
int runTaskVerb(const std::string& verb, Store& store, const std::vector<std::string>& args) {
  if (verb == "get" && option(args, "--format") == "json") {
    std::uint64_t id = 0;
    if (args.empty() || !parseId(args[0], id)) return fail("InvalidId");
    json::Value reply = retrievalReply("node");
    json::Value* n = store.node(id);
    reply.set("found", json::Value(n != nullptr));
    if (n != nullptr) reply.set("node", retrievalNode(*n));
    std::cout << json::write(reply) << "\n";
    return 0;
  }
  if (verb == "neighbors") {
    std::uint64_t id = 0;
    if (args.empty() || !parseId(args[0], id)) return fail("InvalidId");
    json::Value* root = store.node(id);
    if (root == nullptr) return fail("NotFound");
    const bool relGiven = gFirstOption != 0 ? gFirstOption > 1 : args.size() > 1 && !args[1].starts_with("--");
    const std::string rel = relGiven ? args[1] : "";
    json::Value reply = retrievalReply("neighbors");
    json::Value query = json::Value::object();
    query.set("root_id", json::Value(id));
    reply.set("query", std::move(query));
    json::Value edges = json::Value::array();
    json::Value nodes = json::Value::array();
    for (json::Value& e : store.edges()) {
      if (e.find("from")->asUint64() != id) continue;
      if (!rel.empty() && e.find("rel")->asString() != rel) continue;
      const std::uint64_t to = *e.find("to")->asUint64();
      json::Value edge = json::Value::object();
      edge.set("id", json::Value(*e.find("id")->asUint64()));
      edge.set("rel", json::Value(*e.find("rel")->asString()));
      edge.set("src", json::Value(id));
      edge.set("dst", json::Value(to));
      edge.set("direction", json::Value("outgoing"));
      const json::Value* props = e.find("props");
      edge.set("props", props != nullptr ? *props : json::Value::object());
      edges.push(std::move(edge));
      if (json::Value* n = store.node(to)) nodes.push(retrievalNode(*n));
    }
    json::Value summary = json::Value::object();
    summary.set("truncated", json::Value(false));
    // The count includes the root, as the side tool's own reply does.
    summary.set("node_count", json::Value(static_cast<std::uint64_t>(nodes.size() + 1)));
    reply.set("summary", std::move(summary));
    reply.set("root", retrievalNode(*root));
    reply.set("edges", std::move(edges));
    reply.set("nodes", std::move(nodes));
    reply.set("backrefs", json::Value::array());
    std::cout << json::write(reply) << "\n";
    return 0;
  }
  if (verb == "task-packet") {
    json::Value* n = taskNode(store, args);
    if (n == nullptr) return fail("NotFound");
    const std::uint64_t id = *n->find("id")->asUint64();
    if (option(args, "--format") != "json") {
      std::cout << "task_packet\t" << id << "\tstatus=" << taskStatus(*n) << "\n"
                << escapeField(*n->find("name")->asString()) << "\n";
      return 0;
    }
    json::Value reply = retrievalReply("task-packet");
    json::Value query = json::Value::object();
    query.set("task_id", json::Value(id));
    query.set("status", json::Value(taskStatus(*n)));
    reply.set("query", std::move(query));
    json::Value summary = json::Value::object();
    summary.set("truncated", json::Value(false));
    reply.set("summary", std::move(summary));
    reply.set("root", retrievalNode(*n));
    // The task's "verified_by" edges, with the nodes they reach.
    json::Value edges = json::Value::array();
    json::Value nodes = json::Value::array();
    for (json::Value& e : store.edges()) {
      if (e.find("from")->asUint64() != id || e.find("rel")->asString() != "verified_by") continue;
      const std::uint64_t to = *e.find("to")->asUint64();
      json::Value edge = json::Value::object();
      edge.set("rel", json::Value("verified_by"));
      edge.set("src", json::Value(id));
      edge.set("dst", json::Value(to));
      edges.push(std::move(edge));
      if (json::Value* v = store.node(to)) nodes.push(retrievalNode(*v));
    }
    reply.set("edges", std::move(edges));
    reply.set("nodes", std::move(nodes));
    std::cout << json::write(reply) << "\n";
    return 0;
  }
  if (verb == "task-claim" || verb == "task-release" || verb == "task-close") {
    json::Value* n = taskNode(store, args);
    if (n == nullptr) return fail("NotFound");
    const std::string who = option(args, "--by");
    if (who.empty()) return fail("InvalidArguments");
    json::Value& props = *n->find("props");
    const std::string status = taskStatus(*n);
    const std::string holder = propText(*n, "claimed_by", "");
    if (verb == "task-claim") {
      if (status == "completed" || status == "failed") return fail("InvalidTaskTransition");
      if (status == "claimed" && holder != who) return fail("ClaimHeld");
      props.set("status", json::Value("claimed"));
      props.set("claimed_by", json::Value(who));
    } else if (verb == "task-release") {
      if (status != "claimed" || holder != who) return fail("InvalidTaskTransition");
      props.set("status", json::Value("open"));
      dropMember(props, "claimed_by");
    } else {
      if (args.size() < 2 || (args[1] != "completed" && args[1] != "failed"))
        return fail("InvalidArguments");
      if (status == "completed" || status == "failed") return fail("InvalidTaskTransition");
      props.set("status", json::Value(std::string_view(args[1])));
      props.set("evidence", json::Value(option(args, "--evidence-text")));
      props.set("closed_by", json::Value(who));
      dropMember(props, "claimed_by");
    }
    return store.save() ? 0 : fail("IoError");
  }
  if (verb == "task-frontier") {
    std::uint64_t id = 0;
    if (args.empty() || !parseId(args[0], id)) return fail("InvalidId");
    if (store.node(id) == nullptr) return fail("NotFound");
    const std::string limit = option(args, "--limit");
    int budget = limit.empty() ? 50 : std::atoi(limit.c_str());
    printFrontier(store, id, 1, budget);
    return 0;
  }
  if (verb == "set-edge-property") {
    std::uint64_t id = 0;
    if (args.size() < 3 || !parseId(args[0], id)) return fail("InvalidId");
    for (json::Value& e : store.edges()) {
      if (e.find("id")->asUint64() != id) continue;
      if (e.find("props") == nullptr) e.set("props", json::Value::object());
      e.find("props")->set(args[1], json::Value(std::string_view(args[2])));
      return store.save() ? 0 : fail("IoError");
    }
    return fail("NotFound");
  }
  return -1;
}

// Whether the node lies under the scope node: its "parent" chain reaches the scope, or an
// anchor of the scope (named "SCOPE:word").
bool inScope(Store& store, json::Value& n, std::uint64_t scope) {
  const std::string prefix = std::to_string(scope) + ":";
  json::Value* at = &n;
  for (int depth = 0; at != nullptr && depth < 64; ++depth) {
    if (at->find("kind")->asString() == "anchor" &&
        at->find("name")->asString().value_or("").starts_with(prefix))
      return true;
    const json::Value* parent = at->find("props")->find("parent");
    if (parent == nullptr || !parent->asUint64()) return false;
    if (*parent->asUint64() == scope) return true;
    at = store.node(*parent->asUint64());
  }
  return false;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "search QUERY --project SCOPE --limit N ... --format json --include-text [--schema-type T]
// [--kind K]": the nodes under SCOPE whose text holds a word of the query, scored by the
// number of times the query's words occur (ASCII letters folded), highest first, at most N.
int runSearch(Store& store, const std::vector<std::string>& args) {
  std::uint64_t scope = 0, limit = 0;
  if (args.empty() || !parseId(option(args, "--project"), scope) ||
      !parseId(option(args, "--limit"), limit))
    return fail("InvalidArguments");
  std::vector<std::string> words;
  std::istringstream split(lowerAscii(args[0]));
  for (std::string word; split >> word;) words.push_back(word);
  const std::string schemaType = option(args, "--schema-type");
  const std::string kind = option(args, "--kind");
  std::vector<std::pair<std::uint64_t, json::Value*>> found;
  for (json::Value& n : store.nodes()) {
    if (!inScope(store, n, scope)) continue;
    if (!kind.empty() && n.find("kind")->asString() != kind) continue;
    if (!schemaType.empty() && propText(n, "schema_type", "") != schemaType) continue;
    const std::string text = lowerAscii(*n.find("name")->asString());
    std::uint64_t count = 0;
    for (const std::string& word : words)
      for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    if (count > 0) found.emplace_back(count, &n);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (found.size() > limit) found.resize(limit);
  json::Value hits = json::Value::array();
  for (auto& [count, n] : found) {
    json::Value node = retrievalNode(*n);
    json::Value schema = json::Value::object();
    if (std::string type = propText(*n, "schema_type", ""); !type.empty())
      schema.set("schema_type", json::Value(type));
    if (std::string label = propText(*n, "source_label", ""); !label.empty())
      schema.set("source_label", json::Value(label));
    node.set("schema", std::move(schema));
    json::Value hit = json::Value::object();
    hit.set("node", std::move(node));
    hit.set("score", json::Value(static_cast<double>(count)));
    hits.push(std::move(hit));
  }
  json::Value reply = retrievalReply("search");
  reply.set("hits", std::move(hits));
  std::cout << json::write(reply) << "\n";
  return 0;
}

int run(const std::string& verb, Store& store, const std::vector<std::string>& args) {
  if (verb == "init") {
    if (store.load()) return 0;
    store.data = freshStore(kCurrentFormat);
    return store.save() ? 0 : fail("IoError");
  }
  if (verb == "migrate-store-v2") {
    // migrate-store-v2 FROM TO --task-status-v1 --verify (FROM is in the store position).
    if (args.empty()) return fail("InvalidArguments");
    if (!store.load()) return fail("StoreNotFound");
    store.data.set("format", json::Value(kCurrentFormat));
    store.data.set("schema", json::Value(kCurrentFormat));
    store.path = args[0];
    return store.save() ? 0 : fail("IoError");
  }
  if (!store.load()) return fail("StoreNotFound");
  // A store marked corrupt answers its format but no query.
  if (const json::Value* corrupt = store.data.find("corrupt");
      corrupt != nullptr && corrupt->asBool() == true && verb != "store-info")
    return fail("InvalidRecord");
  if (verb == "store-info") {
    std::cout << "storage_format_version=" << *store.data.find("format")->asString() << "\n"
              << "schema_version=" << *store.data.find("schema")->asString() << "\n"
              << "node_count=" << store.nodes().size() << "\n";
    return 0;
  }
  if (verb == "list-recent") {
    std::string kind = option(args, "--kind");
    for (json::Value& n : store.nodes())
      if (kind.empty() || n.find("kind")->asString() == kind) printNodeLine(n);
    return 0;
  }
  if (verb == "find") {
    if (args.size() < 2) return fail("InvalidArguments");
    if (json::Value* n = store.nodeNamed(args[0], args[1])) printNodeLine(*n);
    return 0;
  }
  if (int answered = runTaskVerb(verb, store, args); answered >= 0) return answered;
  if (verb == "get") {
    std::uint64_t id = 0;
    if (args.empty() || !parseId(args[0], id)) return fail("InvalidId");
    json::Value* n = store.node(id);
    if (n == nullptr) return fail("NotFound");
    std::cout << id << "\t" << *n->find("kind")->asString() << "\t"
              << escapeField(*n->find("name")->asString()) << "\n";
    return 0;
  }
  if (verb == "ensure-node" || verb == "add-node") {
    if (args.size() < 2) return fail("InvalidArguments");
    json::Value* existing = verb == "ensure-node" ? store.nodeNamed(args[0], args[1]) : nullptr;
    std::uint64_t id = existing != nullptr ? *existing->find("id")->asUint64()
                                           : store.addNode(args[0], args[1]);
    if (std::string type = option(args, "--schema-type"); !type.empty())
      store.node(id)->find("props")->set("schema_type", json::Value(type));
    if (!store.save()) return fail("IoError");
    std::cout << "node " << id << "\n";
    return 0;
  }
  if (verb == "ensure-anchor") {
    std::uint64_t scope = 0;
    if (args.size() < 2 || !parseId(args[0], scope)) return fail("InvalidId");
    if (store.node(scope) == nullptr) return fail("NotFound");
    std::string name = args[0] + ":" + args[1];
    json::Value* existing = store.nodeNamed("anchor", name);
    std::uint64_t id =
        existing != nullptr ? *existing->find("id")->asUint64() : store.addNode("anchor", name);
    if (!store.save()) return fail("IoError");
    std::cout << "node " << id << "\n";
    return 0;
  }
  if (verb == "add-edge") {
    std::uint64_t from = 0, to = 0;
    if (args.size() < 3 || !parseId(args[0], from) || !parseId(args[2], to))
      return fail("InvalidId");
    if (store.node(from) == nullptr || store.node(to) == nullptr) return fail("NotFound");
    std::uint64_t id = store.nextId();
    json::Value e = json::Value::object();
    e.set("id", json::Value(id));
    e.set("from", json::Value(from));
    e.set("rel", json::Value(std::string_view(args[1])));
    e.set("to", json::Value(to));
    store.edges().push_back(std::move(e));
    if (!store.save()) return fail("IoError");
    std::cout << "edge " << id << "\n";
    return 0;
  }
  if (verb == "govern-node") {
    std::uint64_t id = 0, parent = 0;
    if (args.empty() || !parseId(args[0], id) || !parseId(option(args, "--parent"), parent))
      return fail("InvalidId");
    json::Value* n = store.node(id);
    if (n == nullptr || store.node(parent) == nullptr) return fail("NotFound");
    n->find("props")->set("parent", json::Value(parent));
    n->find("props")->set("schema_type", json::Value(option(args, "--schema-type")));
    return store.save() ? 0 : fail("IoError");
  }
  if (verb == "schema-scope") {
    std::uint64_t project = 0;
    if (args.empty() || !parseId(option(args, "--project"), project)) return fail("InvalidId");
    json::Value* n = store.node(project);
    if (n == nullptr) return fail("NotFound");
    json::Value* props = n->find("props");
    std::string key = "schema_scope:" + args[0];
    bool ifAbsent = flag(args, "--if-absent");
    if (ifAbsent && props->find(key) != nullptr) return 0;
    props->set(key, json::Value(option(args, "--enforce")));
    return store.save() ? 0 : fail("IoError");
  }
  if (verb == "delete-node") {
    // delete-node ID: the node and every edge that touches it.
    std::uint64_t id = 0;
    if (args.empty() || !parseId(args[0], id)) return fail("InvalidId");
    if (store.node(id) == nullptr) return fail("NotFound");
    auto& nodes = store.nodes();
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                               [&](json::Value& n) { return n.find("id")->asUint64() == id; }),
                nodes.end());
    auto& edges = store.edges();
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [&](json::Value& e) {
                                 return e.find("from")->asUint64() == id || e.find("to")->asUint64() == id;
                               }),
                edges.end());
    return store.save() ? 0 : fail("IoError");
  }
  if (verb == "set-property") {
    // set-property ID KEY VALUE: one text property of the node.
    std::uint64_t id = 0;
    if (args.size() < 3 || !parseId(args[0], id)) return fail("InvalidId");
    json::Value* n = store.node(id);
    if (n == nullptr) return fail("NotFound");
    n->find("props")->set(args[1], json::Value(std::string_view(args[2])));
    return store.save() ? 0 : fail("IoError");
  }
  if (verb == "search") return runSearch(store, args);
  if (verb == "import-md-doc") {
    if (args.empty()) return fail("InvalidArguments");
    bool found = false;
    const std::string markdown = readFile(args[0], found);
    if (!found) return fail("NotFound");
    std::string key = args[0];
    const std::size_t at = key.rfind(".mdimport.");
    if (at != std::string::npos && key.ends_with(".tmp")) key = key.substr(at + 10, key.size() - at - 14);
    auto& nodes = store.nodes();
    auto doc = std::find_if(nodes.begin(), nodes.end(), [&](json::Value& n) {
      return n.find("kind")->asString() == "document" && propText(n, "source_key", "") == key;
    });
    std::uint64_t id = doc != nodes.end() ? *doc->find("id")->asUint64() : 0;
    if (markdown.find_first_not_of(" \t\r\n") == std::string::npos) {
      if (doc != nodes.end()) nodes.erase(doc);
    } else {
      if (id == 0) id = store.addNode("document", markdown);
      json::Value& n = *store.node(id);
      n.set("name", json::Value(std::string_view(markdown)));
      n.find("props")->set("source_key", json::Value(std::string_view(key)));
      n.find("props")->set("source_label", json::Value(option(args, "--source-label")));
    }
    if (!store.save()) return fail("IoError");
    std::cout << "document=" << id << "\n";
    return 0;
  }
  return fail("UnknownCommand");
}

// ---- serve mode ----

struct DaemonOptions {
  std::string apiKey, buildId, schemaDigest, portFile, storePath, faultsFile;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options) : options_(std::move(options)) {}

  testing_support::ScriptedResponse answer(const testing_support::RecordedRequest& request) {
    testing_support::ScriptedResponse response;
    response.headers.push_back({"content-type", "application/json"});
    const auto key = request.header("x-api-key");
    if (!key || *key != options_.apiKey) return status(401);
    if (request.method == "GET" && request.target == "/api/ready") {
      const json::Value fault = faultFor("/api/ready");
      if (const json::Value* code = fault.find("status"))
        return status(code->asInt64().value_or(500));
      const json::Value* body = fault.find("body");
      response.body = body != nullptr ? std::string(body->asString().value_or(""))
                                      : R"({"ok":true,"ready":true,"degraded":false})";
      return response;
    }
    const bool import = request.method == "POST" && request.target == "/api/import-markdown";
    if (!import && (request.method != "POST" || request.target != "/api/run")) return status(404);
    std::string importFile;
    auto envelope = json::parse(import ? importEnvelope(request.body, importFile) : request.body);
    if (!envelope || !validEnvelope(*envelope)) return status(400);
    const std::string verb(*envelope->find("command")->asString());
    logCommand(verb, *envelope->find("args"));
    const json::Value fault = faultFor(verb);
    if (const json::Value* delay = fault.find("delay_ms"))
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->asInt64().value_or(0)));
    if (const json::Value* code = fault.find("status")) return status(code->asInt64().value_or(500));

    std::lock_guard guard(lock_);
    std::string out, err;
    int exitCode = 0;
    bool committed = false;
    if (const json::Value* forced = fault.find("stderr")) {
      err = forced->asString().value_or("");
      exitCode = 1;
    } else {
      std::vector<std::string> args;
      for (const json::Value& a : *envelope->find("args")->asArray())
        args.emplace_back(*a.asString());
      bool before = false;
      const std::string was = readFile(options_.storePath, before);
      exitCode = runCaptured(verb, args, out, err);
      if (!importFile.empty()) std::remove(importFile.c_str());
      bool after = false;
      const std::string now = readFile(options_.storePath, after);
      committed = exitCode == 0 && (before != after || was != now);
    }
    if (committed) ++generation_;
    auto is = [&](std::string_view name) {
      const json::Value* v = fault.find(name);
      return v != nullptr && v->asBool() == true;
    };
    std::string requestId(*envelope->find("requestId")->asString());
    if (is("wrong_request_id")) requestId += "-other";
    std::uint64_t generation = generation_;
    if (is("lower_generation")) generation = generation_ > 0 ? generation_ - 1 : 0;

    json::Value reply = json::Value::object();
    reply.set("protocolVersion", json::Value(std::uint64_t{2}));
    reply.set("controlPlaneVersion", json::Value(std::uint64_t{1}));
    reply.set("implementation", json::Value("quarniks-kgd"));
    reply.set("schemaMode", json::Value("server-canonical"));
    reply.set("buildId", json::Value(std::string_view(options_.buildId)));
    reply.set("requestId", json::Value(std::string_view(requestId)));
    json::Value engine = json::Value::object();
    engine.set("implementation", json::Value("vexlin-cli"));
    engine.set("version", json::Value("fake-1"));
    engine.set("binarySha256", json::Value(std::string(64, 'a')));
    engine.set("metadataValid", json::Value(true));
    reply.set("engine", std::move(engine));
    json::Value capabilities = json::Value::array();
    capabilities.push(json::Value("task-hierarchy-canonical-read-v1"));
    capabilities.push(json::Value("vexlin-ontology-rule-snapshot-v1"));
    reply.set("capabilities", std::move(capabilities));
    reply.set("schemaDigest", json::Value(std::string_view(options_.schemaDigest)));
    reply.set("stdout", json::Value(std::string_view(out)));
    reply.set("stderr", json::Value(std::string_view(err)));
    reply.set("commitState",
              json::Value(is("ambiguous") ? "ambiguous" : committed ? "committed" : "none"));
    reply.set("generation", json::Value(generation));
    if (const json::Value* session = envelope->find("sessionId"); session->isString()) {
      json::Value echo = json::Value::object();
      echo.set("sessionId", json::Value(*session->asString()));
      echo.set("generation", json::Value(generation));
      reply.set("session", std::move(echo));
    }
    reply.set("ok", json::Value(exitCode == 0));
    reply.set("code", json::Value(static_cast<std::int64_t>(exitCode)));
    response.body = json::write(reply);
    return response;
  }

 private:
  static testing_support::ScriptedResponse status(std::int64_t code) {
    testing_support::ScriptedResponse response;
    response.status = static_cast<int>(code);
    response.body = "{}";
    return response;
  }

  // An import request as the envelope of "import-md-doc" on a temp file that holds its markdown,
  // named by its key as the command line's is; empty (refused) when a member is missing or wrong.
  std::string importEnvelope(const std::string& body, std::string& file) const {
    logCommand("/api/import-markdown", [&] {
      json::Value raw = json::Value::array();
      raw.push(json::Value(std::string_view(body)));
      return raw;
    }());
    auto request = json::parse(body);
    if (!request || !request->isObject()) return {};
    const json::Value* version = request->find("protocolVersion");
    const json::Value* id = request->find("requestId");
    const json::Value* markdown = request->find("markdown");
    const json::Value* key = request->find("sourceKey");
    const json::Value* label = request->find("sourceLabel");
    const json::Value* timeout = request->find("timeoutMs");
    if (version == nullptr || version->asInt64() != 2 || id == nullptr || !id->isString() ||
        markdown == nullptr || !markdown->isString() || key == nullptr || !key->isString() ||
        key->asString()->size() != 16 || label == nullptr || !(label->isString() || label->isNull()) ||
        timeout == nullptr || timeout->asInt64().value_or(0) < 1)
      return {};
    file = options_.storePath + ".mdimport." + std::string(*key->asString()) + ".tmp";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *markdown->asString();
    json::Value e = json::Value::object();
    e.set("protocolVersion", json::Value(std::uint64_t{2}));
    e.set("requestId", *id);
    e.set("command", json::Value("import-md-doc"));
    json::Value args = json::Value::array();
    args.push(json::Value(std::string_view(file)));
    if (label->isString()) {
      args.push(json::Value("--source-label"));
      args.push(*label);
    }
    e.set("args", std::move(args));
    e.set("sessionId", json::Value());
    e.set("timeoutMs", *timeout);
    json::Value capabilities = json::Value::array();
    capabilities.push(json::Value("task-hierarchy-canonical-read-v1"));
    e.set("requiredCapabilities", std::move(capabilities));
    return json::write(e);
  }

  static bool validEnvelope(const json::Value& e) {
    if (!e.isObject()) return false;
    const json::Value* version = e.find("protocolVersion");
    const json::Value* id = e.find("requestId");
    const json::Value* command = e.find("command");
    const json::Value* args = e.find("args");
    const json::Value* session = e.find("sessionId");
    const json::Value* timeout = e.find("timeoutMs");
    const json::Value* capabilities = e.find("requiredCapabilities");
    if (version == nullptr || version->asInt64() != 2) return false;
    if (id == nullptr || !id->isString() || id->asString()->empty()) return false;
    if (command == nullptr || !command->isString() || command->asString()->empty()) return false;
    if (args == nullptr || !args->isArray()) return false;
    for (const json::Value& a : *args->asArray())
      if (!a.isString()) return false;
    if (session == nullptr || !(session->isString() || session->isNull())) return false;
    if (timeout == nullptr || timeout->asInt64().value_or(0) < 1) return false;
    if (capabilities == nullptr || !capabilities->isArray()) return false;
    bool required = false;
    for (const json::Value& c : *capabilities->asArray())
      if (c.asString() == "task-hierarchy-canonical-read-v1") required = true;
    return required;
  }

  // FAKE_VEXLIN_ARGV_LOG gets [command, args...] per envelope, as the command line's calls do.
  static void logCommand(std::string_view verb, const json::Value& args) {
    const char* path = std::getenv("FAKE_VEXLIN_ARGV_LOG");
    if (path == nullptr || *path == '\0') return;
    json::Value line = json::Value::array();
    line.push(json::Value(verb));
    for (const json::Value& a : *args.asArray()) line.push(a);
    std::string text = json::write(line) + "\n";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
  }

  json::Value faultFor(std::string_view verb) const {
    if (options_.faultsFile.empty()) return json::Value::object();
    bool found = false;
    std::string text = readFile(options_.faultsFile, found);
    if (!found) return json::Value::object();
    auto faults = json::parse(text);
    if (!faults || !faults->isObject()) return json::Value::object();
    if (const json::Value* entry = faults->find(verb); entry != nullptr && entry->isObject())
      return *entry;
    if (const json::Value* entry = faults->find("*"); entry != nullptr && entry->isObject())
      return *entry;
    return json::Value::object();
  }

  // Runs the command line on the daemon's store with its output captured.
  int runCaptured(const std::string& verb, const std::vector<std::string>& args, std::string& out,
                  std::string& err) {
    std::ostringstream capturedOut, capturedErr;
    std::streambuf* oldOut = std::cout.rdbuf(capturedOut.rdbuf());
    std::streambuf* oldErr = std::cerr.rdbuf(capturedErr.rdbuf());
    int exitCode = 0;
    if (!scripted(verb, exitCode)) {
      Store store;
      store.path = options_.storePath;
      try {
        exitCode = run(verb, store, positionalsFirst(args));
      } catch (...) {
        exitCode = fail("InvalidRecord");
      }
    }
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    out = capturedOut.str();
    err = capturedErr.str();
    return exitCode;
  }

  DaemonOptions options_;
  std::mutex lock_;
  std::uint64_t generation_ = 0;
};

int serve(int argc, char** argv) {
  DaemonOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--api-key") options.apiKey = value;
    else if (name == "--build-id") options.buildId = value;
    else if (name == "--schema-digest") options.schemaDigest = value;
    else if (name == "--port-file") options.portFile = value;
    else if (name == "--store") options.storePath = value;
    else if (name == "--faults") options.faultsFile = value;
    else return fail("InvalidArguments");
  }
  if (options.apiKey.empty() || options.buildId.empty() || options.portFile.empty())
    return fail("InvalidArguments");
  if (options.storePath.empty()) options.storePath = options.portFile + ".store";
  {
    Store store;
    store.path = options.storePath;
    if (!store.load()) {
      store.data = freshStore(kCurrentFormat);
      if (!store.save()) return fail("IoError");
    }
  }
  Daemon daemon(options);
  testing_support::HttpServer server;
  server.setHandler([&daemon](const testing_support::RecordedRequest& request) {
    return daemon.answer(request);
  });
  {
    const std::string temp = options.portFile + ".tmp";
    std::ofstream out(temp, std::ios::trunc);
    out << server.port() << "\n";
    out.close();
    if (!out || std::rename(temp.c_str(), options.portFile.c_str()) != 0) return fail("IoError");
  }
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "serve") return serve(argc, argv);
  logArgv(argc, argv);
  if (argc < 3) return fail("InvalidArguments");
  std::string verb = argv[1];
  int exitCode = 0;
  if (scripted(verb, exitCode)) return exitCode;
  // "task-snapshot STORE ROOT --max-tasks 256 --max-edges 1024 --max-chars 200000" answers the
  // file named by FAKE_VEXLIN_SNAPSHOT byte for byte (the test writes the document and its
  // framing); other bounds are InvalidArguments, no such file NotFound. No store is read.
  if (verb == "task-snapshot") {
    const std::vector<std::string> want{"--max-tasks", "256", "--max-edges", "1024",
                                        "--max-chars", "200000"};
    const std::vector<std::string> args = positionalsFirst(std::vector<std::string>(argv + 3, argv + argc));
    std::uint64_t root = 0;
    if (args.size() != 7 || !parseId(args[0], root) || !std::equal(want.begin(), want.end(), args.begin() + 1)) {
      return fail("InvalidArguments");
    }
    const char* file = std::getenv("FAKE_VEXLIN_SNAPSHOT");
    bool found = false;
    const std::string snapshot = file == nullptr ? std::string() : readFile(file, found);
    if (!found) return fail("NotFound");
    std::cout << snapshot;
    return 0;
  }
  Store store;
  store.path = argv[2];
  const std::vector<std::string> args = positionalsFirst(std::vector<std::string>(argv + 3, argv + argc));
  try {
    return run(verb, store, args);
  } catch (...) {
    return fail("InvalidRecord");
  }
}
