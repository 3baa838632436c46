// Pulls the workbench snapshot: "orvane.workbench.snapshot", then its chunks in order until every
// byte has arrived. One pull runs at a time; a change announced while one runs starts exactly one
// more when it ends, unless the snapshot that pull brought already reaches the announced revision
// (the snapshot it passes is then not shown, unless the kPassedOverInARow before it were passed
// over too or none is shown yet), and a snapshot older than the one shown is never shown. A
// snapshot replaced on the native side while it was read ("StaleSnapshot") is pulled again from
// the start.
import { failedWith, type OrbelBridge } from "../bridge/bridge";
import { readSnapshotHead, SnapshotAssembler } from "./assembler";
import { SnapshotReader } from "./reader";
import type { WorkbenchSnapshot } from "./types";

/** How often a pull starts over after "StaleSnapshot" before it gives up: each restart means the
 *  state moved again, and the change that moved it has announced itself for a later pull. */
export const kStaleRestarts = 8;

/** How many chunks a pull keeps asked ahead of the one it reads once the first is read (one with
 *  the first): enough that the native side is not idle while the page decodes, few enough that a
 *  large snapshot never has all its replies waiting in the page at once, nor holds the native
 *  side for more than these at a time. */
export const kChunksAhead = 4;

/** How many pulled snapshots in a row may go undrawn because a newer revision was announced
 *  while each was read; the next is drawn whatever comes, so a stream of changes still shows. A
 *  turn passes over two: the one pulled behind its run and the one of its tool step, which the
 *  Run's end overtakes. */
export const kPassedOverInARow = 2;

export class SnapshotPullError extends Error {}

export interface PullResult {
  snapshot: WorkbenchSnapshot;
  text: string;
  bytes: number;
}

/** One whole pull. Rejects with the native error for anything but "StaleSnapshot". */
export async function pullSnapshot(bridge: OrbelBridge): Promise<PullResult> {
  return (await pullSnapshotUnlessPassed(bridge, () => false)) as PullResult;
}

/** One pull that stops reading, answering null, as soon as `passed` says the snapshot's revision
 *  (read from its first chunk) is passed: the rest of a snapshot that will not be shown is neither
 *  read nor parsed. `passed` is asked after each chunk and once more before the parse, so that a
 *  revision announced at any time while the snapshot is read is seen. `read` makes the snapshot
 *  of the whole text (the puller's keeps the tasks whose text did not change). */
export async function pullSnapshotUnlessPassed(
  bridge: OrbelBridge,
  passed: (revision: string) => boolean,
  read: (text: string) => WorkbenchSnapshot = (text) => JSON.parse(text) as WorkbenchSnapshot,
): Promise<PullResult | null> {
  for (let attempt = 0; ; ++attempt) {
    try {
      const head = readSnapshotHead(await bridge.invoke("orvane.workbench.snapshot", {}));
      const assembler = new SnapshotAssembler(head);
      let revision: string | null = null;
      const ask = (offset: number): Promise<unknown> => {
        const reply = bridge.invoke("orvane.workbench.snapshot.chunk", { snapshotId: head.snapshotId, offset: String(offset) });
        // A chunk asked ahead whose pull ends first is not awaited: its failure is nobody's.
        reply.catch(() => {});
        return reply;
      };
      // Up to kChunksAhead chunks are kept asked ahead of the one read, so that the native side
      // answers the next ones while the last is decoded; with the first only one more is asked,
      // as the first's revision may end the pull. The native side answers each chunk on its own,
      // in the order asked.
      const ahead = new Map<number, Promise<unknown>>();
      let askedTo = 0;
      while (!assembler.complete) {
        const offset = assembler.nextOffset;
        let reply = ahead.get(offset);
        if (reply === undefined) {
          // Chunks shorter than the head announces: what was asked ahead is not where the next
          // one starts, and is left unread.
          ahead.clear();
          reply = ask(offset);
          askedTo = offset;
        } else {
          ahead.delete(offset);
        }
        const window = offset > 0 ? kChunksAhead : 1;
        for (let next = Math.max(askedTo, offset) + head.chunkBytes; ahead.size < window && next < head.bytes; next += head.chunkBytes) {
          ahead.set(next, ask(next));
          askedTo = next;
        }
        assembler.accept(await reply);
        revision ??= assembler.leadingRevision();
        if (revision !== null && !assembler.complete && passed(revision)) return null;
      }
      if (revision !== null && passed(revision)) return null;
      const text = assembler.text();
      return { snapshot: read(text), text, bytes: head.bytes };
    } catch (error) {
      if (failedWith(error, "StaleSnapshot") && attempt < kStaleRestarts) continue;
      throw error;
    }
  }
}

/** Compares two decimal revision texts as unsigned integers. */
export function compareRevisions(a: string, b: string): number {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface PullerEvents {
  /** A whole snapshot that is at least as new as the one shown. */
  onSnapshot(result: PullResult): void;
  /** A pull failed; the state shown stays the last whole snapshot's. */
  onError(error: unknown): void;
}

export class SnapshotPuller {
  private running = false;
  private again = false;
  // The pull owed after the one that runs was asked for without a revision: it is made whatever
  // the snapshot brought says.
  private againWhatever = false;
  private shown: string | null = null;
  private announced: string | null = null;
  private idle: Promise<void> = Promise.resolve();
  /** Keeps, from one pull to the next, the objects of the tasks whose text did not change. */
  private readonly reader = new SnapshotReader();
  private readonly pull: (bridge: OrbelBridge, passed: (revision: string) => boolean) => Promise<PullResult | null>;

  constructor(
    private readonly bridge: OrbelBridge,
    private readonly events: PullerEvents,
    pull?: (bridge: OrbelBridge, passed: (revision: string) => boolean) => Promise<PullResult | null>,
  ) {
    this.pull = pull ?? ((b, passed) => pullSnapshotUnlessPassed(b, passed, (text) => this.reader.read(text)));
  }

  /** The revision of the snapshot shown, or null before the first. */
  get shownRevision(): string | null {
    return this.shown;
  }

  /** A change event: pulls when its revision is newer than the one shown (or unknown). */
  announce(revision: string | null): Promise<void> {
    if (revision !== null && /^[0-9]+$/.test(revision)) {
      if (this.announced === null || compareRevisions(revision, this.announced) > 0) this.announced = revision;
      if (this.shown !== null && compareRevisions(revision, this.shown) <= 0 && !this.running) return this.idle;
    }
    return this.schedule(revision === null || !/^[0-9]+$/.test(revision));
  }

  /** Pulls now, or once more after the pull that runs. Resolves when no pull is left to run. */
  request(): Promise<void> {
    return this.schedule(true);
  }

  private schedule(whatever: boolean): Promise<void> {
    if (this.running) {
      this.again = true;
      if (whatever) this.againWhatever = true;
      return this.idle;
    }
    this.running = true;
    this.idle = this.loop();
    return this.idle;
  }

  /** Forgets the revision shown, so that the next snapshot is taken whatever it says (a new
   *  connection starts its revisions over). */
  reset(): void {
    this.shown = null;
    this.announced = null;
  }

  private async loop(): Promise<void> {
    let lagPulls = 0;
    let passedOver = 0; // snapshots passed over since the last one drawn
    try {
      do {
        this.again = false;
        this.againWhatever = false;
        try {
          // A snapshot that a revision announced while it was read already passes is not drawn
          // when the page shows one: the newer one is pulled at once instead of after a render
          // the next one replaces, and the pull stops reading it as soon as that is known. Never
          // more than kPassedOverInARow in a row, so a stream of changes still shows.
          const passes = (revision: string): boolean =>
            this.shown !== null &&
            passedOver < kPassedOverInARow &&
            this.announced !== null &&
            compareRevisions(this.announced, revision) > 0;
          const result = await this.pull(this.bridge, passes);
          if (result === null) {
            ++passedOver;
            this.again = true;
            continue;
          }
          const revision = typeof result.snapshot.revision === "string" ? result.snapshot.revision : "0";
          if (passes(revision)) {
            ++passedOver;
            this.again = true;
            continue;
          }
          passedOver = 0;
          if (this.shown === null || compareRevisions(revision, this.shown) >= 0) {
            this.shown = revision;
            this.events.onSnapshot(result);
          }
          // Revisions announced while it was read that this snapshot already reaches owe no pull:
          // a second one would bring the same state and hold back the drawing of this one.
          if (this.again && !this.againWhatever && this.announced !== null && compareRevisions(this.announced, revision) <= 0)
            this.again = false;
          // An announced revision the snapshot does not reach yet: one more pull, not an endless chase.
          if (this.announced !== null && compareRevisions(this.announced, this.shown ?? "0") > 0 && lagPulls++ < 1)
            this.again = true;
        } catch (error) {
          this.events.onError(error);
        }
      } while (this.again);
    } finally {
      this.running = false;
    }
  }
}
