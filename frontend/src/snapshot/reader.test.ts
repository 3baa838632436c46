import { describe, expect, it } from "vitest";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { SnapshotPuller, type PullResult } from "./puller";
import { SnapshotReader } from "./reader";

// A document as the application writes it: "tasks" last, after other members that are lists.
function doc(tasks: unknown[], revision = "1", head = '"capabilities":{"x":1},"workspaces":[{"id":"1","tasks":[]}]') {
  return `{"revision":"${revision}",${head},"tasks":[${tasks.map((t) => JSON.stringify(t)).join(",")}]}`;
}

const t = (id: string, title = `Task ${id}`) => ({ id, title, runs: [{ id: "1", text: `answer of ${id}` }] });

/** What JSON.parse makes of the text, or the fault's kind. */
function parsed(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch (e) {
    return (e as Error).name;
  }
}

function read(reader: SnapshotReader, text: string): unknown {
  try {
    return reader.read(text);
  } catch (e) {
    return (e as Error).name;
  }
}

describe("snapshot reader", () => {
  it("reads every text as JSON.parse does, fresh and after a document it keeps tasks of", () => {
    const before = doc([t("1"), t("2"), t("3")]);
    const texts: Array<[string, string]> = [
      ["the same", before],
      ["one task changed", doc([t("1"), t("2", "Renamed"), t("3")], "2")],
      ["no tasks", doc([], "2")],
      ["a task more at the front", doc([t("9"), t("1"), t("2"), t("3")], "2")],
      ["a task gone", doc([t("1"), t("3")], "2")],
      ["the tasks in another order", doc([t("3"), t("1"), t("2")], "2")],
      ["the same task twice", doc([t("1"), t("1"), t("2")], "2")],
      ["white space everywhere", ` { "revision" : "2" , "tasks" : [ ${JSON.stringify(t("1"))} ,\n\t${JSON.stringify(t("2"))}\r\n ] } \n`],
      ["tasks not the last member", `{"revision":"2","tasks":[${JSON.stringify(t("1"))}],"more":1}`],
      ["no tasks member", '{"revision":"2","capabilities":{}}'],
      ["tasks members nested before the list", doc([t("1")], "2", '"capabilities":{"tasks":[{"id":"1"}],"setAside":{"tasks":[]}}')],
      ["a tasks member named with an escape", `{"revision":"2","t\\u0061sks":[${JSON.stringify(t("1"))}]}`],
      ["an earlier tasks member", `{"tasks":[1],"revision":"2","tasks":[${JSON.stringify(t("1"))}]}`],
      ["quotes, backslashes and brackets in strings", doc([t("1", 'a "quoted" } ] title \\'), t("2", "ends in a backslash \\"), t("3", "{\"id\":\"2\"}")], "2")],
      ["the head's strings with brackets", doc([t("1")], "2", '"capabilities":{"note":"} ] [ {\\"tasks\\":[","n":-1.5e3,"b":true,"z":null}')],
      ["a task that is not an object", doc([t("1"), null, t("3")], "2")],
      ["a task that is a string", doc([t("1"), "text", t("3")], "2")],
      ["a task whose text is cut", before.slice(0, before.length - 30) + "]}"],
      ["the list not closed", before.slice(0, before.length - 2) + "}"],
      ["the document not closed", before.slice(0, before.length - 1)],
      ["something after the document", before + "x"],
      ["a task with a broken member", doc([t("1")], "2").replace('"title":"Task 1"', '"title":Task 1')],
      ["a broken head", doc([t("1"), t("2")], "2").replace('"x":1', '"x":')],
      ["two commas", doc([t("1"), t("2")], "2").replace("},{", "},,{")],
      ["a comma before the end", doc([t("1"), t("2")], "2").replace("]}]}", "]},]}")],
      ["a member named __proto__", `{"revision":"2","__proto__":{"p":1},"tasks":[{"id":"1","__proto__":{"q":1}},${JSON.stringify(t("2"))}]}`],
      ["a tasks member inside a task", doc([{ ...t("1"), tasks: [t("2")] }, t("2")], "2")],
      ["duplicate members in the head and in a task", `{"revision":"1","revision":"2","tasks":[{"id":"1","title":"a","title":"b"},${JSON.stringify(t("2"))}]}`],
      ["a later tasks member than one that is not a list", `{"revision":"2","tasks":null,"tasks":[${JSON.stringify(t("1"))}]}`],
      ["characters outside the basic plane and lone halves", doc([t("1", "\ud83d\ude00 \ud800 \udc00 \u2028"), t("2")], "2")],
      ["a task's text the last one had, as an escape", doc([t("1"), JSON.parse('{"id":"2","title":"Task 2","runs":[{"id":"1","text":"answer of 2"}]}'), t("3")], "2").replace('"Task 2"', '"T\\u0061sk 2"')],
      ["not an object", "[1,2]"],
      ["empty", ""],
    ];
    for (const [name, text] of texts) {
      const fresh = new SnapshotReader();
      expect(read(fresh, text), `${name}, fresh`).toEqual(parsed(text));
      const keeping = new SnapshotReader();
      keeping.read(before);
      expect(read(keeping, text), `${name}, after another`).toEqual(parsed(text));
      // And the document after it is read right too.
      expect(read(keeping, before), `the document after ${name}`).toEqual(parsed(before));
    }
  });

  it("reads as JSON.parse does documents changed one character at a time, after the document before", () => {
    // Each document is the last one with one character put in, taken out or replaced, at a place
    // and of a kind a generator picks: most stop being JSON, some change a task, some a string's
    // escape, some move a task's end.
    const alphabet = ['"', "\\", "{", "}", "[", "]", ",", ":", " ", "\n", "a", "1", "u", "\u00e9", "\ud83d"];
    let seed = 11;
    const rnd = (n: number) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
    const reader = new SnapshotReader();
    const good = doc([t("1"), t("2", 'a "q" \\ } ] {"id":"1"}'), t("3", "\u00e9\ud83d\ude00"), t("4")], "1");
    let last = good;
    reader.read(last);
    for (let k = 0; k < 3000; ++k) {
      // Start again from a good document now and then, so that changes pile up on JSON too.
      const from = k % 25 === 0 ? good : last;
      const at = rnd(from.length + 1);
      const c = alphabet[rnd(alphabet.length)]!;
      const kind = rnd(3);
      const text = kind === 0 ? from.slice(0, at) + c + from.slice(at) : kind === 1 ? from.slice(0, at) + from.slice(at + 1) : from.slice(0, at) + c + from.slice(at + 1);
      expect(read(reader, text), JSON.stringify(text)).toEqual(parsed(text));
      if (parsed(text) instanceof Object) last = text;
    }
  });

  it("keeps the object of each task whose text is the same, wherever it moved, and of no other", () => {
    const reader = new SnapshotReader();
    // [what changed, the next tasks, which of the first tasks each is (or null: a new object)]
    const steps: Array<[string, unknown[], Array<number | null>]> = [
      ["nothing", [t("1"), t("2"), t("3")], [0, 1, 2]],
      ["the second's title", [t("1"), t("2", "Renamed"), t("3")], [0, null, 2]],
      ["the second's title, as long as before", [t("1"), t("2", "Task 9"), t("3")], [0, null, 2]],
      ["a task more at the front", [t("9"), t("1"), t("2"), t("3")], [null, 0, 1, 2]],
      ["the middle one gone", [t("1"), t("3")], [0, 2]],
      ["another order", [t("3"), t("2"), t("1")], [2, 1, 0]],
      ["one character at a task's end", [t("1"), { ...t("2"), z: 1 }, t("3")], [0, null, 2]],
    ];
    for (const [name, tasks, same] of steps) {
      const first = reader.read(doc([t("1"), t("2"), t("3")])) as unknown as { tasks: object[] };
      const next = reader.read(doc(tasks, "2")) as unknown as { tasks: object[] };
      expect(next.tasks, name).toEqual(tasks);
      expect(next.tasks.map((x) => { const at = first.tasks.indexOf(x); return at < 0 ? null : at; }), name).toEqual(same);
      expect(reader.kept, name).toBe(same.filter((s) => s !== null).length);
    }
  });

  it("keeps nothing from a document it could not read in pieces", () => {
    const reader = new SnapshotReader();
    const a = reader.read(doc([t("1")])) as unknown as { tasks: object[] };
    reader.read(`{"revision":"2","tasks":[${JSON.stringify(t("1"))}],"more":1}`);
    expect(reader.kept).toBe(0);
    const b = reader.read(doc([t("1")])) as unknown as { tasks: object[] };
    expect(b.tasks[0]).not.toBe(a.tasks[0]);
    expect(b.tasks[0]).toEqual(a.tasks[0]);
  });

  it("hands the page the same task objects from pull to pull while their text is the same", async () => {
    const tasks = (answer: string) => [task("1", { runs: [run("1")] }), task("2", { runs: [run("1", { output: { commentary: [], response: answer, responseKind: "partial", provisional: "", redacted: false, provisionalRedacted: false } })] })];
    const host = new FakeHost(snapshot({ revision: "1", tasks: tasks("So far") }));
    const shown: PullResult[] = [];
    const puller = new SnapshotPuller(host, { onSnapshot: (r) => shown.push(r), onError: (e) => { throw e; } });
    await puller.request();
    host.setSnapshot(snapshot({ revision: "2", tasks: tasks("So far, and more") }));
    await puller.request();
    const [a, b] = shown.map((r) => r.snapshot);
    expect(b!.tasks[0]).toBe(a!.tasks[0]);
    expect(b!.tasks[1]).not.toBe(a!.tasks[1]);
    expect(b).toEqual(JSON.parse(shown[1]!.text));
  });
});
