// fake-vexlin: a stand-in for the knowledge-graph side tool's command line, for tests only.
//
//   fake-vexlin VERB STORE ARGS...
//
// The store is one JSON file at STORE: {"format":"3","schema":"3","next":N,"nodes":[...],
// "edges":[...]}. A node is {"id","kind","name","props"}; an edge {"id","from","rel","to"}.
// Writes go through a sibling temp file renamed over STORE. A store with "corrupt": true
// answers "store-info" and fails every other verb with InvalidRecord.
//
// Answers: "store-info" (key=value lines), "init", "list-recent", "migrate-store-v2", "find",
// "ensure-node", "ensure-anchor", "add-node", "add-edge" ("edge " + id), "govern-node",
// "schema-scope" and "get". A failure is exit 1 with "vexlin: error: " + kind on stderr.
//
// Knobs, from the environment:
// - FAKE_VEXLIN_ARGV_LOG: a file that gets one JSON array of the arguments (without the
//   program) per call, appended in one write.
// - FAKE_VEXLIN_SCRIPT: a JSON file {"VERB":{"exit":N,"stdout":"...","stderr":"...",
//   "delay_ms":N}}; a verb named there answers with exactly that after the delay and touches
//   no store. "delay_ms" alone delays the real answer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// "--name value" pairs after the positional arguments.
std::string option(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}

void printNodeLine(json::Value& n) {
  std::cout << *n.find("id")->asUint64() << "\t" << *n.find("kind")->asString() << "\t"
            << *n.find("name")->asString() << "\n";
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
  if (verb == "get") {
    std::uint64_t id = 0;
    if (args.empty() || !parseId(args[0], id)) return fail("InvalidId");
    json::Value* n = store.node(id);
    if (n == nullptr) return fail("NotFound");
    printNodeLine(*n);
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
    bool ifAbsent = std::find(args.begin(), args.end(), "--if-absent") != args.end();
    if (ifAbsent && props->find(key) != nullptr) return 0;
    props->set(key, json::Value(option(args, "--enforce")));
    return store.save() ? 0 : fail("IoError");
  }
  return fail("UnknownCommand");
}

}  // namespace

int main(int argc, char** argv) {
  logArgv(argc, argv);
  if (argc < 3) return fail("InvalidArguments");
  std::string verb = argv[1];
  int exitCode = 0;
  if (scripted(verb, exitCode)) return exitCode;
  Store store;
  store.path = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  try {
    return run(verb, store, args);
  } catch (...) {
    return fail("InvalidRecord");
  }
}
