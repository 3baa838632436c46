// A pulled snapshot is whole. The puller's reader already keeps the object of every task whose
// text did not change; a snapshot it parsed whole (the first, or one of another form) brings
// every task as new objects. The page keeps the object of the task it shows when the new
// snapshot holds the same value for it, so that the conversation and its panels see the same
// object and skip their work. Only the shown task is compared: walking every task of a full
// workbench costs the page more than drawing it (the task rows compare what each row shows
// instead, in the task list).
import type { WorkbenchSnapshot } from "./types";

const hasOwn = Object.prototype.hasOwnProperty;

/** True when two values parsed from JSON are the same value. */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; ++i) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  let members = 0;
  for (const k in x) {
    // Each member of a must be b's own: reading one b lacks would find its prototype's (a
    // member "__proto__" of a would meet b's prototype, an empty object like {}).
    if (!hasOwn.call(y, k) || !sameJson(x[k], y[k])) return false;
    ++members;
  }
  for (const k in y) {
    void k;
    if (--members < 0) return false;
  }
  return members === 0;
}

/** `next`, with the task `taskId` taken from `prev` when its value there is the same. */
export function keepShownTask(prev: WorkbenchSnapshot | null, next: WorkbenchSnapshot, taskId: string | null): WorkbenchSnapshot {
  if (prev === null || taskId === null || !Array.isArray(prev.tasks) || !Array.isArray(next.tasks)) return next;
  const before = prev.tasks.find((t) => t?.id === taskId);
  const at = next.tasks.findIndex((t) => t?.id === taskId);
  if (before === undefined || at < 0 || !sameJson(before, next.tasks[at])) return next;
  const tasks = [...next.tasks];
  tasks[at] = before;
  return { ...next, tasks };
}
