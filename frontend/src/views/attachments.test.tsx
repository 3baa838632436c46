// Attachments in the composer against a stand-in native side: chosen, dropped, pasted and
// dragged files become chips from the application's ready list, bytes go in chunks under the
// connection's generation and a growing batch id, a removed chip is released, Send puts the
// tokens into the task's input, and a rejected attachment shows its reason.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, run, snapshot, task } from "../test/fakeHost";
import { $, $$, click, mount, settle, typePrompt } from "../test/pageHarness";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

async function dispatch(target: HTMLElement, name: string, member: string, files: File[]) {
  const e = new Event(name, { bubbles: true, cancelable: true });
  Object.defineProperty(e, member, { value: { files, types: ["Files"] } });
  await act(async () => target.dispatchEvent(e));
  await settle();
}
const calls = (host: FakeHost, prefix: string) => host.calls.filter((c) => c.command.startsWith(prefix)).map((c) => [c.command.slice(prefix.length), c.payload]);
const token = (n: number) => n.toString(16).padStart(32, "0");
const ready = (...items: Array<[string, "image" | "file", number]>) => ({
  status: "ready",
  attachments: items.map(([displayName, kind, n]) => ({ token: token(n), kind, ...(kind === "image" ? { format: "png" } : {}), displayName, sizeBytes: "12" })),
});
const withAttachments = (over: Record<string, unknown> = {}) =>
  snapshot({
    capabilities: { taskHistoryPersistence: true, taskHistoryPersistenceHealth: "ready", taskHistoryRecoveryAvailable: false, attachments: { enabled: true, imageFormats: ["png", "jpeg", "webp"], maxFiles: "8", maxFileBytes: "100", maxStagedBytes: "800" } },
    ...over,
  });
const chipNames = () => $$("[data-attachment]").map((e) => e.getAttribute("data-attachment"));

describe("attachments in the composer", () => {
  it("adds chosen and dropped files as chips, releases a removed chip, and shows a rejection's reason", async () => {
    const host = new FakeHost(withAttachments());
    host.handlers.set("orvane.attachments.choose", () => ready(["a.png", "image", 1]));
    host.handlers.set("orvane.attachments.addDropped", (p) =>
      (p as { paths: string[] }).paths.includes("/big.bin") ? { status: "rejected", reason: "file_too_large" } : ready(["notes.txt", "file", 2], ["b.png", "image", 3]),
    );
    host.handlers.set("orvane.attachments.release", () => ({ released: true }));
    await mount(host);
    await click("[data-action='attach']");
    expect(calls(host, "orvane.attachments.")).toEqual([["choose", {}]]);
    await act(async () => host.emit("drop:files", { windowId: 1, viewLabel: "main", paths: ["/w/notes.txt", "/w/b.png"] }));
    await settle();
    expect(calls(host, "orvane.attachments.").at(-1)).toEqual(["addDropped", { paths: ["/w/notes.txt", "/w/b.png"] }]);
    expect(chipNames()).toEqual(["a.png", "notes.txt", "b.png"]);
    await click("[data-attachment='notes.txt'] [data-action='attachment.remove']");
    expect(calls(host, "orvane.attachments.").at(-1)).toEqual(["release", { token: token(2) }]);
    expect(chipNames()).toEqual(["a.png", "b.png"]);
    await act(async () => host.emit("drop:files", { windowId: 1, paths: ["/big.bin"] }));
    await settle();
    expect($("[data-reason-for='composer.attach']")?.getAttribute("data-reason")).toBe("file_too_large");
    expect(chipNames()).toEqual(["a.png", "b.png"]);
  });

  it("sends pasted bytes through the add methods in chunks, with the connection's generation and a new batch id each time", async () => {
    const host = new FakeHost(withAttachments());
    host.handlers.set("orvane.events.connect", () => ({ accepted: true, generation: "6", error: null, attachmentInput: { mode: "file_bytes", maxChunkBytes: "4" } }));
    host.handlers.set("orvane.attachments.beginAdd", () => ({ status: "accepted" }));
    host.handlers.set("orvane.attachments.appendAdd", () => ({ status: "accepted" }));
    let n = 10;
    host.handlers.set("orvane.attachments.finishAdd", () => ready([`pasted-${n}.txt`, "file", n++]));
    await mount(host);
    const ta = $("textarea[data-input=prompt]")!;
    await dispatch(ta, "paste", "clipboardData", [new File(["0123456789"], "p.txt", { type: "text/plain" })]);
    expect(calls(host, "orvane.attachments.")).toEqual([
      ["beginAdd", { batchId: "1", generation: "6", source: { kind: "file_bytes", files: [{ name: "p.txt", sizeBytes: "10" }] } }],
      ["appendAdd", { batchId: "1", generation: "6", fileIndex: 0, offset: "0", dataBase64: btoa("0123") }],
      ["appendAdd", { batchId: "1", generation: "6", fileIndex: 0, offset: "4", dataBase64: btoa("4567") }],
      ["appendAdd", { batchId: "1", generation: "6", fileIndex: 0, offset: "8", dataBase64: btoa("89") }],
      ["finishAdd", { batchId: "1", generation: "6" }],
    ]);
    expect(chipNames()).toEqual(["pasted-10.txt"]);
    await dispatch(ta, "paste", "clipboardData", [new File(["ab"], "x.txt"), new File(["cd"], "y.txt")]);
    expect(calls(host, "orvane.attachments.").slice(5)).toEqual([
      ["beginAdd", { batchId: "2", generation: "6", source: { kind: "file_bytes", files: [{ name: "x.txt", sizeBytes: "2" }, { name: "y.txt", sizeBytes: "2" }] } }],
      ["appendAdd", { batchId: "2", generation: "6", fileIndex: 0, offset: "0", dataBase64: btoa("ab") }],
      ["appendAdd", { batchId: "2", generation: "6", fileIndex: 1, offset: "0", dataBase64: btoa("cd") }],
      ["finishAdd", { batchId: "2", generation: "6" }],
    ]);
    expect(chipNames()).toEqual(["pasted-10.txt", "pasted-11.txt"]);
  });

  it("cancels a batch whose begin was refused, so that the next paste is taken", async () => {
    const host = new FakeHost(withAttachments());
    const begins: unknown[] = [{ status: "rejected", reason: "file_too_large" }, { status: "accepted" }];
    host.handlers.set("orvane.attachments.beginAdd", () => begins.shift());
    host.handlers.set("orvane.attachments.appendAdd", () => ({ status: "accepted" }));
    host.handlers.set("orvane.attachments.cancelAdd", () => ({ status: "cleaned", released: false }));
    host.handlers.set("orvane.attachments.finishAdd", () => ready(["small.txt", "file", 2]));
    await mount(host);
    const ta = $("textarea[data-input=prompt]")!;
    await dispatch(ta, "paste", "clipboardData", [new File(["a huge file"], "huge.txt")]);
    expect($("[data-reason-for='composer.attach']")?.textContent).toBe("The file is too large.");
    await dispatch(ta, "paste", "clipboardData", [new File(["ok"], "small.txt")]);
    expect(calls(host, "orvane.attachments.").map(([name, p]) => [name, (p as { batchId: string }).batchId])).toEqual([
      ["beginAdd", "1"],
      ["cancelAdd", "1"],
      ["beginAdd", "2"],
      ["appendAdd", "2"],
      ["finishAdd", "2"],
    ]);
    expect(chipNames()).toEqual(["small.txt"]);
  });

  it("takes a picture pasted from the clipboard (a nameless file item) as an attachment", async () => {
    const host = new FakeHost(withAttachments());
    host.handlers.set("orvane.attachments.beginAdd", () => ({ status: "accepted" }));
    host.handlers.set("orvane.attachments.appendAdd", () => ({ status: "accepted" }));
    host.handlers.set("orvane.attachments.finishAdd", () => ready(["pasted-1.png", "image", 7]));
    await mount(host);
    const ta = $("textarea[data-input=prompt]")!;
    const picture = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], "", { type: "image/png" });
    const e = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(e, "clipboardData", { value: { files: [], types: ["image/png"], items: [{ kind: "string", getAsFile: () => null }, { kind: "file", getAsFile: () => picture }] } });
    await act(async () => ta.dispatchEvent(e));
    await settle();
    expect(calls(host, "orvane.attachments.beginAdd")).toEqual([["", { batchId: "1", generation: "1", source: { kind: "file_bytes", files: [{ name: "pasted-1.png", sizeBytes: "4" }] } }]]);
    expect(chipNames()).toEqual(["pasted-1.png"]);
  });

  // What another program copied reaches a web page's paste only as text (a picture not at all,
  // copied files as their list): the native side reads the clipboard itself then.
  async function pasteWithout(types: string[], text = "") {
    const ta = $("textarea[data-input=prompt]")!;
    const e = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(e, "clipboardData", { value: { files: [], types, items: [], getData: (t: string) => (t === "text/plain" ? text : "") } });
    await act(async () => ta.dispatchEvent(e));
    await settle();
    return e.defaultPrevented;
  }

  it("has the native side read the clipboard when a paste brings a picture's or copied files' place but no file", async () => {
    const host = new FakeHost(withAttachments());
    const answers = [ready(["pasted-image.png", "image", 3]), ready(["copied-picture.png", "image", 4])];
    host.handlers.set("orvane.attachments.beginAdd", () => answers.shift());
    await mount(host);
    expect(await pasteWithout([])).toBe(true); // a picture alone: the paste carries nothing
    expect(await pasteWithout(["text/uri-list"])).toBe(true); // a file manager's copy
    expect(calls(host, "orvane.attachments.")).toEqual([
      ["beginAdd", { batchId: "1", generation: "1", source: { kind: "clipboard" } }],
      ["beginAdd", { batchId: "2", generation: "1", source: { kind: "clipboard" } }],
    ]);
    expect(chipNames()).toEqual(["pasted-image.png", "copied-picture.png"]);
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("");
    // Text is left to the text field, and nothing is asked of the native side.
    expect(await pasteWithout(["text/plain", "text/html"], "words")).toBe(false);
    expect(calls(host, "orvane.attachments.")).toHaveLength(2);
  });

  it("puts the paste's text in when the clipboard held nothing to attach, and says why a refused paste failed once", async () => {
    const host = new FakeHost(withAttachments());
    const answers: unknown[] = [{ status: "cancelled" }, { status: "rejected", reason: "file_too_large" }];
    host.handlers.set("orvane.attachments.beginAdd", () => answers.shift());
    host.handlers.set("orvane.attachments.cancelAdd", () => ({ status: "cleaned", released: false }));
    await mount(host);
    expect(await pasteWithout(["text/uri-list", "text/plain"], "https://host.invalid/page")).toBe(true);
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("https://host.invalid/page");
    expect($("[data-reason-for='composer.attach']")).toBeNull();
    await typePrompt("");
    expect(await pasteWithout([])).toBe(true);
    expect(calls(host, "orvane.attachments.").slice(1)).toEqual([
      ["beginAdd", { batchId: "2", generation: "1", source: { kind: "clipboard" } }],
      ["cancelAdd", { batchId: "2", generation: "1" }],
    ]);
    expect($("[data-reason-for='composer.attach']")?.textContent).toBe("The file is too large.");
    expect(chipNames()).toEqual([]);
    await typePrompt("a");
    expect($("[data-reason-for='composer.attach']")).toBeNull();
  });

  it("shows a refused attach's reason once: the next thing the user does clears it", async () => {
    const host = new FakeHost(withAttachments({ tasks: [task("4"), task("5")] }));
    host.handlers.set("orvane.attachments.choose", () => ({ status: "rejected", reason: "read_failed" }));
    const c = await mount(host);
    await act(async () => c.selectTask("4"));
    await settle();
    await click("[data-action='attach']");
    expect($("[data-reason-for='composer.attach']")?.getAttribute("data-reason")).toBe("read_failed");
    // Typing takes it away.
    await typePrompt("a");
    expect($("[data-reason-for='composer.attach']")).toBeNull();
    await click("[data-action='attach']");
    expect($("[data-reason-for='composer.attach']")).not.toBeNull();
    // So does going to another task: the reason does not follow into every composer.
    await act(async () => c.selectTask("5"));
    await settle();
    expect($("[data-reason-for='composer.attach']")).toBeNull();
  });

  it("sends dragged bytes through the receive methods and cancels the batch when a chunk is refused", async () => {
    const host = new FakeHost(withAttachments());
    host.handlers.set("orvane.attachments.beginReceive", () => ({ status: "accepted" }));
    host.handlers.set("orvane.attachments.appendReceive", () => ({ status: "rejected", reason: "text_file_too_large" }));
    host.handlers.set("orvane.attachments.cancelReceive", () => ({ released: true }));
    await mount(host);
    await dispatch($(".composer")!, "drop", "dataTransfer", [new File(["hello"], "d.txt")]);
    expect(calls(host, "orvane.attachments.")).toEqual([
      ["beginReceive", { generation: "1", batchId: "1", files: [{ name: "d.txt", sizeBytes: "5" }] }],
      ["appendReceive", { batchId: "1", generation: "1", fileIndex: 0, offset: "0", dataBase64: btoa("hello") }],
      ["cancelReceive", { generation: "1", batchId: "1" }],
    ]);
    expect($("[data-reason-for='composer.attach']")?.getAttribute("data-reason")).toBe("text_file_too_large");
    expect(chipNames()).toEqual([]);
    // A finished receive answers the ready list.
    host.handlers.set("orvane.attachments.appendReceive", () => ({ status: "accepted" }));
    host.handlers.set("orvane.attachments.finishReceive", () => ready(["d.txt", "file", 4]));
    await dispatch($(".composer")!, "drop", "dataTransfer", [new File(["hello"], "d.txt")]);
    expect(calls(host, "orvane.attachments.").at(-1)).toEqual(["finishReceive", { generation: "1", batchId: "2" }]);
    expect(chipNames()).toEqual(["d.txt"]);
    expect($("[data-reason-for='composer.attach']")).toBeNull();
  });

  it("puts the chips' tokens into the Run's input and clears them once it is taken", async () => {
    const host = new FakeHost(withAttachments({ tasks: [task("4")] }));
    host.handlers.set("orvane.attachments.choose", () => ready(["a.png", "image", 1], ["n.txt", "file", 2]));
    host.handlers.set("orvane.tasks.run", () => ({ accepted: true, runId: "9" }));
    const c = await mount(host);
    await act(async () => c.selectTask("4"));
    await settle();
    await click("[data-action='attach']");
    await typePrompt("Look at these");
    await click("[data-action='send']");
    expect(calls(host, "orvane.tasks.run")).toEqual([["", { taskId: "4", expectedBindingEpoch: "5", input: { kind: "multimodal", text: "Look at these", attachmentTokens: [token(1), token(2)] } }]]);
    expect(chipNames()).toEqual([]);
    // Without chips the input stays plain text.
    await typePrompt("Next");
    await click("[data-action='send']");
    expect((calls(host, "orvane.tasks.run").at(-1)![1] as { input: unknown }).input).toEqual({ kind: "text", text: "Next" });
  });

  it("keeps the text and chips of a refused first turn with its new task, says why, and starts New task empty", async () => {
    const host = new FakeHost(withAttachments());
    host.handlers.set("orvane.attachments.choose", () => ready(["a.png", "image", 1], ["n.txt", "file", 2]));
    host.handlers.set("orvane.tasks.create", () => {
      host.setSnapshot(withAttachments({ revision: "2", tasks: [task("7")] }));
      return { accepted: true, taskId: "7", bindingEpoch: "5", mcpAuthority: { kind: "ready", selection: "none" }, reason: null };
    });
    host.handlers.set("orvane.tasks.run", () => ({ accepted: false, taskId: "7", runId: null, reason: "image_input_unsupported" }));
    const c = await mount(host);
    await click("[data-action='attach']");
    await typePrompt("What is in the picture?");
    await click("[data-action='send']");
    expect((calls(host, "orvane.tasks.run")[0]![1] as { input: unknown }).input).toEqual({ kind: "multimodal", text: "What is in the picture?", attachmentTokens: [token(1), token(2)] });
    // The refused turn's text and chips are in the new task's composer, with the reason.
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("What is in the picture?");
    expect(chipNames()).toEqual(["a.png", "n.txt"]);
    expect($("[data-reason-for='composer.send']")?.getAttribute("data-reason")).toBe("image_input_unsupported");
    expect($("[data-reason-for='composer.send']")?.textContent).toContain("remove the pictures");
    // New task shows neither, nor the reason; back in the task, both are there.
    await act(async () => c.selectTask(null));
    await settle();
    expect(chipNames()).toEqual([]);
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("");
    expect($("[data-reason-for='composer.send']")).toBeNull();
    await act(async () => c.selectTask("7"));
    await settle();
    expect(chipNames()).toEqual(["a.png", "n.txt"]);
    // Sent again there, the task's chips go with its turn.
    host.handlers.set("orvane.tasks.run", () => ({ accepted: true, taskId: "7", runId: "1", reason: null }));
    await click("[data-action='send']");
    expect((calls(host, "orvane.tasks.run").at(-1)![1] as { input: { attachmentTokens: string[] } }).input.attachmentTokens).toEqual([token(1), token(2)]);
    expect(chipNames()).toEqual([]);
  });

  it("shows a sent message's attachments as chips in the conversation, apart from the composer's", async () => {
    const input = {
      kind: "multimodal",
      text: "Compare them",
      attachments: [
        { kind: "image", format: "png", displayName: "shot.png", sizeBytes: "2048", redacted: false },
        { kind: "file", format: null, displayName: "notes.txt", sizeBytes: "12", redacted: false },
      ],
      redacted: false,
    };
    const host = new FakeHost(withAttachments({ tasks: [task("4", { runs: [run("1", { input })] })] }));
    const c = await mount(host);
    await act(async () => c.selectTask("4"));
    await settle();
    const sent = $$(".run [data-sent-attachment]");
    expect(sent.map((e) => [e.getAttribute("data-sent-attachment"), e.getAttribute("data-attachment-kind")])).toEqual([
      ["shot.png", "image"],
      ["notes.txt", "file"],
    ]);
    expect(sent[0]!.textContent).toContain("2.0 KB");
    expect(chipNames()).toEqual([]);
  });

  it("offers no attachment while the composer queues, takes no drop then, and queues text alone", async () => {
    const running = (over: Record<string, unknown> = {}) => task("4", { currentRunId: "8", currentRunPhase: "streaming", ...over });
    const host = new FakeHost(withAttachments({ tasks: [task("4")] }));
    host.handlers.set("orvane.attachments.choose", () => ready(["a.png", "image", 1]));
    host.handlers.set("orvane.attachments.addDropped", () => ready(["late.txt", "file", 2]));
    host.handlers.set("orvane.tasks.queueInput", () => ({ accepted: true }));
    const c = await mount(host);
    await act(async () => c.selectTask("4"));
    await settle();
    // A chip chosen while the task is idle; then a Run starts.
    await click("[data-action='attach']");
    expect(chipNames()).toEqual(["a.png"]);
    host.setSnapshot(withAttachments({ revision: "2", tasks: [running()] }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect($("[data-action='send']")?.textContent).toBe("Queue");
    expect($("[data-action='attach']")).toBeNull();
    expect($("[data-unavailable-for='composer.attach']")?.getAttribute("data-reason")).toBe("unsupported_input");
    // The chip would go with the queued input: Queue waits until it is removed.
    await typePrompt("Then this");
    expect(($("[data-action='send']") as HTMLButtonElement).disabled).toBe(true);
    expect($("[data-unavailable-for='composer.send']")?.getAttribute("data-reason")).toBe("unsupported_input");
    // Files dropped on the window, pasted or dragged onto the composer are not taken.
    await act(async () => host.emit("drop:files", { windowId: 1, paths: ["/w/late.txt"] }));
    await settle();
    const ta = $("textarea[data-input=prompt]")!;
    await dispatch(ta, "paste", "clipboardData", [new File(["x"], "p.txt")]);
    await dispatch($(".composer")!, "drop", "dataTransfer", [new File(["y"], "d.txt")]);
    expect(calls(host, "orvane.attachments.")).toEqual([["choose", {}]]);
    expect($("[data-reason-for='composer.attach']")?.getAttribute("data-reason")).toBe("unsupported_input");
    expect(chipNames()).toEqual(["a.png"]);
    host.handlers.set("orvane.attachments.release", () => ({ released: true }));
    await click("[data-attachment='a.png'] [data-action='attachment.remove']");
    await click("[data-action='send']");
    const queued = calls(host, "orvane.tasks.queueInput");
    expect(queued).toHaveLength(1);
    expect((queued[0]![1] as { input: unknown }).input).toEqual({ kind: "text", text: "Then this" });
  });

  it("offers no attachment while the application has none, and a new connection drops the old chips", async () => {
    const host = new FakeHost(withAttachments());
    host.handlers.set("orvane.attachments.choose", () => ready(["a.png", "image", 1]));
    const c = await mount(host);
    await click("[data-action='attach']");
    expect(chipNames()).toEqual(["a.png"]);
    await act(async () => c.connect());
    await settle();
    expect(chipNames()).toEqual([]);
    host.setSnapshot(snapshot({ revision: "2" }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect($("[data-action='attach']")).toBeNull();
  });
});
