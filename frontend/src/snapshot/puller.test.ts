import { describe, expect, it } from "vitest";
import { FakeHost, kChunkBytes, native, snapshot } from "../test/fakeHost";
import { compareRevisions, kChunksAhead, kPassedOverInARow, kStaleRestarts, pullSnapshot, pullSnapshotUnlessPassed, SnapshotPuller, type PullResult } from "./puller";

describe("snapshot pull", () => {
  it("reads every chunk in order, each decoded on its own", async () => {
    const big = snapshot({ revision: "9", filler: "q".repeat(3 * kChunkBytes) });
    const host = new FakeHost(big);
    const r = await pullSnapshot(host);
    expect(r.snapshot.revision).toBe("9");
    expect(r.text).toBe(JSON.stringify(big));
    const offsets = host.calls.filter((c) => c.command === "orvane.workbench.snapshot.chunk").map((c) => (c.payload as { offset: string }).offset);
    expect(offsets).toEqual(["0", "262144", "524288", "786432"]);
  });

  it("asks one chunk ahead with the first and then keeps a bounded window of chunks asked ahead", async () => {
    const big = snapshot({ revision: "9", filler: "q".repeat((kChunksAhead + 4) * kChunkBytes) });
    const host = new FakeHost(big);
    const invoke = host.invoke.bind(host);
    let open = 0;
    const openWhenAsked: number[] = [];
    host.invoke = async (command, payload) => {
      if (command === "orvane.workbench.snapshot.chunk") openWhenAsked.push(open++);
      try {
        return await invoke(command, payload);
      } finally {
        if (command === "orvane.workbench.snapshot.chunk") --open;
      }
    };
    const r = await pullSnapshot(host);
    expect(r.text).toBe(JSON.stringify(big));
    const offsets = host.calls.filter((c) => c.command === "orvane.workbench.snapshot.chunk").map((c) => Number((c.payload as { offset: string }).offset));
    expect(offsets).toEqual(Array.from({ length: kChunksAhead + 5 }, (_, k) => k * kChunkBytes));
    // The second is asked with the first still open; once the first is read the window fills
    // and never grows past kChunksAhead besides the one being read.
    expect(openWhenAsked.slice(0, 2)).toEqual([0, 1]);
    expect(Math.max(...openWhenAsked)).toBe(kChunksAhead);
  });

  it("asks no chunk past the end, whatever the snapshot's size", async () => {
    // A document of exactly one, two and three chunks, one byte over three, and a small one.
    for (const bytes of [kChunkBytes, 2 * kChunkBytes, 3 * kChunkBytes, 3 * kChunkBytes + 1, 40]) {
      const head = '{"revision":"9","filler":"';
      const doc = head + "q".repeat(bytes - head.length - 2) + '"}';
      const host = new FakeHost();
      host.setSnapshot(doc);
      const failed: string[] = [];
      const invoke = host.invoke.bind(host);
      host.invoke = (command, payload) => {
        const reply = invoke(command, payload);
        reply.catch((e: Error) => failed.push(`${command} ${JSON.stringify(payload)}: ${e.message}`));
        return reply;
      };
      const r = await pullSnapshot(host);
      expect(r.text).toBe(doc);
      const offsets = host.calls.filter((c) => c.command === "orvane.workbench.snapshot.chunk").map((c) => Number((c.payload as { offset: string }).offset));
      expect(offsets).toEqual(Array.from({ length: Math.ceil(bytes / kChunkBytes) }, (_, k) => k * kChunkBytes));
      await new Promise((done) => setTimeout(done, 0));
      expect(failed).toEqual([]);
    }
  });

  it("reads chunks shorter than the head announces without the one asked ahead", async () => {
    // The head says twice the size the chunks come in: the chunk asked ahead is not where the
    // next one starts, so that one is asked again at the right offset.
    const big = snapshot({ revision: "9", filler: "q".repeat(3 * kChunkBytes) });
    const host = new FakeHost(big);
    const invoke = host.invoke.bind(host);
    host.invoke = async (command, payload) => {
      const reply = await invoke(command, payload);
      return command === "orvane.workbench.snapshot" ? { ...(reply as object), chunkBytes: 2 * kChunkBytes } : reply;
    };
    const r = await pullSnapshot(host);
    expect(r.text).toBe(JSON.stringify(big));
  });

  it("drops the chunk asked ahead by a pull that ended: its failure is nobody's and the next pull reads its own bytes", async () => {
    // Revision 4 is passed once its second chunk is read; the third, asked ahead, is answered
    // only while the next pull reads, and then fails as a chunk of a replaced snapshot.
    const host = new FakeHost(snapshot({ revision: "4", filler: "q".repeat(4 * kChunkBytes) }));
    let announced = "4";
    let answerLate: (() => void) | null = null;
    const invoke = host.invoke.bind(host);
    host.invoke = (command, payload) => {
      const offset = Number((payload as { offset?: string } | undefined)?.offset ?? -1);
      if (command === "orvane.workbench.snapshot.chunk" && offset === 2 * kChunkBytes && answerLate === null) {
        announced = "5";
        return new Promise((resolve, reject) => (answerLate = () => invoke(command, payload).then(resolve, reject)));
      }
      if (command === "orvane.workbench.snapshot.chunk" && offset === kChunkBytes && answerLate !== null) answerLate();
      return invoke(command, payload);
    };
    expect(await pullSnapshotUnlessPassed(host, (rev) => compareRevisions(announced, rev) > 0)).toBeNull();
    const newer = snapshot({ revision: "5", filler: "z".repeat(3 * kChunkBytes) });
    host.setSnapshot(newer);
    const r = await pullSnapshotUnlessPassed(host, (rev) => compareRevisions(announced, rev) > 0);
    expect(r?.text).toBe(JSON.stringify(newer));
    expect(answerLate).not.toBeNull();
  });

  it("starts over when the snapshot was replaced while it was read, with a chunk asked ahead failing too", async () => {
    const host = new FakeHost(snapshot({ revision: "2", filler: "q".repeat(3 * kChunkBytes) }));
    let replaced = false;
    host.beforeChunk = (offset) => {
      if (offset === kChunkBytes && !replaced) {
        replaced = true;
        host.setSnapshot(snapshot({ revision: "3", filler: "r".repeat(2 * kChunkBytes) }));
        host.invalidate();
      }
    };
    const r = await pullSnapshot(host);
    expect(r.snapshot.revision).toBe("3");
    expect(host.count("orvane.workbench.snapshot")).toBe(2);
    await new Promise((done) => setTimeout(done, 0));
  });

  it("starts over when the snapshot was replaced while it was read", async () => {
    const host = new FakeHost(snapshot({ revision: "2", filler: "q".repeat(kChunkBytes) }));
    let replaced = false;
    host.beforeChunk = (offset) => {
      if (offset > 0 && !replaced) {
        replaced = true;
        host.setSnapshot(snapshot({ revision: "3" }));
        host.invalidate();
      }
    };
    const r = await pullSnapshot(host);
    expect(r.snapshot.revision).toBe("3");
    expect(host.count("orvane.workbench.snapshot")).toBe(2);
  });

  it("gives up after a bounded number of restarts and passes other errors on", async () => {
    const host = new FakeHost(snapshot());
    host.beforeChunk = () => host.invalidate();
    await expect(pullSnapshot(host)).rejects.toThrow("StaleSnapshot");
    expect(host.count("orvane.workbench.snapshot")).toBe(kStaleRestarts + 1);

    const down = new FakeHost(snapshot());
    down.invoke = async () => {
      throw native("RuntimeUnavailable");
    };
    await expect(pullSnapshot(down)).rejects.toThrow("RuntimeUnavailable");
  });
});

describe("a pull that stops once its snapshot is passed", () => {
  const chunkOffsets = (host: FakeHost) =>
    host.calls.filter((c) => c.command === "orvane.workbench.snapshot.chunk").map((c) => (c.payload as { offset: string }).offset);

  it("reads no chunk after the one that names a passed revision, and asks with the revision the document starts with", async () => {
    const host = new FakeHost(snapshot({ revision: "12", filler: "q".repeat(3 * kChunkBytes) }));
    const asked: string[] = [];
    const r = await pullSnapshotUnlessPassed(host, (rev) => (asked.push(rev), rev === "12"));
    expect(r).toBeNull();
    // The second was asked with the first; nothing after it.
    expect(chunkOffsets(host)).toEqual(["0", "262144"]);
    expect(asked).toEqual(["12"]);
  });

  it("stops at the chunk during which the revision came to be passed, and before the parse of a whole one", async () => {
    const host = new FakeHost(snapshot({ revision: "4", filler: "q".repeat((kChunksAhead + 6) * kChunkBytes) }));
    let announced = "4";
    host.beforeChunk = (offset) => {
      if (offset === 2 * kChunkBytes) announced = "5";
    };
    expect(await pullSnapshotUnlessPassed(host, (rev) => compareRevisions(announced, rev) > 0)).toBeNull();
    // No chunk is asked past the window of the one read when the revision was passed.
    const asked = chunkOffsets(host).map(Number);
    expect(asked).toEqual(Array.from({ length: asked.length }, (_, k) => k * kChunkBytes));
    expect(asked.length).toBeLessThanOrEqual(3 + kChunksAhead);

    // One chunk, passed once read: the text after the revision is never parsed.
    const broken = new FakeHost();
    broken.setSnapshot('{"revision":"7", not json');
    expect(await pullSnapshotUnlessPassed(broken, (rev) => rev === "7")).toBeNull();
    await expect(pullSnapshotUnlessPassed(broken, () => false)).rejects.toThrow();
  });

  it("reads every chunk when the revision is never passed or the document does not start with one", async () => {
    for (const doc of [
      snapshot({ revision: "3", filler: "q".repeat(kChunkBytes) }),
      { capabilities: {}, revision: "3", filler: "q".repeat(kChunkBytes) },
    ]) {
      const host = new FakeHost(doc);
      const passedWhenAsked = (rev: string) => rev !== "3";
      const r = await pullSnapshotUnlessPassed(host, passedWhenAsked);
      expect(r?.text).toBe(JSON.stringify(doc));
      expect(chunkOffsets(host)).toEqual(["0", "262144"]);
    }
  });

  it("the puller stops reading a passed snapshot and shows the newer one", async () => {
    const host = new FakeHost(snapshot({ revision: "1" }));
    const shown: string[] = [];
    const p = new SnapshotPuller(host, { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: () => {} });
    await p.request();
    // Revision 2's snapshot is read when 3 is announced: its later chunks are not read, and the
    // next snapshot request is answered with revision 3.
    host.setSnapshot(snapshot({ revision: "2", filler: "q".repeat((kChunksAhead + 4) * kChunkBytes) }));
    let moved = false;
    host.beforeChunk = (offset) => {
      if (offset === 2 * kChunkBytes && !moved) {
        moved = true;
        void p.announce("3");
      }
    };
    const invoke = host.invoke.bind(host);
    host.invoke = (command, payload) => {
      if (command === "orvane.workbench.snapshot" && moved) host.setSnapshot(snapshot({ revision: "3" }));
      return invoke(command, payload);
    };
    const before = host.calls.length;
    await p.announce("2");
    expect(shown).toEqual(["1", "3"]);
    const later = host.calls.slice(before).map((c) => c.command.replace("orvane.workbench.", ""));
    // The chunks asked ahead with the second are the last ones asked of revision 2.
    const chunks = (n: number) => Array.from({ length: n }, () => "snapshot.chunk");
    expect(later).toEqual(["snapshot", ...chunks(2 + kChunksAhead), "snapshot", "snapshot.chunk"]);
  });
});

describe("a puller whose every snapshot is passed while it is read", () => {
  it("still shows every third one, never more than two passed over in a row, and ends on the latest", async () => {
    const host = new FakeHost(snapshot({ revision: "1" }));
    const shown: string[] = [];
    const p = new SnapshotPuller(host, { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: () => {} });
    await p.request();
    // Each snapshot request is answered at the next revision, and while its first chunk is read
    // the one after is announced, up to revision 7.
    let revision = 1;
    const invoke = host.invoke.bind(host);
    host.invoke = (command, payload) => {
      if (command === "orvane.workbench.snapshot") host.setSnapshot(snapshot({ revision: String(++revision), filler: "q".repeat(2 * kChunkBytes) }));
      return invoke(command, payload);
    };
    host.beforeChunk = (offset) => {
      if (offset === 0 && revision < 7) void p.announce(String(revision + 1));
    };
    await p.announce("2");
    expect(kPassedOverInARow).toBe(2);
    expect(shown).toEqual(["1", "4", "7"]);
    expect(p.shownRevision).toBe("7");
  });

  it("reaches the latest revision when the pull after a passed one fails", async () => {
    const host = new FakeHost(snapshot({ revision: "1" }));
    const shown: string[] = [];
    const errors: string[] = [];
    const p = new SnapshotPuller(host, { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: (e) => errors.push((e as Error).message) });
    await p.request();
    let revision = 2;
    let failing: "stale" | "down" | null = null;
    let stale = 0;
    const invoke = host.invoke.bind(host);
    host.invoke = async (command, payload) => {
      if (command === "orvane.workbench.snapshot") host.setSnapshot(snapshot({ revision: String(revision), filler: "q".repeat(2 * kChunkBytes) }));
      if (command === "orvane.workbench.snapshot.chunk" && failing === "down") throw native("RuntimeUnavailable");
      return invoke(command, payload);
    };
    host.beforeChunk = (offset) => {
      if (offset !== 0) return;
      if (revision === 2 || revision === 5) {
        // This one is passed once its first chunk is read: the next revision is announced.
        failing = revision === 2 ? "stale" : "down";
        void p.announce(String(++revision));
      } else if (failing === "stale") {
        // The next one is replaced at every read until the pull gives up; a change announced
        // meanwhile pulls once more.
        host.invalidate();
        if (++stale === kStaleRestarts + 1) {
          failing = null;
          void p.announce(String(++revision));
        }
      }
    };
    await p.announce("2");
    expect(shown).toEqual(["1", "4"]);
    expect(errors).toEqual(["StaleSnapshot"]);
    // A pull that fails for another reason keeps the last whole snapshot; the next change shows.
    revision = 5;
    await p.announce("5");
    expect(shown).toEqual(["1", "4"]);
    expect(errors).toEqual(["StaleSnapshot", "RuntimeUnavailable"]);
    failing = null;
    revision = 7;
    await p.announce("7");
    expect(shown).toEqual(["1", "4", "7"]);
  });
});

describe("snapshot puller", () => {
  function gatedPull() {
    // Each pull waits until the test releases it, answering the revision it was given.
    const pending: Array<() => void> = [];
    const revisions: string[] = [];
    let next = "1";
    const pull = (): Promise<PullResult> =>
      new Promise((resolve) => {
        const rev = next;
        revisions.push(rev);
        pending.push(() => resolve({ snapshot: snapshot({ revision: rev }), text: "", bytes: 1 }));
      });
    return {
      pull,
      setNext: (r: string) => (next = r),
      release: async () => {
        pending.shift()?.();
        await new Promise((r) => setTimeout(r, 0));
      },
      revisions,
      get waiting() {
        return pending.length;
      },
    };
  }

  it("runs one pull at a time and one more for everything announced meanwhile", async () => {
    const g = gatedPull();
    const shown: string[] = [];
    const p = new SnapshotPuller(new FakeHost(), { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: () => {} }, g.pull);
    void p.request();
    void p.announce("2");
    void p.announce("3");
    void p.announce("4");
    expect(g.waiting).toBe(1);
    g.setNext("4");
    await g.release();
    expect(g.waiting).toBe(1);
    await g.release();
    expect(g.waiting).toBe(0);
    expect(shown).toEqual(["1", "4"]);
    expect(p.shownRevision).toBe("4");
  });

  it("pulls once more for a request without a revision made while a pull runs", async () => {
    const g = gatedPull();
    const p = new SnapshotPuller(new FakeHost(), { onSnapshot: () => {}, onError: () => {} }, g.pull);
    void p.request();
    void p.request();
    void p.request();
    await g.release();
    expect(g.waiting).toBe(1);
    await g.release();
    expect(g.waiting).toBe(0);
    expect(g.revisions.length).toBe(2);
  });

  it("pulls no more for revisions announced during a pull that its snapshot already reaches", async () => {
    const g = gatedPull();
    const shown: string[] = [];
    const p = new SnapshotPuller(new FakeHost(), { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: () => {} }, g.pull);
    void p.request();
    await g.release();
    // 4 starts a pull whose snapshot is built at 5; 5, announced while it is read, is in it.
    g.setNext("5");
    void p.announce("4");
    void p.announce("5");
    await g.release();
    expect(shown).toEqual(["1", "5"]);
    expect(g.waiting).toBe(0);
    // One the snapshot does not reach is still pulled, and so is a request, whatever it brings.
    g.setNext("6");
    void p.announce("6");
    void p.announce("7");
    g.setNext("7");
    await g.release();
    expect(g.waiting).toBe(1);
    await g.release();
    g.setNext("8");
    void p.announce("8");
    void p.request();
    await g.release();
    expect(g.waiting).toBe(1);
    await g.release();
    expect(g.revisions).toEqual(["1", "5", "6", "7", "8", "8"]);
    expect(g.waiting).toBe(0);
  });

  it("never shows a snapshot older than the one shown, and skips revisions already shown", async () => {
    const g = gatedPull();
    const shown: string[] = [];
    const p = new SnapshotPuller(new FakeHost(), { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: () => {} }, g.pull);
    g.setNext("5");
    void p.request();
    await g.release();
    g.setNext("4");
    void p.request();
    await g.release();
    expect(shown).toEqual(["5"]);
    void p.announce("5");
    expect(g.waiting).toBe(0);
    g.setNext("6");
    void p.announce("6");
    expect(g.waiting).toBe(1);
    await g.release();
    expect(shown).toEqual(["5", "6"]);
    p.reset();
    g.setNext("1");
    void p.request();
    await g.release();
    expect(shown).toEqual(["5", "6", "1"]);
  });

  it("does not draw a snapshot that a revision announced while it was read passes, never more than two in a row", async () => {
    const g = gatedPull();
    const shown: string[] = [];
    const p = new SnapshotPuller(new FakeHost(), { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: () => {} }, g.pull);
    void p.request();
    await g.release();
    expect(shown).toEqual(["1"]);
    // A turn: revision 2 (behind the run) is overtaken by 3 (its tool step) while it is read, and
    // 3 by 4 (the Run's end): both are passed over and 4 is pulled at once.
    g.setNext("2");
    void p.announce("2");
    void p.announce("3");
    g.setNext("3");
    await g.release();
    expect(shown).toEqual(["1"]);
    expect(g.waiting).toBe(1);
    void p.announce("4");
    g.setNext("4");
    await g.release();
    expect(shown).toEqual(["1"]);
    expect(g.waiting).toBe(1);
    // 4's pull is overtaken by 5 too, but the two before were passed over: 4 is shown, then 5.
    void p.announce("5");
    g.setNext("5");
    await g.release();
    expect(shown).toEqual(["1", "4"]);
    await g.release();
    expect(shown).toEqual(["1", "4", "5"]);
    expect(g.revisions).toEqual(["1", "2", "3", "4", "5"]);
    expect(g.waiting).toBe(0);
    // Drawn, the count starts over: the next overtaken one is passed over again.
    g.setNext("6");
    void p.announce("6");
    void p.announce("7");
    g.setNext("7");
    await g.release();
    expect(shown).toEqual(["1", "4", "5"]);
    await g.release();
    expect(shown).toEqual(["1", "4", "5", "7"]);
    expect(g.waiting).toBe(0);
  });

  it("keeps the last whole snapshot when a pull fails", async () => {
    const host = new FakeHost(snapshot({ revision: "2" }));
    const shown: string[] = [];
    const errors: unknown[] = [];
    const p = new SnapshotPuller(host, { onSnapshot: (r) => shown.push(r.snapshot.revision), onError: (e) => errors.push(e) });
    await p.request();
    host.setSnapshot("{not json");
    await p.request();
    expect(shown).toEqual(["2"]);
    expect(errors.length).toBe(1);
    expect(p.shownRevision).toBe("2");
  });

  it("compares revisions as unsigned decimals", () => {
    expect(compareRevisions("10", "9")).toBe(1);
    expect(compareRevisions("18446744073709551615", "18446744073709551614")).toBe(1);
    expect(compareRevisions("7", "7")).toBe(0);
    expect(compareRevisions("123", "124")).toBe(-1);
  });
});
