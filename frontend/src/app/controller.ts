// The page's controller: it holds the connection, the last whole snapshot and what the user has
// selected, and performs every call the views ask for. What it shows of the application is only
// what the last whole snapshot says; a call's own reply only tells whether it was taken (a
// refusal's reason is kept beside the control that made the call) and the change itself arrives
// with the next snapshot.
import { call, failureName, hostBridge, type CallOutcome, type OrbelBridge } from "../bridge/bridge";
import { approvalModePayload, composerState, createPayload, newTaskRunPayload, nextOperationId, queuePayload, runPayload, selectModelPayload, withdrawPayload, type ModelChoice, type TaskInput } from "../logic/composer";
import { skillCatalogFor, skillInvocation } from "../logic/skillInvocation";
import { respondPayload, type ApprovalChoice } from "../logic/approvals";
import { beginAddPayload, beginReceivePayload, chipsOfDraft, chunkPayload, clipboardAddPayload, chunksOf, readAttachmentInput, readBytes, readyChips, runInput, type AttachmentChip, type AttachmentInput } from "../logic/attachments";
import { findTask, tasksOfWorkspace } from "../logic/tasks";
import { capacityReason } from "../logic/capacity";
import { observeLiveRuns } from "../logic/conversation";
import { SnapshotPuller, type PullResult } from "../snapshot/puller";
import { keepShownTask } from "../snapshot/reuse";
import type { TaskView, WorkbenchSnapshot, WorkspaceView } from "../snapshot/types";

export const kContract = { contractId: "orvane.renderer-bridge", contractRevision: 1 } as const;

export type ConnectionState = "connecting" | "connected" | "refused" | "no_bridge" | "failed";

export interface ChromeState {
  generation: string;
  maximized: boolean;
  insets: { top: number; left: number; bottom: number; right: number };
}

export interface PageState {
  connection: ConnectionState;
  connectionDetail: string | null;
  snapshot: WorkbenchSnapshot | null;
  snapshotBytes: number;
  snapshotError: string | null;
  selectedWorkspaceId: string | null;
  selectedTaskId: string | null;
  /** Why the last call of a control did not do what it asked, by control key. */
  reasons: Record<string, string>;
  /** Calls in flight, by control key. */
  busy: Record<string, boolean>;
  chrome: ChromeState | null;
  confirmDeleteTaskId: string | null;
  /** The settings page shown over the workbench, or null while settings are closed. */
  settingsPage: string | null;
  /** The composer's ready attachments, in the order they came; the next Send takes them. */
  attachments: AttachmentChip[];
  /** The composer's unsent text, one per task ("task:<id>") and one for a new task in each
   *  workspace ("new:<workspace id>"). Kept in memory only. */
  drafts: Record<string, string>;
  /** The draft whose Send the "composer.send" reason refused: only its composer shows it. */
  sendReasonDraft: string | null;
  /** True while the page asks whether to close the window with a Run still going. */
  confirmClose: boolean;
}

const kSelectionKey = "orvane.selection";

/** The last selection, kept in the page's storage so that a restart opens the same task. */
function storedSelection(): { workspaceId: string | null; taskId: string | null } | null {
  try {
    const v = JSON.parse(localStorage.getItem(kSelectionKey) ?? "null") as { workspaceId?: unknown; taskId?: unknown } | null;
    if (!v) return null;
    return { workspaceId: typeof v.workspaceId === "string" ? v.workspaceId : null, taskId: typeof v.taskId === "string" ? v.taskId : null };
  } catch {
    return null;
  }
}

const kDraftsKey = "orvane.drafts";

/** The composers' drafts (each task's and each workspace's new-task draft), kept in the page's
 *  storage (in the application's state folder) so that a restart keeps what was typed. */
function storedDrafts(): Record<string, string> {
  try {
    const v = JSON.parse(localStorage.getItem(kDraftsKey) ?? "null") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v as Record<string, unknown>).filter((e): e is [string, string] => typeof e[1] === "string" && e[1] !== ""));
  } catch {
    return {};
  }
}

type Listener = () => void;

export class PageController {
  private state: PageState = {
    connection: "connecting",
    connectionDetail: null,
    snapshot: null,
    snapshotBytes: 0,
    snapshotError: null,
    selectedWorkspaceId: null,
    selectedTaskId: null,
    reasons: {},
    busy: {},
    chrome: null,
    confirmDeleteTaskId: null,
    settingsPage: null,
    attachments: [],
    drafts: storedDrafts(),
    sendReasonDraft: null,
    confirmClose: false,
  };
  /** The stored selection, applied once to the first snapshot that has its workspace. */
  private restoreSelection = storedSelection();
  /** The completions already marked seen, so that each is marked once. */
  private seenMarked = new Set<string>();
  private listeners = new Set<Listener>();
  private unsubscribers: Array<() => void> = [];
  private generation: string | null = null;
  private puller: SnapshotPuller | null = null;
  private attachmentInput: AttachmentInput = readAttachmentInput(null);
  private nextBatchId = 1;
  /** How many holds keep each control busy. */
  private busyHolds = new Map<string, number>();
  /** Called with every whole snapshot the page shows (the bench measures through it). */
  onSnapshotApplied: ((result: PullResult) => void) | null = null;

  constructor(private readonly bridge: OrbelBridge | null = hostBridge()) {}

  // ---- the store face for React ----
  getState = (): PageState => this.state;
  // Counts the user's selections, so that a Send that is still on its way can tell whether the
  // user went elsewhere meanwhile.
  private selections = 0;
  // The task a Send created whose first turn was taken: the first snapshot that shows it opens
  // it, in the same render that shows the turn, unless the user selected something since the
  // Send (`selections` is the count the Send saw).
  private openWhenShown: { taskId: string; selections: number } | null = null;
  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  private set(patch: Partial<PageState>): void {
    const before = this.state;
    this.state = { ...this.state, ...patch };
    if (before.selectedTaskId !== this.state.selectedTaskId || before.selectedWorkspaceId !== this.state.selectedWorkspaceId) this.storeSelection();
    if (before.drafts !== this.state.drafts) {
      try {
        localStorage.setItem(kDraftsKey, JSON.stringify(this.state.drafts));
      } catch {
        // storage unavailable or full: the drafts stay in memory only
      }
    }
    for (const l of [...this.listeners]) l();
  }
  private setReason(key: string, reason: string | null): void {
    if ((this.state.reasons[key] ?? null) === reason) return; // nothing shown changes
    const reasons = { ...this.state.reasons };
    if (reason === null) delete reasons[key];
    else reasons[key] = reason;
    this.set({ reasons });
  }
  /** A control stays busy while any of its holds is on: a road of several calls (a new task's
   *  create, run and pull) holds it across the calls, each of which holds it too. */
  private setBusy(key: string, busy: boolean): void {
    const holds = Math.max(0, (this.busyHolds.get(key) ?? 0) + (busy ? 1 : -1));
    if (holds === 0) this.busyHolds.delete(key);
    else this.busyHolds.set(key, holds);
    if ((holds > 0) === (this.state.busy[key] === true)) return; // nothing shown changes
    const b = { ...this.state.busy };
    if (busy) b[key] = true;
    else delete b[key];
    this.set({ busy: b });
  }

  private storeSelection(): void {
    if (this.restoreSelection !== null) return; // not before the stored one was tried
    try {
      localStorage.setItem(kSelectionKey, JSON.stringify({ workspaceId: this.state.selectedWorkspaceId, taskId: this.state.selectedTaskId }));
    } catch {
      // storage unavailable: the selection is not kept
    }
  }

  // ---- connection ----
  async start(): Promise<void> {
    const bridge = this.bridge;
    if (!bridge) {
      this.set({ connection: "no_bridge", connectionDetail: "This page runs inside the orvane application." });
      return;
    }
    this.puller = new SnapshotPuller(bridge, {
      onSnapshot: (r) => this.applyPulled(r),
      onError: (e) => this.set({ snapshotError: failureName(e) }),
    });
    this.unsubscribers.push(
      bridge.on("orvane:workbench-changed", (detail) => {
        const rev = (detail as { revision?: unknown } | null)?.revision;
        void this.puller?.announce(typeof rev === "string" ? rev : null);
      }),
      bridge.on("app:activate", () => void this.refresh()),
      // A desktop notice of a waiting task was clicked: the window came forward; open the task.
      bridge.on("orvane:open-task", (detail) => {
        const id = (detail as { taskId?: unknown } | null)?.taskId;
        if (typeof id === "string") void this.openTask(id);
      }),
      bridge.on("shortcut", (detail) => this.onShortcut(detail)),
      bridge.on("drop:files", (detail) => {
        const paths = (detail as { paths?: unknown } | null)?.paths;
        if (Array.isArray(paths) && paths.length > 0) void this.addDropped(paths.filter((p): p is string => typeof p === "string"));
      }),
    );
    void this.connectChrome();
    await this.connect();
  }

  async connect(): Promise<void> {
    const bridge = this.bridge;
    if (!bridge) return;
    this.set({ connection: "connecting", connectionDetail: null });
    try {
      const reply = (await bridge.invoke("orvane.events.connect", kContract)) as { accepted?: boolean; generation?: unknown; error?: unknown };
      if (reply?.accepted === false || typeof reply?.generation !== "string") {
        this.set({ connection: "refused", connectionDetail: typeof reply?.error === "string" ? reply.error : "refused" });
        return;
      }
      this.generation = reply.generation;
      this.attachmentInput = readAttachmentInput(reply);
      // Tokens and batch ids belong to one connection: a new one starts without them.
      this.nextBatchId = 1;
      this.puller?.reset();
      this.set({ connection: "connected", attachments: [] });
      await this.puller?.request();
    } catch (error) {
      this.set({ connection: "failed", connectionDetail: failureName(error) });
    }
  }

  /** Unbinds the page: called when the document unloads. */
  stop(): void {
    for (const u of this.unsubscribers.splice(0)) u();
    const bridge = this.bridge;
    if (!bridge) return;
    if (this.generation !== null) void bridge.invoke("orvane.events.disconnect", { generation: this.generation }).catch(() => {});
    if (this.state.chrome) void bridge.invoke("orvane.host.windowChrome.disconnect", { generation: this.state.chrome.generation }).catch(() => {});
    this.generation = null;
  }

  /** Pulls now, whatever revision was announced. */
  refresh(): Promise<void> {
    return this.puller?.request() ?? Promise.resolve();
  }

  /** Shows a whole pulled snapshot: the puller calls it, and the bench to time the views. */
  applyPulled(r: PullResult): void {
    // The open task keeps its object while its value is the same: its conversation and panels
    // skip their work when another task changed.
    const s = keepShownTask(this.state.snapshot, r.snapshot, this.state.selectedTaskId);
    let { selectedWorkspaceId, selectedTaskId } = this.state;
    const workspaces = s.workspaces ?? [];
    const restore = this.restoreSelection;
    if (restore !== null) {
      // The selection of the last session, when its workspace (and task) are still there.
      if (restore.workspaceId !== null && workspaces.some((w) => w.id === restore.workspaceId)) {
        selectedWorkspaceId = restore.workspaceId;
        const t = findTask(s, restore.taskId);
        if (t && t.workspaceId === restore.workspaceId) selectedTaskId = t.id;
      }
      this.restoreSelection = null;
    }
    if (selectedWorkspaceId !== null && !workspaces.some((w) => w.id === selectedWorkspaceId)) selectedWorkspaceId = null;
    if (selectedWorkspaceId === null && workspaces.length > 0) selectedWorkspaceId = preferredWorkspace(workspaces).id;
    const opening = this.openWhenShown;
    if (opening !== null && opening.selections === this.selections) {
      const created = findTask(s, opening.taskId);
      if (created && created.workspaceId === selectedWorkspaceId) {
        selectedTaskId = created.id;
        this.openWhenShown = null;
      }
    }
    const task = findTask(s, selectedTaskId);
    if (selectedTaskId !== null && (!task || task.workspaceId !== selectedWorkspaceId)) selectedTaskId = null;
    observeLiveRuns(s);
    this.set({ snapshot: s, snapshotBytes: r.bytes, snapshotError: null, selectedWorkspaceId, selectedTaskId });
    this.onSnapshotApplied?.(r);
    // A completion in the open task is seen as it happens: its mark does not stay on.
    const open = this.selectedTask();
    if (open?.unreadCompletionRunId) this.markSeen(open);
  }

  private markSeen(task: TaskView): void {
    const runId = task.unreadCompletionRunId;
    if (!runId || this.seenMarked.has(`${task.id}:${runId}`)) return;
    this.seenMarked.add(`${task.id}:${runId}`);
    void this.run(`task:${task.id}:seen`, "orvane.tasks.markCompletionSeen", { taskId: task.id, runId });
  }

  /** Tasks with a Run going now. */
  liveTasks(): TaskView[] {
    return (this.state.snapshot?.tasks ?? []).filter((t) => t.currentRunPhase !== null && t.currentRunId !== "0");
  }

  /** The window's close control: asks first while a Run is going. */
  requestClose(force = false): Promise<void> {
    if (!force && this.liveTasks().length > 0) {
      this.set({ confirmClose: true });
      return Promise.resolve();
    }
    this.set({ confirmClose: false });
    return this.chromeControl("close");
  }

  cancelClose(): void {
    this.set({ confirmClose: false });
  }

  private onShortcut(detail: unknown): void {
    const id = (detail as { id?: unknown } | null)?.id;
    if ((detail as { command?: unknown } | null)?.command === "settings.open") this.openSettings(this.state.settingsPage ?? "models");
    else if (id === "orvane.newTask" || id === "newTask") this.selectTask(null);
    else if (id === "orvane.refresh" || id === "refresh") void this.refresh();
  }

  openSettings(page: string | null): void {
    this.set({ settingsPage: page });
  }

  // ---- selection ----
  selectWorkspace(id: string | null): void {
    this.selections += 1;
    this.clearAttachReason();
    this.set({ selectedWorkspaceId: id, selectedTaskId: null, confirmDeleteTaskId: null });
  }

  /** Opens a task wherever it is: its workspace is selected first (after a pull, so that a task
   *  that just began waiting is there). */
  async openTask(id: string): Promise<void> {
    await this.refresh();
    const task = findTask(this.state.snapshot, id);
    if (!task) return;
    this.set({ selectedWorkspaceId: task.workspaceId, settingsPage: null });
    this.selectTask(id);
  }

  selectTask(id: string | null): void {
    this.selections += 1;
    this.clearAttachReason();
    this.set({ selectedTaskId: id, confirmDeleteTaskId: null });
    const task = findTask(this.state.snapshot, id);
    if (task && task.unreadCompletionRunId) this.markSeen(task);
  }

  /** The key of the draft the composer shows now. */
  draftKey(): string {
    const { selectedTaskId, selectedWorkspaceId } = this.state;
    return selectedTaskId !== null ? `task:${selectedTaskId}` : `new:${selectedWorkspaceId ?? ""}`;
  }

  setDraft(key: string, text: string): void {
    this.clearAttachReason();
    const drafts = { ...this.state.drafts };
    if (text === "") delete drafts[key];
    else drafts[key] = text;
    this.set({ drafts });
  }

  selectedWorkspace(): WorkspaceView | null {
    const s = this.state.snapshot;
    return s?.workspaces?.find((w) => w.id === this.state.selectedWorkspaceId) ?? null;
  }

  selectedTask(): TaskView | null {
    return findTask(this.state.snapshot, this.state.selectedTaskId);
  }

  // ---- calls ----
  /** One call for one control: the control's reason is cleared, then set when the call is refused.
   *  A taken call is followed by a pull, unless `pull` is false (the caller pulls itself). */
  async run<T = unknown>(key: string, command: string, payload: unknown, pull = true): Promise<T | null> {
    const bridge = this.bridge;
    if (!bridge) return null;
    this.setReason(key, null);
    this.setBusy(key, true);
    try {
      const outcome = await call<T>(bridge, command, payload);
      if (!outcome.ok) {
        this.setReason(key, outcome.reason);
        return null;
      }
      // Not every change announces itself at once: a taken call is followed by a pull.
      if (pull) void this.refresh();
      return outcome.result;
    } finally {
      this.setBusy(key, false);
    }
  }

  /** A choice of the account's model (the model to use, or it as the default). The native side
   *  refuses one as "generation_mismatch" while the account's list of models is not ready,
   *  where trying again cannot help until a refresh succeeds: judged on the snapshot the choice
   *  was made on, that refusal says so instead. */
  async selectSorvikModel(command: string, payload: unknown): Promise<unknown> {
    const snapshot = this.state.snapshot;
    const r = await this.run("sorvik.select", command, payload);
    if (r === null && this.state.reasons["sorvik.select"] === "generation_mismatch") {
      const providers = (snapshot?.models as { providers?: Array<{ id?: string; catalogState?: string }> } | undefined)?.providers ?? [];
      const source = providers.find((p) => p.id === "sorvik");
      if (source !== undefined && source.catalogState !== "ready") this.setReason("sorvik.select", "catalog_not_ready");
    }
    return r;
  }

  async chooseWorkspace(): Promise<void> {
    const r = await this.run<{ selected?: boolean; workspaceId?: string }>("workspaces.choose", "orvane.workspaces.choose", {});
    if (r?.selected && typeof r.workspaceId === "string") {
      await this.refresh();
      this.selectWorkspace(r.workspaceId);
    }
  }

  automaticRoot(action: "choose" | "reset" | "retry"): Promise<unknown> {
    const root = this.state.snapshot?.automaticWorkspaceRoot;
    const method = { choose: "chooseAutomaticRoot", reset: "resetAutomaticRoot", retry: "retryAutomaticRoot" }[action];
    return this.run(`automaticRoot.${action}`, `orvane.workspaces.${method}`, { expectedGeneration: root?.generation ?? "0" });
  }

  rename(task: TaskView, title: string): Promise<unknown> {
    return this.run(`task:${task.id}:rename`, "orvane.tasks.rename", { taskId: task.id, title });
  }

  archive(task: TaskView, archived: boolean): Promise<unknown> {
    return this.run(`task:${task.id}:archive`, "orvane.tasks.archive", { taskId: task.id, archived });
  }

  askDelete(task: TaskView | null): void {
    this.set({ confirmDeleteTaskId: task?.id ?? null });
  }

  async confirmDelete(task: TaskView): Promise<void> {
    this.set({ confirmDeleteTaskId: null });
    await this.run(`task:${task.id}:delete`, "orvane.tasks.delete", { taskId: task.id });
  }

  /** Restores the task's session from its checkpoint (after the page's confirmation). */
  restoreFromCheckpoint(task: TaskView): Promise<unknown> {
    return this.run(`task:${task.id}:restoreCheckpoint`, "orvane.tasks.restore", { taskId: task.id, expectedBindingEpoch: task.binding.epoch });
  }

  recoverHistory(): Promise<unknown> {
    return this.run("history.recover", "orvane.tasks.recoverHistory", { expectedRevision: this.state.snapshot?.revision ?? "0" });
  }

  /** Sends the composer's text: a new task (in approval mode `createMode`, else the
   * application's default) and its first turn, a turn, or a queued input. */
  async send(text: string, createMode?: string, createModel: ModelChoice | null = null): Promise<boolean> {
    // Why a Send was refused belongs to the draft it was refused for: that composer alone shows
    // it, and keeps it while the user looks at other tasks.
    const sentFrom = this.draftKey();
    let refusedDraft = sentFrom;
    const sent = await this.sendFrom(text, createMode, createModel, (key) => (refusedDraft = key));
    this.set({ sendReasonDraft: this.state.reasons["composer.send"] !== undefined ? refusedDraft : null });
    return sent;
  }

  private async sendFrom(text: string, createMode: string | undefined, createModel: ModelChoice | null, movedTo: (draftKey: string) => void): Promise<boolean> {
    this.clearAttachReason();
    const snapshot = this.state.snapshot;
    // One Send at a time: a Send still on its way has the text the next one would send.
    if (!snapshot || text.trim() === "" || this.state.busy["composer.send"] === true) return false;
    const task = this.selectedTask();
    // The chips of the draft being sent: those of another draft stay where they were added.
    const chips = chipsOfDraft(this.state.attachments, this.draftKey());
    // "/name arguments" calls an installed skill of the catalog the task binds (a draft with
    // attachments stays a message).
    const called = chips.length === 0 ? skillInvocation(text, skillCatalogFor(snapshot, task ? task.workspaceId : this.selectedWorkspace()?.id ?? null)) : null;
    const input: TaskInput = called ?? runInput(text, chips);
    let r: unknown;
    if (!task) {
      // Until the new task is shown the composer still shows the text in create mode: Send stays
      // busy from the create to the selection, so that a second Send cannot create a second task.
      const draft = this.draftKey();
      // A selection made while the start is on its way (New task again, another task) stands:
      // the new task is not opened over it, so the next prompt does not land in it.
      const selectionsBefore = this.selections;
      this.setBusy("composer.send", true);
      try {
        const workspace = this.selectedWorkspace();
        const mode = createMode ?? snapshot.permissions?.defaultMode ?? "manual";
        const created = await this.run<{ taskId?: unknown; bindingEpoch?: unknown }>("composer.send", "orvane.tasks.create", createPayload(snapshot, workspace, mode, createModel ? { targetModelRef: createModel.ref, expectedSourceGeneration: createModel.sourceGeneration, expectedCatalogGeneration: createModel.catalogGeneration } : null), false);
        if (!created) this.nameTheWall(snapshot, null, true);
        if (!created || typeof created.taskId !== "string" || typeof created.bindingEpoch !== "string") return false;
        // The create's reply names the new task and its binding epoch: its first turn starts at
        // once, and the snapshot that shows the task (with that turn going) is pulled behind it.
        const running = this.run("composer.send", "orvane.tasks.run", newTaskRunPayload(created.taskId, created.bindingEpoch, input), false);
        const shown = this.refresh();
        r = await running;
        // The turn was taken: the first snapshot that shows the task opens it, so that the task
        // and its turn appear in one render (the native side answers the pull behind the run
        // after the run's reply). A snapshot applied earlier leaves the opening to the end below.
        if (r !== null) this.openWhenShown = { taskId: created.taskId, selections: selectionsBefore };
        await shown;
        if (r === null) this.nameTheWall(snapshot, null);
        const drafts = { ...this.state.drafts };
        let attachments = this.state.attachments;
        if (r === null) {
          // The task exists without its first turn: the composer's text and its chips go with
          // it, to be sent again there, and New task starts empty.
          drafts[`task:${created.taskId}`] = drafts[draft] ?? text;
          movedTo(`task:${created.taskId}`);
          delete drafts[draft];
          attachments = attachments.map((c) => (chips.includes(c) ? { ...c, draft: `task:${created.taskId}` } : c));
        }
        // A task that the snapshot showing it opened already, with nothing to move, needs no change.
        const opened = r !== null && this.state.selectedTaskId === created.taskId;
        if (this.selections !== selectionsBefore) this.set({ drafts, attachments });
        else if (!opened) this.set({ selectedTaskId: created.taskId, drafts, attachments });
      } finally {
        this.openWhenShown = null;
        this.setBusy("composer.send", false);
      }
    } else if (task.currentRunPhase !== null && task.currentRunId !== "0") {
      // A queued input never carries attachments; the chips wait for the next turn.
      if (chips.length > 0) {
        this.setReason("composer.send", "unsupported_input");
        return false;
      }
      r = await this.run("composer.send", "orvane.tasks.queueInput", queuePayload(task, text, nextOperationId(), input));
      if (r === null) this.nameTheWall(snapshot, task);
    } else {
      r = await this.run("composer.send", "orvane.tasks.run", runPayload(task, text, input));
      if (r === null) this.nameTheWall(snapshot, task);
    }
    // The input took the tokens: the chips go with it.
    if (r !== null && chips.length > 0) this.set({ attachments: this.state.attachments.filter((c) => !chips.includes(c)) });
    return r !== null;
  }

  /** A Send refused with "capacity_reached" says which wall it met (the task's turns, the task
   *  places or the task history's room), judged on the snapshot the Send was made on. */
  private nameTheWall(snapshot: WorkbenchSnapshot, task: TaskView | null, creating = false): void {
    const reason = this.state.reasons["composer.send"];
    if (reason === undefined) return;
    const named = capacityReason(snapshot, reason, task, creating);
    if (named !== reason) this.setReason("composer.send", named);
  }

  // ---- attachments ----
  /** A refused attach says why once: the next thing the user does (types, sends, attaches
   *  again, goes to another task) takes the reason away, so it never stays in every task's
   *  composer. */
  private clearAttachReason(): void {
    if (this.state.reasons["composer.attach"] !== undefined) this.setReason("composer.attach", null);
  }

  /** The ready files as chips of `draft` (the draft shown when the files were asked for). */
  private addChips(result: unknown, draft: string): void {
    const chips = readyChips(result).map((c) => ({ ...c, draft }));
    if (chips.length > 0) this.set({ attachments: [...this.state.attachments, ...chips] });
  }

  /** Files chosen in the application's open dialog. */
  async chooseAttachments(): Promise<void> {
    if (!this.mayAttach()) return;
    const draft = this.draftKey();
    this.addChips(await this.run("composer.attach", "orvane.attachments.choose", {}), draft);
  }

  /** False, with the composer's reason shown, while the composer queues: a queued input is
   *  text alone, so a file dropped or chosen then is not taken. */
  private mayAttach(): boolean {
    const task = this.selectedTask();
    const attach = composerState(this.state.snapshot, this.selectedWorkspace(), task).attach;
    if (attach.enabled) return true;
    this.setReason("composer.attach", attach.reason);
    return false;
  }

  /** Files dropped on the window (the "drop:files" event's paths). */
  async addDropped(paths: string[]): Promise<void> {
    if (!this.mayAttach()) return;
    const draft = this.draftKey();
    this.addChips(await this.run("composer.attach", "orvane.attachments.addDropped", { paths }), draft);
  }

  private batch(): { generation: string; batchId: string } | null {
    if (this.generation === null) return null;
    return { generation: this.generation, batchId: String(this.nextBatchId++) };
  }

  /** One step of a transfer under the composer's attach control; its reason is kept there. */
  private async step(command: string, payload: unknown): Promise<CallOutcome> {
    const outcome = await call(this.bridge!, command, payload);
    if (!outcome.ok) this.setReason("composer.attach", outcome.reason);
    return outcome;
  }

  /** Bytes the page holds (pasted or dragged files) through the add methods, or, with
   *  `receive`, through the receive methods: announced, sent in chunks, then finished, which
   *  answers the ready list; a failed step cancels the batch. */
  async transferFiles(files: readonly File[], receive = false): Promise<void> {
    const bridge = this.bridge;
    if (!bridge || files.length === 0 || !this.mayAttach()) return;
    const b = this.batch();
    if (!b) return;
    const draft = this.draftKey();
    const names = receive
      ? { begin: "beginReceive", append: "appendReceive", finish: "finishReceive", cancel: "cancelReceive" }
      : { begin: "beginAdd", append: "appendAdd", finish: "finishAdd", cancel: "cancelAdd" };
    const m = (n: string) => `orvane.attachments.${n}`;
    this.setReason("composer.attach", null);
    this.setBusy("composer.attach", true);
    try {
      const declared = files.map((f) => ({ name: f.name, size: f.size }));
      const begun = await this.step(m(names.begin), receive ? beginReceivePayload(b.generation, b.batchId, declared) : beginAddPayload(b.generation, b.batchId, declared));
      if (!begun.ok) {
        // A rejected begin keeps its batch active on the native side until it is cancelled;
        // without the cancel every later add of this connection would be refused as busy.
        await call(bridge, m(names.cancel), b);
        return;
      }
      for (let i = 0; i < files.length; ++i) {
        let bytes: Uint8Array;
        try {
          bytes = await readBytes(files[i]!);
        } catch {
          this.setReason("composer.attach", "read_failed");
          await call(bridge, m(names.cancel), b);
          return;
        }
        for (const chunk of chunksOf(bytes, this.attachmentInput.maxChunkBytes)) {
          const sent = await this.step(m(names.append), chunkPayload(b.generation, b.batchId, i, chunk));
          if (!sent.ok || (sent.result as { status?: unknown } | null)?.status === "cancelled") {
            await call(bridge, m(names.cancel), b);
            return;
          }
        }
      }
      const finished = await this.step(m(names.finish), b);
      if (!finished.ok) {
        await call(bridge, m(names.cancel), b);
        return;
      }
      this.addChips(finished.result, draft);
    } finally {
      this.setBusy("composer.attach", false);
    }
  }

  /** What another program copied, read by the native side when a paste brought the page no
   *  file: a picture, or the files a file manager copied, added as one batch of the clipboard
   *  source. A refusal says why beside Attach (and the batch is cancelled). True when the
   *  clipboard held nothing to attach, so that the paste's own text can go in instead. */
  async pasteFromClipboard(): Promise<boolean> {
    const bridge = this.bridge;
    if (!bridge || !this.mayAttach()) return false;
    const b = this.batch();
    if (!b) return false;
    const draft = this.draftKey();
    this.setReason("composer.attach", null);
    this.setBusy("composer.attach", true);
    try {
      const added = await this.step("orvane.attachments.beginAdd", clipboardAddPayload(b.generation, b.batchId));
      if (!added.ok) {
        await call(bridge, "orvane.attachments.cancelAdd", b);
        return false;
      }
      if ((added.result as { status?: unknown } | null)?.status === "cancelled") return true;
      this.addChips(added.result, draft);
      return false;
    } finally {
      this.setBusy("composer.attach", false);
    }
  }

  /** Removes a chip and gives its staged file back. */
  async removeAttachment(chip: AttachmentChip): Promise<void> {
    this.set({ attachments: this.state.attachments.filter((c) => c.token !== chip.token) });
    await this.run("composer.attach", "orvane.attachments.release", { token: chip.token });
  }

  withdraw(task: TaskView): Promise<unknown> {
    return this.run("composer.withdraw", "orvane.tasks.withdrawQueuedInput", withdrawPayload(task, nextOperationId()));
  }

  cancel(task: TaskView): Promise<unknown> {
    return this.run("composer.cancel", "orvane.tasks.cancel", { taskId: task.id, runId: task.currentRunId });
  }

  compact(task: TaskView): Promise<unknown> {
    return this.run("composer.compact", "orvane.tasks.compact", { taskId: task.id, expectedBindingEpoch: task.binding.epoch });
  }

  cancelCompact(task: TaskView): Promise<unknown> {
    const id = task.activeOperation?.kind === "compact" ? task.activeOperation.id : "0";
    return this.run("composer.cancelCompact", "orvane.tasks.cancelCompact", { taskId: task.id, operationId: id });
  }

  setApprovalMode(task: TaskView, mode: string): Promise<unknown> {
    return this.run("composer.approvalMode", "orvane.tasks.setApprovalMode", approvalModePayload(task, mode));
  }

  selectModel(task: TaskView, choice: ModelChoice): Promise<unknown> {
    return this.run("composer.model", "orvane.tasks.selectModel", selectModelPayload(task, choice));
  }

  respond(task: TaskView, decision: ApprovalChoice["decision"]): Promise<unknown> {
    if (!task.pendingUi) return Promise.resolve(null);
    return this.run(`task:${task.id}:respond`, "orvane.tasks.respondUi", respondPayload(task, task.pendingUi, decision));
  }

  fileDiff(task: TaskView, runId: string, fileChangeId: string) {
    return this.run<{ status: string; content: string; complete?: boolean; reason?: string }>(
      `diff:${runId}:${fileChangeId}`, "orvane.files.diff", { taskId: task.id, runId, fileChangeId });
  }

  filePreview(task: TaskView, runId: string, fileReferenceId: string) {
    return this.run<{ state: string; content: string; truncated: boolean }>(
      `preview:${runId}:${fileReferenceId}`, "orvane.files.preview", { taskId: task.id, runId, fileReferenceId });
  }

  openLink(href: string): Promise<unknown> {
    return this.run("link", "orvane.host.links.openExternal", { url: href });
  }

  // ---- window chrome ----
  async connectChrome(): Promise<void> {
    const bridge = this.bridge;
    if (!bridge) return;
    try {
      const doc = await bridge.invoke("orvane.host.windowChrome.connect", {});
      this.set({ chrome: readChrome(doc) });
      this.setReason("chrome", null);
    } catch (error) {
      this.set({ chrome: null });
      this.setReason("chrome", failureName(error));
    }
  }

  async chromeControl(action: "minimize" | "toggle_maximize" | "close"): Promise<void> {
    const chrome = this.state.chrome;
    if (!chrome) {
      await this.connectChrome();
      if (!this.state.chrome) return;
    }
    const r = await this.run("chrome", "orvane.host.windowChrome.control", { generation: this.state.chrome!.generation, action });
    if (r !== null && action === "toggle_maximize") {
      // The window manager changes the state a moment later: the page reads the window's real
      // state until it moved (or a while has passed).
      const before = this.state.chrome!.maximized;
      for (let attempt = 0; attempt < 12; ++attempt) {
        try {
          const doc = await this.bridge!.invoke("orvane.host.windowChrome.refresh", { generation: this.state.chrome!.generation });
          this.set({ chrome: readChrome(doc) });
        } catch (error) {
          this.setReason("chrome", failureName(error));
          return;
        }
        if (this.state.chrome?.maximized !== before) return;
        await new Promise((resolve) => setTimeout(resolve, attempt < 4 ? 50 : 200));
      }
    }
  }

  tasksOfSelectedWorkspace(archived: boolean): TaskView[] {
    return tasksOfWorkspace(this.state.snapshot, this.state.selectedWorkspaceId, archived);
  }
}

/** The workspace shown first: the manual one used most recently, else any. */
export function preferredWorkspace(workspaces: WorkspaceView[]): WorkspaceView {
  let best = workspaces[0]!;
  for (const w of workspaces) {
    if (w.kind === "manual" && (best.kind !== "manual" || Number(w.recentOrder) > Number(best.recentOrder))) best = w;
  }
  return best;
}

function readChrome(doc: unknown): ChromeState | null {
  const d = doc as { generation?: unknown; maximized?: unknown; insets?: ChromeState["insets"] } | null;
  if (!d || typeof d.generation !== "string") return null;
  return {
    generation: d.generation,
    maximized: d.maximized === true,
    insets: d.insets ?? { top: 40, left: 0, bottom: 0, right: 0 },
  };
}
