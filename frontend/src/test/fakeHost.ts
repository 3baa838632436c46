// Tests only: a stand-in for the native side of the bridge that speaks its wire form. It keeps a
// snapshot document and serves it the way the application does (an id, its byte length, then
// base64 slices of at most 262,144 bytes, each encoded on its own), answers the connection and
// window-chrome methods, and lets a test answer any other method or fail it with a native error.
import type { OrbelBridge } from "../bridge/bridge";
import type { WorkbenchSnapshot } from "../snapshot/types";

export const kChunkBytes = 262_144;

export class NativeError extends Error {
  code = "handler_failed";
}

export type Handler = (payload: unknown) => unknown | Promise<unknown>;

export class FakeHost implements OrbelBridge {
  calls: Array<{ command: string; payload: unknown }> = [];
  handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(d: unknown) => void>>();
  private document = new Uint8Array();
  private lastId = 0;
  /** Called before each chunk is served: a test may replace the document mid-read. */
  beforeChunk: ((offset: number) => void) | null = null;
  /** Commands whose calls wait, unanswered, until their hold is released. */
  private holds = new Map<string, Promise<void>>();

  constructor(snapshot?: object) {
    if (snapshot) this.setSnapshot(snapshot);
    this.handlers.set("orvane.events.connect", () => ({
      accepted: true,
      contractId: "orvane.renderer-bridge",
      contractRevision: 1,
      generation: "1",
      error: null,
      attachmentInput: { mode: "file_bytes", maxChunkBytes: "131072" },
    }));
    this.handlers.set("orvane.events.disconnect", (p) => ({ generation: (p as { generation: string }).generation, detached: true }));
    this.handlers.set("orvane.host.windowChrome.connect", () => chromeDocument("1"));
  }

  setSnapshot(snapshot: object | string): void {
    this.document = new TextEncoder().encode(typeof snapshot === "string" ? snapshot : JSON.stringify(snapshot));
  }

  /** Makes the current snapshot unreadable, as a newer snapshot request does. */
  invalidate(): void {
    this.lastId += 1;
  }

  emit(name: string, detail: unknown): void {
    for (const l of [...(this.listeners.get(name) ?? [])]) l(detail);
  }

  on(name: string, callback: (detail: unknown) => void): () => void {
    const set = this.listeners.get(name) ?? new Set();
    set.add(callback);
    this.listeners.set(name, set);
    return () => set.delete(callback);
  }

  /** Holds every later call of `command` unanswered until the returned function is called. */
  hold(command: string): () => void {
    let release!: () => void;
    this.holds.set(command, new Promise<void>((r) => (release = r)));
    return () => {
      this.holds.delete(command);
      release();
    };
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }

  async invoke(command: string, payload?: unknown): Promise<unknown> {
    this.calls.push({ command, payload });
    await Promise.resolve();
    const held = this.holds.get(command);
    if (held) await held;
    if (command === "orvane.workbench.snapshot") {
      this.lastId += 1;
      return { snapshotId: String(this.lastId), bytes: this.document.length, chunkBytes: kChunkBytes };
    }
    if (command === "orvane.workbench.snapshot.chunk") {
      const p = payload as { snapshotId: string; offset: string };
      const offset = Number(p.offset);
      this.beforeChunk?.(offset);
      if (p.snapshotId !== String(this.lastId)) throw native("StaleSnapshot");
      if (offset >= this.document.length) throw native("InvalidBridgePayload");
      const slice = this.document.subarray(offset, Math.min(this.document.length, offset + kChunkBytes));
      return { snapshotId: p.snapshotId, offset, bytes: slice.length, data: toBase64(slice) };
    }
    const h = this.handlers.get(command);
    if (!h) throw native("NotImplemented");
    return h(payload);
  }
}

export function native(name: string): NativeError {
  return new NativeError(name);
}

export function chromeDocument(generation: string, maximized = false) {
  return {
    generation,
    insets: { top: 40, left: 0, bottom: 0, right: 0 },
    buttons: { x: 0, y: 0, width: 0, height: 0 },
    rendererControls: true,
    maximized,
  };
}

// ---- snapshot builders ----

export function run(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    conversationCoverage: "included",
    checkpoint: "covered",
    checkpointFailure: null,
    phase: "completed",
    permissionProfile: "approval_required",
    permissionInteraction: "interactive",
    execution: { generation: "1", protocol: "anthropic_messages", model: "m" },
    elapsedMs: "10",
    submittedAtUnixMs: "1",
    finishedAtUnixMs: "2",
    input: { kind: "text", text: `question ${id}` },
    output: { commentary: [], response: `answer ${id}`, responseKind: "final", provisional: "", redacted: false, provisionalRedacted: false },
    activity: null,
    terminal: { outcome: "completed", cause: null, diagnosticDisposition: "absent" },
    usage: { input: "0", output: "0", cacheRead: "0", cacheCreation: "0" },
    tools: [],
    fileChanges: null,
    ...over,
  };
}

export function task(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    recentOrder: id,
    title: `Task ${id}`,
    approvalRevision: "1",
    availableApprovalModes: ["manual", "auto_review", "full_access"],
    approvalChange: null,
    approvalResult: null,
    queuedInput: null,
    queuedInputResult: null,
    workspaceId: "1",
    permissionProfile: "approval_required",
    approvalMode: "manual",
    permissionReviewState: "idle",
    binding: { epoch: "5", availability: "available", protocol: "anthropic_messages", model: "m", executionGeneration: "3", unavailableReason: null },
    modelSelectionAvailability: "available",
    mcpAuthority: { kind: "ready", selection: "none" },
    lifecycle: "open",
    deletionStatus: "idle",
    continuationAvailable: true,
    continuationUnavailableReason: null,
    continuationRecoveryAvailable: false,
    archived: false,
    unreadCompletionRunId: null,
    restorePermission: null,
    activeOperation: null,
    currentRunId: "0",
    currentRunPhase: null,
    context: { pressure: null, lastAutoCompact: null },
    runs: [],
    compacts: [],
    pendingUi: null,
    uiHistory: [],
    ...over,
  };
}

export function workspace(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    epoch: "2",
    kind: "manual",
    displayName: `ws${id}`,
    canonicalRoot: `/work/ws${id}`,
    redacted: false,
    authorization: "available",
    lastRemovalFailure: null,
    recentOrder: id,
    signals: { running: 0, attention: 0, failedOrInterrupted: 0 },
    ...over,
  };
}

export function snapshot(over: Record<string, unknown> = {}): WorkbenchSnapshot {
  return {
    revision: "1",
    capabilities: { taskHistoryPersistence: true, taskHistoryPersistenceHealth: "ready", taskHistoryRecoveryAvailable: false },
    permissions: { availableProfiles: ["approval_required", "full_access"], defaultProfile: "approval_required", availableModes: ["manual", "auto_review", "full_access"], defaultMode: "manual" },
    account: {},
    models: { availability: "ready", persistenceHealth: "ready", providers: [], defaultSelection: { sourceId: "p1", modelId: "m" }, selectionRevision: "4", customProviders: [] },
    newTaskAdmission: { available: true, reason: "none", activeModelRef: { sourceId: "p1", modelId: "m" }, activeGeneration: "3", activeSelectionRevision: "4", state: "ready" },
    automaticWorkspaceRoot: { generation: "1", mode: "system_default", canonicalRoot: "/state/workspaces", health: "ready", redacted: false, canChoose: true, canReset: false, canRetry: false },
    skillCatalog: {},
    skillManagement: {},
    mcp: {},
    workspaces: [workspace("1")],
    scheduledTasks: [],
    tasks: [],
    ...over,
  } as unknown as WorkbenchSnapshot;
}

/** Standard padded base64 of bytes, as the native side writes it. */
export function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}
