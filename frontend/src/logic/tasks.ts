// What the task list shows: the tasks of one workspace, newest first, with a state word, the
// completion the user has not opened yet, and which of rename, archive, restore and delete the
// task allows now.
import { compareRevisions } from "../snapshot/puller";
import type { RunView, TaskView, WorkbenchSnapshot } from "../snapshot/types";

export function tasksOfWorkspace(
  snapshot: WorkbenchSnapshot | null,
  workspaceId: string | null,
  archived: boolean,
): TaskView[] {
  if (!snapshot || workspaceId === null) return [];
  return (snapshot.tasks ?? [])
    .filter((t) => t.workspaceId === workspaceId && t.archived === archived)
    .sort((a, b) => compareRevisions(b.recentOrder, a.recentOrder) || compareRevisions(b.id, a.id));
}

export function findTask(snapshot: WorkbenchSnapshot | null, taskId: string | null): TaskView | null {
  if (!snapshot || taskId === null) return null;
  return (snapshot.tasks ?? []).find((t) => t.id === taskId) ?? null;
}

/** The latest Run of a task by id (Runs are listed in the task's order, not sorted). */
export function latestRun(task: TaskView): RunView | null {
  let best: RunView | null = null;
  for (const r of task.runs ?? []) if (best === null || compareRevisions(r.id, best.id) > 0) best = r;
  return best;
}

export type TaskState =
  | "deleting"
  | "delete_failed"
  | "closing"
  | "needs_approval"
  | "running"
  | "stopping"
  | "queued"
  | "compacting"
  | "completed"
  | "stopped"
  | "cancelled"
  | "interrupted"
  | "failed"
  | "idle";

export function taskState(task: TaskView): TaskState {
  if (task.deletionStatus === "deleting") return "deleting";
  if (task.deletionStatus === "failed") return "delete_failed";
  if (task.pendingUi !== null || task.currentRunPhase === "waiting_ui") return "needs_approval";
  if (task.currentRunPhase === "running") return "running";
  if (task.currentRunPhase === "stopping") return "stopping";
  if (task.currentRunPhase === "queued") return "queued";
  if (task.activeOperation?.kind === "compact") return "compacting";
  if (task.lifecycle === "closing") return "closing";
  const run = latestRun(task);
  if (!run || !run.terminal) return "idle";
  switch (run.terminal.outcome) {
    case "completed":
    case "stopped":
    case "cancelled":
    case "interrupted":
      return run.terminal.outcome;
    default:
      return "failed";
  }
}

export const kTaskStateLabel: Record<TaskState, string> = {
  deleting: "Deleting",
  delete_failed: "Delete failed",
  closing: "Closing",
  needs_approval: "Needs approval",
  running: "Running",
  stopping: "Stopping",
  queued: "Queued",
  compacting: "Compacting",
  completed: "Completed",
  stopped: "Stopped",
  cancelled: "Cancelled",
  interrupted: "Interrupted",
  failed: "Failed",
  idle: "New",
};

/** The completed Run the user has not opened yet, or null. */
export function unseenCompletion(task: TaskView): string | null {
  return task.unreadCompletionRunId ?? null;
}

export interface TaskActions {
  rename: boolean;
  archive: boolean;
  restore: boolean;
  delete: boolean;
}

/** Deletion starts only from an archived task; a task that is being deleted or closed takes no
 *  further change of its own. */
export function taskActions(task: TaskView): TaskActions {
  const settled = task.deletionStatus !== "deleting" && task.lifecycle !== "closing";
  const busy = task.currentRunPhase !== null || task.activeOperation !== null;
  return {
    rename: settled,
    archive: settled && !task.archived && !busy,
    restore: settled && task.archived,
    delete: settled && task.archived && !busy,
  };
}

/** A title the rename may send: trimmed, not empty. */
export function cleanTitle(text: string): string | null {
  const t = text.trim();
  return t === "" ? null : t;
}

/** A task's title as the list shows it: a title cut from the first prompt ends with "…". */
export function displayTitle(task: TaskView): string {
  const title = task.title;
  if (!title) return "New task";
  let first: RunView | null = null;
  for (const r of task.runs ?? []) if (first === null || compareRevisions(r.id, first.id) < 0) first = r;
  const prompt = (first?.input as { text?: unknown } | undefined)?.text;
  if (typeof prompt !== "string") return title;
  const flat = prompt.replace(/\s+/g, " ").trim();
  return flat.length > title.length && flat.startsWith(title) ? `${title}…` : title;
}

/** The Run whose end the task's checkpoint holds: the latest finished Run the checkpoint covers
 *  (a Run still waiting for its checkpoint, or whose checkpoint failed, is not held by it). */
export function checkpointRun(task: TaskView): RunView | null {
  let best: RunView | null = null;
  for (const r of task.runs ?? [])
    if (r.terminal && r.checkpoint === "covered" && (best === null || compareRevisions(r.id, best.id) > 0)) best = r;
  return best;
}

/** The latest finished Run whose checkpoint could not be written, when no later checkpoint holds the task. */
export function checkpointFailedRun(task: TaskView): RunView | null {
  const held = checkpointRun(task);
  let worst: RunView | null = null;
  for (const r of task.runs ?? [])
    if (r.terminal && r.checkpoint === "failed" && (held === null || compareRevisions(r.id, held.id) > 0) && (worst === null || compareRevisions(r.id, worst.id) > 0))
      worst = r;
  return worst;
}

/** Whether the page offers to restore the task from its checkpoint: its session is not loaded
 *  (or needs recovery) and nothing runs. The application decides; a refusal shows its word. */
export function restoreOffered(task: TaskView): boolean {
  if (task.archived || task.lifecycle === "closing" || task.deletionStatus !== "idle") return false;
  if (task.currentRunPhase !== null || task.activeOperation !== null) return false;
  if ((task.runs ?? []).length === 0) return false;
  const reason = task.continuationUnavailableReason;
  return task.binding.availability !== "available" || reason === "session_recovery_required" || reason === "runtime_unavailable" || reason === "session_recovery_failed";
}

/** A task row's tooltip: the whole first prompt (the title is cut from it), else the title. */
export function taskTooltip(task: TaskView): string {
  let first: RunView | null = null;
  for (const r of task.runs ?? []) if (first === null || compareRevisions(r.id, first.id) < 0) first = r;
  const prompt = (first?.input as { text?: unknown } | undefined)?.text;
  if (typeof prompt === "string" && prompt.trim() !== "") return prompt.trim();
  return task.title || "New task";
}

/** "12 of 50 task places used": every task holds a place, an archived one too; null when the
 *  snapshot names no capacity. */
export function taskPlacesText(snapshot: WorkbenchSnapshot | null): { text: string; full: boolean; near: boolean } | null {
  const capacity = Number(snapshot?.capabilities?.taskCapacity ?? NaN);
  if (!snapshot || !Number.isFinite(capacity) || capacity <= 0) return null;
  const used = (snapshot.tasks ?? []).length;
  return { text: `${used} of ${capacity} task places used`, full: used >= capacity, near: used >= capacity * 0.8 };
}

// A snapshot's values are never written to, and a task whose text did not change keeps its
// object from one snapshot to the next: its row's text is made once.
const kRowTexts = new WeakMap<TaskView, string>();

/** Everything a task's row shows and its controls act on, as one text: two tasks with the same
 *  text draw the same row (the list draws a row again only when its text changed). */
export function taskRowText(task: TaskView): string {
  let text = kRowTexts.get(task);
  if (text === undefined) {
    const a = taskActions(task);
    text = JSON.stringify([task.id, task.title, displayTitle(task), taskTooltip(task), taskState(task), a.rename, a.archive, a.restore, a.delete, task.unreadCompletionRunId ?? null]);
    kRowTexts.set(task, text);
  }
  return text;
}
