import { describe, expect, it } from "vitest";
import { run, snapshot, task, workspace } from "../test/fakeHost";
import type { TaskView, WorkbenchSnapshot } from "../snapshot/types";
import { approvalChoices, respondPayload } from "./approvals";
import { composerState, createPayload, modelChoices, queuePayload, runPayload, selectModelPayload, withdrawPayload } from "./composer";
import { conversationBlocks, groupBlocks, toolSummary } from "./conversation";
import { baseUrlOfEndpoint } from "./settingsModels";
import { taskActions, taskState, tasksOfWorkspace } from "./tasks";

const T = (over: Record<string, unknown> = {}) => task("4", over) as unknown as TaskView;

describe("task list", () => {
  it("lists one workspace's tasks, newest first, archived apart", () => {
    const s = snapshot({
      tasks: [task("1", { recentOrder: "9" }), task("2", { recentOrder: "10" }), task("3", { workspaceId: "2" }), task("4", { archived: true })],
    });
    expect(tasksOfWorkspace(s, "1", false).map((t) => t.id)).toEqual(["2", "1"]);
    expect(tasksOfWorkspace(s, "1", true).map((t) => t.id)).toEqual(["4"]);
    expect(tasksOfWorkspace(s, null, false)).toEqual([]);
  });

  it("words a task's state from its live Run, its operation and its latest outcome", () => {
    const cases: Array<[string, Record<string, unknown>, string]> = [
      ["no runs", {}, "idle"],
      ["running", { currentRunId: "2", currentRunPhase: "running" }, "running"],
      ["waiting for the user", { currentRunId: "2", currentRunPhase: "waiting_ui" }, "needs_approval"],
      ["compacting", { activeOperation: { kind: "compact", id: "1" } }, "compacting"],
      ["deleting", { deletionStatus: "deleting", currentRunPhase: "running" }, "deleting"],
      ["latest failed though an older completed", { runs: [run("3", { terminal: { outcome: "failed", cause: "provider_failure" } }), run("2")] }, "failed"],
      ["latest completed", { runs: [run("1", { terminal: { outcome: "failed", cause: null } }), run("2")] }, "completed"],
      ["interrupted", { runs: [run("1", { terminal: { outcome: "interrupted", cause: "app_shutdown" } })] }, "interrupted"],
    ];
    for (const [name, over, want] of cases) expect(taskState(T(over)), name).toBe(want);
  });

  it("offers archive to live tasks, and restore and delete only to archived idle ones", () => {
    expect(taskActions(T())).toEqual({ rename: true, archive: true, restore: false, delete: false });
    expect(taskActions(T({ archived: true }))).toEqual({ rename: true, archive: false, restore: true, delete: true });
    expect(taskActions(T({ currentRunPhase: "running", currentRunId: "1" })).archive).toBe(false);
    expect(taskActions(T({ deletionStatus: "deleting", archived: true }))).toEqual({ rename: false, archive: false, restore: false, delete: false });
  });
});

describe("composer", () => {
  const s = snapshot();
  const ws = s.workspaces[0]!;

  it("creates a task while none is selected, unless new tasks are not admitted", () => {
    expect(composerState(s, ws, null)).toMatchObject({ mode: "create", send: { enabled: true } });
    const closed = snapshot({ newTaskAdmission: { ...s.newTaskAdmission, available: false, reason: "credential_unavailable" } });
    expect(composerState(closed, ws, null).send).toEqual({ enabled: false, reason: "credential_unavailable" });
    const replacing = snapshot({ newTaskAdmission: { ...s.newTaskAdmission, available: false, reason: "none", state: "replacing" } });
    expect(composerState(replacing, ws, null).send).toEqual({ enabled: false, reason: "replacing" });
    expect(composerState(null, null, null).send.enabled).toBe(false);
  });

  it("sends to an idle task, queues while a Run is live, and says why it cannot", () => {
    const cases: Array<[string, Record<string, unknown>, string, string | true]> = [
      ["idle", {}, "send", true],
      ["live", { currentRunId: "3", currentRunPhase: "running" }, "queue", true],
      ["live with a queued input", { currentRunId: "3", currentRunPhase: "running", queuedInput: { revision: "1", runId: "3", input: { kind: "text", text: "x" }, state: "waiting", heldReason: null, queuedAtUnixMs: null } }, "queue", "queue_occupied"],
      ["stopping", { currentRunId: "3", currentRunPhase: "stopping" }, "queue", "run_stopping"],
      ["compacting", { activeOperation: { kind: "compact", id: "2" } }, "send", "task_busy"],
      ["archived", { continuationAvailable: false, continuationUnavailableReason: "task_archived" }, "send", "task_archived"],
      ["detached", { binding: { ...T().binding, availability: "unavailable", unavailableReason: "runtime_detached" } }, "send", "runtime_detached"],
    ];
    for (const [name, over, mode, want] of cases) {
      const st = composerState(s, ws, T(over));
      expect(st.mode, name).toBe(mode);
      expect(st.send, name).toEqual(want === true ? { enabled: true } : { enabled: false, reason: want });
    }
    expect(composerState(s, ws, T({ currentRunId: "3", currentRunPhase: "running" })).cancel.enabled).toBe(true);
    expect(composerState(s, ws, T({ runs: [run("1")] })).compact.enabled).toBe(true);
    expect(composerState(s, ws, T()).compact.enabled).toBe(false);
    expect(composerState(s, ws, T({ activeOperation: { kind: "compact", id: "2" } })).cancelCompact.enabled).toBe(true);
  });

  it("builds every payload from the revisions the snapshot gave", () => {
    const t = T({ currentRunId: "8", queuedInput: { revision: "6", runId: "8", input: { kind: "text", text: "q" }, state: "waiting", heldReason: null, queuedAtUnixMs: null } });
    expect(runPayload(t, "hi")).toEqual({ taskId: "4", expectedBindingEpoch: "5", input: { kind: "text", text: "hi" } });
    expect(queuePayload(t, "more", "op-1")).toEqual({ taskId: "4", runId: "8", operationId: "op-1", expectedBindingEpoch: "5", input: { kind: "text", text: "more" } });
    expect(withdrawPayload(t, "op-2")).toEqual({ taskId: "4", operationId: "op-2", runId: "8", revision: "6" });
    expect(createPayload(s, ws, "manual")).toEqual({
      workspace: { kind: "manual", workspaceId: "1", expectedWorkspaceEpoch: "2" },
      approvalMode: "manual",
      modelSelection: null,
      expectedSelectionRevision: "4",
      expectedExecutionGeneration: "3",
      expectedSkillCatalogRevision: null,
      expectedSkillSelectionRevision: null,
    });
    const auto = workspace("9", { kind: "automatic" }) as unknown as WorkbenchSnapshot["workspaces"][number];
    expect(createPayload(s, auto, "auto_review").workspace).toEqual({ kind: "automatic", workspaceId: null, expectedWorkspaceEpoch: null });
  });

  it("lists ready models of enabled providers with the generations a switch names", () => {
    const m = snapshot({
      models: {
        ...snapshot().models,
        providers: [{ id: "sorvik", displayName: "Sorvik", models: [{ id: "s1", displayName: "S1" }], catalogGeneration: "2", sourceGeneration: "1" }],
        customProviders: [
          { id: "c1", displayName: "Mine", enabled: true, sourceGeneration: "7", catalogGeneration: "8", models: [{ id: "a", displayName: "A", ready: true }, { id: "b", displayName: "B", ready: false }] },
          { id: "c2", displayName: "Off", enabled: false, sourceGeneration: "1", catalogGeneration: "1", models: [{ id: "z", displayName: "Z", ready: true }] },
        ],
      },
    });
    const choices = modelChoices(m);
    expect(choices.map((c) => `${c.ref.sourceId}/${c.ref.modelId}`)).toEqual(["sorvik/s1", "c1/a"]);
    expect(selectModelPayload(T(), choices[1]!)).toEqual({
      taskId: "4",
      expectedModel: "m",
      targetModelRef: { sourceId: "c1", modelId: "a" },
      expectedExecutionGeneration: "3",
      expectedSourceGeneration: "7",
      expectedCatalogGeneration: "8",
    });
  });
});

describe("approvals", () => {
  const pending = {
    requestId: "11", runId: "3", order: "1", redacted: false, kind: "permission", toolNamespace: "builtin", tool: "Read",
    toolBinding: "Read", args: "{}", availableChoices: ["deny_once", "deny_session", "allow_session", "allow_once"],
    policyGeneration: "1", canonicalArgumentsDigest: "d", candidate: { ruleId: "r", scope: "exact_arguments" },
  } as const;

  it("offers allow once, allow for the session and deny, in that order, only when listed", () => {
    expect(approvalChoices(pending as never).map((c) => c.label)).toEqual(["Allow once", "Allow for the session", "Deny"]);
    expect(approvalChoices({ ...pending, availableChoices: ["deny_once", "allow_once"] } as never).map((c) => c.decision)).toEqual(["allow_once", "deny_once"]);
    expect(approvalChoices(null)).toEqual([]);
  });

  it("answers the request the snapshot shows with the decision word", () => {
    expect(respondPayload(T(), pending as never, "allow_once")).toEqual({ taskId: "4", runId: "3", requestId: "11", kind: "permission", permission: "allow_once" });
  });
});

describe("conversation", () => {
  it("orders Runs by id and places each compaction after the Run it follows", () => {
    const t = T({
      runs: [run("3"), run("1"), run("2")],
      compacts: [{ operationId: "1", afterRunId: "1", conversationCoverage: "included", phase: "compacted", cause: null, beforeContextTokens: "9", afterContextTokens: "3", usage: {} }],
    });
    expect(conversationBlocks(t).map((b) => b.key)).toEqual(["run:1", "compact:1", "run:2", "run:3"]);
  });

  it("keeps a finished Run's signature across snapshots and changes the live Run's every time", () => {
    const t1 = T({ runs: [run("1"), run("2", { phase: "running", terminal: null })], currentRunId: "2", currentRunPhase: "running" });
    const t2 = JSON.parse(JSON.stringify(t1)) as TaskView;
    const [a1, b1] = conversationBlocks(t1);
    const [a2, b2] = conversationBlocks(t2);
    expect(a1!.sig).toBe(a2!.sig);
    expect(b1!.sig).not.toBe(b2!.sig);
    const excluded = conversationBlocks(T({ runs: [run("1", { conversationCoverage: "excluded" })] }))[0]!;
    expect(excluded.sig).not.toBe(a1!.sig);
  });

  it("groups finished Runs and keeps the live Run and compactions on their own", () => {
    const runs = Array.from({ length: 7 }, (_, i) => run(String(i + 1)));
    runs[6] = run("7", { phase: "running", terminal: null });
    const t = T({
      runs,
      currentRunId: "7",
      currentRunPhase: "running",
      compacts: [{ operationId: "1", afterRunId: "3", conversationCoverage: "included", phase: "compacted", cause: null, beforeContextTokens: "9", afterContextTokens: "3", usage: {} }],
    });
    const groups = groupBlocks(conversationBlocks(t), 2);
    expect(groups.map((g) => (g.kind === "group" ? g.blocks.map((b) => b.run.id).join("+") : g.key))).toEqual([
      "1+2", "3", "compact:1", "4+5", "6", "run:7",
    ]);
    const again = groupBlocks(conversationBlocks(JSON.parse(JSON.stringify(t)) as TaskView), 2);
    expect(again.filter((g) => g.kind === "group").map((g) => g.sig)).toEqual(groups.filter((g) => g.kind === "group").map((g) => g.sig));
  });

  it("sums up a tool call from its typed view", () => {
    const tool = (over: Record<string, unknown>) => ({ bash: null, presentation: null, ...over }) as never;
    expect(toolSummary(tool({ bash: { command: "ls -la", description: null, result: null } }))).toBe("ls -la");
    expect(toolSummary(tool({ presentation: { kind: "read", target: "notes.txt", offset: null, limit: "20" } }))).toBe("notes.txt (from 1, 20 lines)");
    expect(toolSummary(tool({ presentation: { kind: "read", target: "notes.txt", offset: null, limit: null } }))).toBe("notes.txt");
    expect(toolSummary(tool({ presentation: { kind: "grep", pattern: "main", scope: "src", include: "*.c" } }))).toBe("main in src (*.c)");
  });
});

describe("built-in provider base URL", () => {
  it("takes the protocol's request path off a request URL once, and leaves any other URL as it is", () => {
    const cases: Array<[string, string, string, string]> = [
      ["responses", "openai_responses", "https://h.example/v1/responses", "https://h.example/v1"],
      ["messages", "anthropic_messages", "https://h.example/anthropic/v1/messages", "https://h.example/anthropic"],
      ["chat completions", "openai_chat_completions", "https://h.example/v1/chat/completions", "https://h.example/v1"],
      ["gemini has no request path", "gemini_native", "https://h.example/chat/completions", "https://h.example/chat/completions"],
      ["a base URL that ends with the path itself", "openai_chat_completions", "https://h.example/chat/completions/chat/completions", "https://h.example/chat/completions"],
      ["a base URL ending with the messages path", "anthropic_messages", "https://h.example/v1/messages/v1/messages", "https://h.example/v1/messages"],
      ["another protocol's path", "anthropic_messages", "https://h.example/v1/chat/completions", "https://h.example/v1/chat/completions"],
      ["the path not at the end", "openai_responses", "https://h.example/responses/x", "https://h.example/responses/x"],
      ["only part of the path", "anthropic_messages", "https://h.example/messages", "https://h.example/messages"],
      ["an unknown protocol", "other", "https://h.example/responses", "https://h.example/responses"],
    ];
    for (const [what, protocol, endpoint, base] of cases) expect(baseUrlOfEndpoint(protocol, endpoint), what).toBe(base);
  });
});
