// The three walls a user meets and the counts shown before each: the turns one task holds
// ("runsPerTask"), the task places of the workbench ("taskCapacity", archived tasks included) and
// the task history's byte budget ("taskHistoryBytesUsed" of "taskHistoryBytesLimit"). The
// application answers each with the one word "capacity_reached"; which wall it was follows from
// the snapshot the refused call was made on.
import type { TaskView, WorkbenchSnapshot } from "../snapshot/types";

function limitOf(snapshot: WorkbenchSnapshot | null, key: string): number | null {
  const n = Number(snapshot?.capabilities?.[key] ?? NaN);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export interface Count {
  text: string;
  full: boolean;
  near: boolean;
}

/** The turns a task holds of its limit, "15 of 16 turns"; null when the snapshot names no limit. */
export function taskTurns(snapshot: WorkbenchSnapshot | null, task: TaskView | null): (Count & { used: number; limit: number }) | null {
  const limit = limitOf(snapshot, "runsPerTask");
  if (!task || limit === null) return null;
  const used = (task.runs ?? []).length;
  return { text: `${used} of ${limit} turns`, used, limit, full: used >= limit, near: used >= limit * 0.8 };
}

/** True when the task holds as many Runs as a task may: it takes no further turn. */
export function taskAtTurnLimit(snapshot: WorkbenchSnapshot | null, task: TaskView | null): boolean {
  return taskTurns(snapshot, task)?.full === true;
}

/** True when every task place is used (archived tasks keep theirs). */
export function taskPlacesFull(snapshot: WorkbenchSnapshot | null): boolean {
  const capacity = limitOf(snapshot, "taskCapacity");
  return snapshot !== null && capacity !== null && (snapshot.tasks ?? []).length >= capacity;
}

/** How full the task history's byte budget is, "Task history 62% full", from half full on;
 *  null before that or when the snapshot names no budget. */
export function historyFill(snapshot: WorkbenchSnapshot | null): Count | null {
  const limit = limitOf(snapshot, "taskHistoryBytesLimit");
  const used = Number(snapshot?.capabilities?.taskHistoryBytesUsed ?? NaN);
  if (limit === null || !Number.isFinite(used) || used < limit / 2) return null;
  const percent = Math.min(100, Math.floor((used * 100) / limit));
  const full = snapshot?.capabilities?.taskHistoryFull === true;
  return { text: `Task history ${percent}% full`, full, near: full || percent >= 75 };
}

/** The page's word for a "capacity_reached" refusal: of a Run (or a queued input) of `task`, or of
 *  a new task (`task` null with `creating`). Any other reason stays as it is. */
export function capacityReason(snapshot: WorkbenchSnapshot | null, reason: string, task: TaskView | null, creating = false): string {
  if (reason !== "capacity_reached") return reason;
  if (!creating && taskAtTurnLimit(snapshot, task)) return "turn_limit";
  if (creating && taskPlacesFull(snapshot)) return "task_limit";
  if (snapshot?.capabilities?.taskHistoryFull === true) return "history_no_room";
  return reason;
}
