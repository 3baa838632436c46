// For the page's tests: every snapshot the puller's reader gives is frozen through and through,
// so that page code writing into a snapshot's values (which the reader shares between
// snapshots: a task whose text did not change keeps its object) fails the test that reaches it.
import { afterEach, beforeEach, vi, type MockInstance } from "vitest";
import { SnapshotReader } from "./reader";

function deepFreeze<T>(value: T): T {
  // A frozen object was frozen whole, as a task kept from an earlier snapshot was.
  if (typeof value !== "object" || value === null || Object.isFrozen(value)) return value;
  Object.freeze(value);
  for (const key of Object.keys(value)) deepFreeze((value as Record<string, unknown>)[key]);
  return value;
}

/** Freezes, around each test of the calling file, what the reader gives. */
export function freezeReadSnapshots(): void {
  let spy: MockInstance | null = null;
  beforeEach(() => {
    const read = SnapshotReader.prototype.read;
    spy = vi.spyOn(SnapshotReader.prototype, "read").mockImplementation(function (this: SnapshotReader, text: string) {
      return deepFreeze(read.call(this, text));
    });
  });
  afterEach(() => {
    spy?.mockRestore();
    spy = null;
  });
}
