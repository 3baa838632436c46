// The page against a stand-in native side: what it shows comes from the snapshot, what it sends
// carries the snapshot's revisions, and refusals appear beside the control that was used.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, chromeDocument, native, run, snapshot, task, workspace } from "../test/fakeHost";
import { $, click, mount, remount, settle, pageContainer, typePrompt } from "../test/pageHarness";
import { freezeReadSnapshots } from "../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();


describe("the workbench page", () => {
  it("connects with the contract, pulls the snapshot and shows workspaces and tasks", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { title: "Fix the build" })] }));
    await mount(host);
    expect(host.calls[0]).toBeDefined();
    expect(host.calls.find((c) => c.command === "orvane.events.connect")?.payload).toEqual({ contractId: "orvane.renderer-bridge", contractRevision: 1 });
    expect($("[data-workspace-id='1']")?.textContent).toContain("ws1");
    expect($("[data-task-id='1'] .title")?.textContent).toBe("Fix the build");
    expect($(".body")?.getAttribute("data-revision")).toBe("1");
  });

  it("says in a sentence why a workspace cannot be used, not its state's word", async () => {
    const host = new FakeHost(snapshot({ workspaces: [workspace("1"), workspace("2", { authorization: "reauthorization_required" }), workspace("3", { authorization: "removing" })] }));
    await mount(host);
    expect($("[data-workspace-id='1']")?.parentElement?.querySelector(".note")).toBeNull();
    expect($("[data-workspace-id='2']")?.parentElement?.querySelector(".note")?.textContent).toBe(
      "Its folder was not found where it was. Its tasks are kept; choose the folder again once it is back.");
    expect($("[data-workspace-id='3']")?.parentElement?.querySelector(".note")?.textContent).toBe("The workspace is being removed.");
  });

  it("pulls again on a change event and on activation, and shows only the new snapshot", async () => {
    const host = new FakeHost(snapshot());
    await mount(host);
    const pulls = host.count("orvane.workbench.snapshot");
    host.setSnapshot(snapshot({ revision: "2", tasks: [task("1", { title: "Arrived" })] }));
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect(host.count("orvane.workbench.snapshot")).toBe(pulls + 1);
    expect($("[data-task-id='1'] .title")?.textContent).toBe("Arrived");
    await act(async () => host.emit("orvane:workbench-changed", { revision: "2" }));
    await settle();
    expect(host.count("orvane.workbench.snapshot")).toBe(pulls + 1);
    await act(async () => host.emit("app:activate", {}));
    await settle();
    expect(host.count("orvane.workbench.snapshot")).toBe(pulls + 2);
  });

  it("shows a refused Send's reason beside it and keeps the text", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] })] }));
    host.handlers.set("orvane.tasks.run", () => ({ accepted: false, taskId: "1", runId: null, reason: "binding_changed" }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    await typePrompt("another turn");
    await click("[data-action=send]");
    expect(host.calls.find((c) => c.command === "orvane.tasks.run")?.payload).toEqual({ taskId: "1", expectedBindingEpoch: "5", input: { kind: "text", text: "another turn" } });
    expect($("[data-reason-for='composer.send']")?.getAttribute("data-reason")).toBe("binding_changed");
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("another turn");
  });

  it("creates a task in the selected workspace, then runs the first turn", async () => {
    const host = new FakeHost(snapshot());
    host.handlers.set("orvane.tasks.create", () => {
      host.setSnapshot(snapshot({ revision: "2", tasks: [task("7")] }));
      return { accepted: true, taskId: "7", bindingEpoch: "5", mcpAuthority: { kind: "ready", selection: "none" }, reason: null };
    });
    host.handlers.set("orvane.tasks.run", () => ({ accepted: true, taskId: "7", runId: "1", reason: null }));
    await mount(host);
    await typePrompt("Read notes.txt");
    await click("[data-action=send]");
    expect((host.calls.find((c) => c.command === "orvane.tasks.create")?.payload as { workspace: unknown }).workspace).toEqual({ kind: "manual", workspaceId: "1", expectedWorkspaceEpoch: "2" });
    expect(host.calls.find((c) => c.command === "orvane.tasks.run")?.payload).toMatchObject({ taskId: "7", expectedBindingEpoch: "5" });
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("");
  });

  it("starts a new task's first turn from the create's reply, then shows the task the pull behind it brings", async () => {
    const host = new FakeHost(snapshot());
    const binding = { ...(task("7").binding as object), epoch: "9" };
    // The create's reply alone carries the new task's epoch: no snapshot shows the task before the run.
    host.handlers.set("orvane.tasks.create", () => ({ accepted: true, taskId: "7", bindingEpoch: "9", mcpAuthority: { kind: "ready", selection: "none" }, reason: null }));
    host.handlers.set("orvane.tasks.run", () => {
      host.setSnapshot(snapshot({ revision: "3", tasks: [task("7", { binding, currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null, input: { kind: "text", text: "Read notes.txt" } })] })] }));
      return { accepted: true, taskId: "7", runId: "1", reason: null };
    });
    await mount(host);
    await typePrompt("Read notes.txt");
    await click("[data-action=send]");
    const commands = host.calls.map((c) => c.command);
    const created = commands.indexOf("orvane.tasks.create");
    expect(commands.slice(created, created + 3)).toEqual(["orvane.tasks.create", "orvane.tasks.run", "orvane.workbench.snapshot"]);
    expect(host.calls[created + 1]?.payload).toEqual({ taskId: "7", expectedBindingEpoch: "9", input: { kind: "text", text: "Read notes.txt" } });
    expect(host.count("orvane.tasks.run")).toBe(1);
    expect($(".conversation")?.getAttribute("data-task-id")).toBe("7");
    expect($(".user-text")?.textContent).toBe("Read notes.txt");
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("");
  });

  it("keeps Send busy from the create until the new task is shown, so a second click creates nothing", async () => {
    const host = new FakeHost(snapshot());
    let release: (() => void) | null = null;
    host.handlers.set("orvane.tasks.create", () => ({ accepted: true, taskId: "7", bindingEpoch: "9", mcpAuthority: { kind: "ready", selection: "none" }, reason: null }));
    host.handlers.set("orvane.tasks.run", () => {
      host.setSnapshot(snapshot({ revision: "3", tasks: [task("7", { currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null, input: { kind: "text", text: "Read notes.txt" } })] })] }));
      // The pull behind the run is read only when the test lets it.
      release = host.hold("orvane.workbench.snapshot.chunk");
      return { accepted: true, taskId: "7", runId: "1", reason: null };
    });
    const controller = await mount(host);
    await typePrompt("Read notes.txt");
    await click("[data-action=send]");
    // The run was answered; the snapshot with the new task is not read yet: the composer still
    // shows the text in create mode, and Send is busy.
    expect(host.count("orvane.tasks.run")).toBe(1);
    expect(release).not.toBeNull();
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("Read notes.txt");
    await click("[data-action=send]");
    await act(async () => $("textarea[data-input=prompt]")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true })));
    await settle();
    // Nor does a Send that reaches the controller some other way.
    let again: Promise<boolean> = Promise.resolve(true);
    await act(async () => void (again = controller.send("Read notes.txt")));
    await settle();
    expect(host.count("orvane.tasks.create")).toBe(1);
    expect(($("[data-action=send]") as HTMLButtonElement).disabled).toBe(true);
    await act(async () => release!());
    await settle();
    expect(await again).toBe(false);
    expect(host.count("orvane.tasks.create")).toBe(1);
    expect(host.count("orvane.tasks.run")).toBe(1);
    expect($(".conversation")?.getAttribute("data-task-id")).toBe("7");
    expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value).toBe("");
  });

  it("opens a new task in the same change that first shows it, and leaves a selection made meanwhile as it is", async () => {
    const turn = (id: string) => task(id, { currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null, input: { kind: "text", text: "Read notes.txt" } })] });
    for (const elsewhere of [null, "new-task", "1"] as const) {
      const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1")] })] }));
      let release: (() => void) | null = null;
      host.handlers.set("orvane.tasks.create", () => ({ accepted: true, taskId: "7", bindingEpoch: "9", mcpAuthority: { kind: "ready", selection: "none" }, reason: null }));
      host.handlers.set("orvane.tasks.run", () => {
        host.setSnapshot(snapshot({ revision: "3", tasks: [task("1", { runs: [run("1")] }), turn("7")] }));
        if (elsewhere !== null) release = host.hold("orvane.workbench.snapshot.chunk");
        return { accepted: true, taskId: "7", runId: "1", reason: null };
      });
      // Each case on a page of its own, without the selection the last one stored.
      localStorage.clear();
      const controller = await remount(host);
      const seen: Array<{ shows7: boolean; selected: string | null }> = [];
      controller.subscribe(() => {
        const s = controller.getState();
        seen.push({ shows7: (s.snapshot?.tasks ?? []).some((t) => t.id === "7"), selected: s.selectedTaskId });
      });
      await typePrompt("Read notes.txt");
      await click("[data-action=send]");
      if (elsewhere !== null) {
        // The user goes elsewhere while the snapshot with the new task is read.
        await click(elsewhere === "new-task" ? "[data-action=new-task]" : "[data-task-id='1'] .task-open");
        await act(async () => release!());
        await settle();
      }
      const first = seen.find((s) => s.shows7);
      expect(first, String(elsewhere)).toBeDefined();
      if (elsewhere === null) {
        // No change shows the task before it is open: it appears with its turn in one render.
        expect(first!.selected).toBe("7");
        expect($(".conversation")?.getAttribute("data-task-id")).toBe("7");
        expect($(".user-text")?.textContent).toBe("Read notes.txt");
      } else {
        expect(seen.some((s) => s.selected === "7"), elsewhere).toBe(false);
        expect($(".conversation")?.getAttribute("data-task-id") ?? null, elsewhere).toBe(elsewhere === "1" ? "1" : null);
        // Nor does a later snapshot open it.
        host.setSnapshot(snapshot({ revision: "4", tasks: [task("1", { runs: [run("1")] }), turn("7")] }));
        await act(async () => host.emit("orvane:workbench-changed", { revision: "4" }));
        await settle();
        expect(controller.getState().selectedTaskId, elsewhere).toBe(elsewhere === "1" ? "1" : null);
      }
      expect(($("textarea[data-input=prompt]") as HTMLTextAreaElement).value, String(elsewhere)).toBe("");
    }
  });

  it("marks a new task's first turn seen when the task opens on its completion", async () => {
    const host = new FakeHost(snapshot());
    host.handlers.set("orvane.tasks.create", () => ({ accepted: true, taskId: "7", bindingEpoch: "9", mcpAuthority: { kind: "ready", selection: "none" }, reason: null }));
    host.handlers.set("orvane.tasks.run", () => {
      // The turn is over before the snapshot behind the run is read.
      host.setSnapshot(snapshot({ revision: "3", tasks: [task("7", { runs: [run("1", { input: { kind: "text", text: "Read notes.txt" } })], unreadCompletionRunId: "1" })] }));
      return { accepted: true, taskId: "7", runId: "1", reason: null };
    });
    host.handlers.set("orvane.tasks.markCompletionSeen", () => ({ taskId: "7", runId: "1", marked: true }));
    await mount(host);
    await typePrompt("Read notes.txt");
    await click("[data-action=send]");
    expect($(".conversation")?.getAttribute("data-task-id")).toBe("7");
    expect(host.calls.filter((c) => c.command === "orvane.tasks.markCompletionSeen").map((c) => c.payload)).toEqual([{ taskId: "7", runId: "1" }]);
  });

  it("changes nothing the page shows between a new task's create reply and its run request", async () => {
    const host = new FakeHost(snapshot());
    let changes = 0;
    let atReply = -1;
    let atRun = -1;
    host.handlers.set("orvane.tasks.create", () => {
      atReply = changes;
      return { accepted: true, taskId: "7", bindingEpoch: "9", mcpAuthority: { kind: "ready", selection: "none" }, reason: null };
    });
    host.handlers.set("orvane.tasks.run", () => {
      host.setSnapshot(snapshot({ revision: "3", tasks: [task("7", { currentRunId: "1", currentRunPhase: "running", runs: [run("1", { phase: "running", terminal: null })] })] }));
      return { accepted: true, taskId: "7", runId: "1", reason: null };
    });
    const invoke = host.invoke.bind(host);
    host.invoke = (command, payload) => {
      if (command === "orvane.tasks.run") atRun = changes;
      return invoke(command, payload);
    };
    const controller = await mount(host);
    controller.subscribe(() => void (changes += 1));
    await typePrompt("Read notes.txt");
    await click("[data-action=send]");
    // Nothing to render on the way: the run goes out straight after the create's reply.
    expect(atReply).toBeGreaterThanOrEqual(0);
    expect(atRun - atReply).toBe(0);
    expect($(".conversation")?.getAttribute("data-task-id")).toBe("7");
  });

  it("leaves Send free and the typed text in view when a step of a new task's road is refused", async () => {
    const accepted = { accepted: true, taskId: "7", bindingEpoch: "9", mcpAuthority: { kind: "ready", selection: "none" }, reason: null };
    const cases = [
      { name: "create refused", create: () => ({ accepted: false, taskId: null, bindingEpoch: null, mcpAuthority: null, reason: "capacity_reached" }), reason: "capacity_reached", shows: null, runs: 0 },
      { name: "create failed", create: () => Promise.reject(native("HandlerFailed")), reason: "HandlerFailed", shows: null, runs: 0 },
      { name: "run refused", create: () => accepted, run: () => ({ accepted: false, taskId: "7", runId: null, reason: "binding_changed" }), reason: "binding_changed", shows: "7", runs: 1 },
      { name: "run failed", create: () => accepted, run: () => Promise.reject(native("HandlerFailed")), reason: "HandlerFailed", shows: "7", runs: 1 },
    ];
    for (const c of cases) {
      const host = new FakeHost(snapshot());
      host.handlers.set("orvane.tasks.create", () => {
        // A created task is in the next snapshot, without a turn.
        if (c.shows !== null) host.setSnapshot(snapshot({ revision: "3", tasks: [task("7", { binding: { ...(task("7").binding as object), epoch: "9" } })] }));
        return c.create();
      });
      if (c.run) host.handlers.set("orvane.tasks.run", c.run);
      await remount(host);
      await typePrompt("Read notes.txt");
      await click("[data-action=send]");
      expect([c.name, host.count("orvane.tasks.create"), host.count("orvane.tasks.run")]).toEqual([c.name, 1, c.runs]);
      expect([c.name, $(".conversation")?.getAttribute("data-task-id") ?? null]).toEqual([c.name, c.shows]);
      expect([c.name, $("[data-reason-for='composer.send']")?.getAttribute("data-reason")]).toEqual([c.name, c.reason]);
      expect([c.name, ($("textarea[data-input=prompt]") as HTMLTextAreaElement).value]).toEqual([c.name, "Read notes.txt"]);
      expect([c.name, ($("[data-action=send]") as HTMLButtonElement).disabled]).toEqual([c.name, false]);
      if (c.shows !== null) {
        // The text went with the created task: a new task's composer does not offer it again.
        await click("[data-action=new-task]");
        expect([c.name, ($("textarea[data-input=prompt]") as HTMLTextAreaElement).value]).toEqual([c.name, ""]);
      }
    }
  });

  it("creates the task in the approval mode picked for it, else in the application's default", async () => {
    const host = new FakeHost(snapshot());
    let created = 0;
    host.handlers.set("orvane.tasks.create", () => {
      created += 1;
      return { accepted: false, taskId: null, bindingEpoch: null, mcpAuthority: null, reason: "capacity_reached" };
    });
    await mount(host);
    const picker = $("[data-picker=new-task-approval-mode]") as HTMLSelectElement;
    const defaultMode = (snapshot().permissions as { defaultMode: string }).defaultMode;
    expect(picker.value).toBe(defaultMode);
    await typePrompt("first");
    await click("[data-action=send]");
    expect((host.calls.filter((c) => c.command === "orvane.tasks.create")[0]?.payload as { approvalMode: string }).approvalMode).toBe(defaultMode);
    const other = ["manual", "auto_review", "full_access"].find((m) => m !== defaultMode)!;
    await act(async () => {
      picker.value = other;
      picker.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await click("[data-action=send]");
    expect(created).toBe(2);
    expect((host.calls.filter((c) => c.command === "orvane.tasks.create")[1]?.payload as { approvalMode: string }).approvalMode).toBe(other);
  });

  it("shows hostile prompt and model text as text or inert markup", async () => {
    const hostile = run("1", {
      input: { kind: "text", text: '<img src=x onerror="window.__pwnedPrompt=1">' },
      output: { commentary: [], response: 'Done <script>window.__pwnedReply=1</script> [x](javascript:window.__pwnedLink=1)', responseKind: "final", provisional: "", redacted: false, provisionalRedacted: false },
    });
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [hostile] })] }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect($(".user-text")?.textContent).toBe('<img src=x onerror="window.__pwnedPrompt=1">');
    expect(pageContainer().querySelector(".conversation img, .conversation script")).toBeNull();
    const link = $(".assistant a");
    expect(link?.getAttribute("href")).toBeNull();
    expect(link?.getAttribute("data-external-href")).toBeNull();
    const w = window as unknown as Record<string, unknown>;
    expect([w.__pwnedPrompt, w.__pwnedReply, w.__pwnedLink]).toEqual([undefined, undefined, undefined]);
  });

  it("opens web links only through the application", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("1", { output: { ...run("1").output, response: "[site](https://example.invalid/p)" } })] })] }));
    host.handlers.set("orvane.host.links.openExternal", () => ({ outcome: "opened" }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    await click(".assistant a[data-external-href]");
    expect(host.calls.find((c) => c.command === "orvane.host.links.openExternal")?.payload).toEqual({ url: "https://example.invalid/p" });
  });

  it("answers a pending permission request with the chosen decision", async () => {
    const pendingUi = {
      requestId: "11", runId: "2", order: "1", redacted: false, kind: "permission", toolNamespace: "builtin", tool: "Read", toolBinding: "Read",
      args: '{"file_path":"notes.txt"}', availableChoices: ["deny_once", "allow_once"], policyGeneration: "1", canonicalArgumentsDigest: "d", candidate: null,
    };
    const host = new FakeHost(snapshot({ tasks: [task("1", { currentRunId: "2", currentRunPhase: "waiting_ui", runs: [run("2", { phase: "waiting_ui", terminal: null })], pendingUi })] }));
    host.handlers.set("orvane.tasks.respondUi", () => ({ taskId: "1", runId: "2", requestId: "11", answered: true }));
    await mount(host);
    await click("[data-task-id='1'] .task-open");
    expect([...pageContainer().querySelectorAll(".approval button")].map((b) => b.textContent)).toEqual(["Allow once", "Deny"]);
    await click("[data-decision=allow_once]");
    expect(host.calls.find((c) => c.command === "orvane.tasks.respondUi")?.payload).toEqual({ taskId: "1", runId: "2", requestId: "11", kind: "permission", permission: "allow_once" });
  });

  it("marks a completion seen when its task is opened", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { runs: [run("3")], unreadCompletionRunId: "3" })] }));
    host.handlers.set("orvane.tasks.markCompletionSeen", () => ({ taskId: "1", runId: "3", marked: true }));
    await mount(host);
    expect($("[data-task-id='1'] .unseen")).not.toBeNull();
    await click("[data-task-id='1'] .task-open");
    expect(host.calls.find((c) => c.command === "orvane.tasks.markCompletionSeen")?.payload).toEqual({ taskId: "1", runId: "3" });
  });

  it("deletes an archived task only after the page's confirmation", async () => {
    const host = new FakeHost(snapshot({ tasks: [task("1", { archived: true })] }));
    host.handlers.set("orvane.tasks.delete", () => ({ taskId: "1", deleting: true }));
    await mount(host);
    await act(async () => {
      const box = pageContainer().querySelector(".archived-toggle input") as HTMLInputElement;
      box.click();
    });
    await settle();
    await click("[data-task-id='1'] .task-open");
    await click("[data-action=delete]");
    expect(host.count("orvane.tasks.delete")).toBe(0);
    await click("[data-action=cancel-delete]");
    expect($("[data-action=confirm-delete]")).toBeNull();
    await click("[data-action=delete]");
    await click("[data-action=confirm-delete]");
    expect(host.calls.find((c) => c.command === "orvane.tasks.delete")?.payload).toEqual({ taskId: "1" });
  });

  it("offers history recovery with the revision while the snapshot allows it", async () => {
    const s = snapshot({ revision: "42" });
    s.capabilities.taskHistoryRecoveryAvailable = true;
    const host = new FakeHost(s);
    host.handlers.set("orvane.tasks.recoverHistory", () => ({ outcome: "stale_revision" }));
    await mount(host);
    await click("[data-action=recover-history]");
    expect(host.calls.find((c) => c.command === "orvane.tasks.recoverHistory")?.payload).toEqual({ expectedRevision: "42" });
    expect($("[data-reason-for='history.recover']")?.getAttribute("data-reason")).toBe("stale_revision");
  });

  it("says the task history is full, and how to free room, while the snapshot says so", async () => {
    const s = snapshot();
    s.capabilities.taskHistoryFull = true;
    await mount(new FakeHost(s));
    expect($("[data-banner=history-full]")?.textContent).toContain("The task history is full");
    expect($("[data-banner=history-full]")?.textContent).toContain("Delete tasks");
  });

  it("draws its own title bar and drives the window with the chrome generation", async () => {
    const host = new FakeHost(snapshot());
    host.handlers.set("orvane.host.windowChrome.connect", () => chromeDocument("3"));
    host.handlers.set("orvane.host.windowChrome.control", (p) => ({ generation: (p as { generation: string }).generation, handled: true }));
    host.handlers.set("orvane.host.windowChrome.refresh", () => chromeDocument("3", true));
    await mount(host);
    expect($(".titlebar")?.hasAttribute("data-native-window-drag")).toBe(true);
    expect($(".caption-buttons")?.hasAttribute("data-native-window-drag-exclude")).toBe(true);
    await click("[data-chrome=toggle_maximize]");
    await click("[data-chrome=minimize]");
    const controls = host.calls.filter((c) => c.command === "orvane.host.windowChrome.control").map((c) => c.payload);
    expect(controls).toEqual([{ generation: "3", action: "toggle_maximize" }, { generation: "3", action: "minimize" }]);
    expect($("[data-chrome=toggle_maximize]")?.getAttribute("aria-label")).toBe("Restore");
    host.handlers.set("orvane.host.windowChrome.control", () => {
      throw native("StaleWindowChromeDocument");
    });
    await click("[data-chrome=close]");
    expect($("[data-reason-for='chrome']")?.getAttribute("data-reason")).toBe("StaleWindowChromeDocument");
  });

  it("says a snapshot it could not read in words, the reader's fault text only in the tooltip", async () => {
    const host = new FakeHost(snapshot());
    const invoke = host.invoke.bind(host);
    host.invoke = async (command: string, payload?: unknown) => (command === "orvane.workbench.snapshot" ? { nonsense: true } : invoke(command, payload));
    await mount(host);
    const banner = $("[data-banner=snapshot]");
    expect(banner?.textContent).toBe("The workbench could not be read.Retry");
    expect(banner?.getAttribute("title")).toContain('{"nonsense":true}');
  });

  it("says so when the application refuses the contract", async () => {
    const host = new FakeHost(snapshot());
    host.handlers.set("orvane.events.connect", () => ({ accepted: false, contractId: "orvane.renderer-bridge", contractRevision: 1, generation: null, error: "revision_mismatch" }));
    await mount(host);
    expect($("[data-banner=connection]")?.textContent).toBe("Not connected: This page and the application are of different versions: restart the application.Reconnect");
    expect($("[data-banner=connection]")?.getAttribute("title")).toBe("revision_mismatch");
    expect(host.count("orvane.workbench.snapshot")).toBe(0);
  });
});
