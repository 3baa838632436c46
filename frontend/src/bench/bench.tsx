// The page's own benchmarks, run in the real web view by the workbench driver (scenario
// "bench"), which prints the figures:
//   - pulling and parsing a 16 MiB snapshot (the chunk calls through a bridge object, base64
//     decoding chunk by chunk, UTF-8 decoding and JSON.parse) against JSON.parse of the same
//     joined text alone;
//   - showing one more streamed piece of the live Run's answer in a conversation of 10 and of
//     1,000 Runs (from the new snapshot to the committed DOM);
//   - the whole page showing a pulled snapshot of a full workbench (47 tasks of 16 Runs and the
//     task of the turn), with the turn's workspace open and with the 47 tasks' workspace open;
//   - the same through the pull, from the last chunk answered to the committed DOM, split into
//     the page's steps (the chunk's decoding, the text and its parse, the snapshot's adoption,
//     the render, the commit and the layout).
// No native side is involved: a bridge object in the page serves the chunks as the
// application writes them.
import { useLayoutEffect } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import type { OrbelBridge } from "../bridge/bridge";
import { ControllerContext, usePageState } from "../app/context";
import { PageController } from "../app/controller";
import { SnapshotAssembler } from "../snapshot/assembler";
import { pullSnapshot, SnapshotPuller } from "../snapshot/puller";
import type { WorkbenchSnapshot } from "../snapshot/types";
import { Conversation, kWindowRuns } from "../views/Conversation";
import { McpPage, mcpCardDraws } from "../views/settings/McpPage";
import { benchMcpServers, benchRun, benchSnapshot, benchTask, fullWorkbench } from "./fixtures";
import { App } from "../views/App";
import { taskRowDraws } from "../views/Tasks";
import "../styles.css";

const kChunk = 262_144;

function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

/** A bridge object serving one document's chunks, encoded beforehand as the native side does. */
function chunkBridge(text: string): OrbelBridge {
  const bytes = new TextEncoder().encode(text);
  const chunks: Array<{ snapshotId: string; offset: number; bytes: number; data: string }> = [];
  for (let o = 0; o < bytes.length; o += kChunk) {
    const slice = bytes.subarray(o, Math.min(bytes.length, o + kChunk));
    chunks.push({ snapshotId: "1", offset: o, bytes: slice.length, data: toBase64(slice) });
  }
  return {
    invoke: async (command: string, payload?: unknown) => {
      if (command === "orvane.workbench.snapshot") return { snapshotId: "1", bytes: bytes.length, chunkBytes: kChunk };
      const offset = Number((payload as { offset: string }).offset);
      return chunks[offset / kChunk];
    },
    on: () => () => {},
  };
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)]!;
}

async function snapshotBench() {
  const text = JSON.stringify(benchSnapshot(16 << 20));
  const bridge = chunkBridge(text);
  const pulls: number[] = [];
  const parses: number[] = [];
  for (let i = 0; i < 7; ++i) {
    let t = performance.now();
    const r = await pullSnapshot(bridge);
    pulls.push(performance.now() - t);
    if (r.bytes !== new TextEncoder().encode(text).length) throw new Error("the pull lost bytes");
    t = performance.now();
    JSON.parse(text);
    parses.push(performance.now() - t);
  }
  const pull = median(pulls);
  const parse = median(parses);
  return { bytes: text.length, pullAndParseMs: pull, jsonParseMs: parse, ratio: pull / parse };
}

/** A conversation of `runs` Runs opened (from the selection to the committed DOM and its layout)
 *  in a fresh root with the window of the last Runs (`windowRuns`) or with every Run (Infinity,
 *  as the page drew it before). */
function openConversation(runs: number, windowRuns: number) {
  const container = document.getElementById("root")!;
  container.textContent = "";
  // No selection kept from an earlier page: the task is opened below, and that is what is timed.
  localStorage.removeItem("orvane.selection");
  const controller = new PageController(null);
  const root = createRoot(container);
  const base = benchSnapshot(0, benchTask(runs));
  const show = (s: WorkbenchSnapshot) => controller.applyPulled({ snapshot: s, text: "", bytes: 0 });
  flushSync(() => {
    root.render(
      <ControllerContext.Provider value={controller}>
        <Conversation windowRuns={windowRuns} />
      </ControllerContext.Provider>,
    );
  });
  flushSync(() => show(base));
  if (controller.getState().selectedTaskId !== null) throw new Error("a task was open before the bench opened it");
  const t0 = performance.now();
  flushSync(() => controller.selectTask("1"));
  // The layout of what was drawn belongs to opening it.
  void container.getBoundingClientRect().height;
  void (container.querySelector(".conversation") as HTMLElement | null)?.scrollHeight;
  const openMs = performance.now() - t0;
  return { container, root, base, show, openMs };
}

/** A conversation of `runs` Runs: opening it (the first open, and the median of `opens` opens,
 *  each in a fresh root: the page's clock is coarse and one open is easily disturbed), then one
 *  more streamed piece of the live Run's answer (one paragraph, or with `paragraphs` a new
 *  paragraph every fifth piece). */
async function conversationBench(runs: number, windowRuns = kWindowRuns, opens = 1, paragraphs = false) {
  const openTimes: number[] = [];
  let opened = openConversation(runs, windowRuns);
  openTimes.push(opened.openMs);
  for (let i = 1; i < opens; ++i) {
    opened.root.unmount();
    opened = openConversation(runs, windowRuns);
    openTimes.push(opened.openMs);
  }
  const { container, root, base, show } = opened;
  const firstOpenMs = openTimes[0]!;
  const openMs = median(openTimes);
  let t0 = 0;
  const elements = container.querySelectorAll("*").length;
  const times: number[] = [];
  let response = "";
  const snapshots: WorkbenchSnapshot[] = [];
  for (let i = 0; i < 60; ++i) {
    response += paragraphs ? `${i > 0 && i % 5 === 0 ? "\n\n" : ""}Piece ${i} of the answer. ` : `piece ${i} of the answer. `;
    // A fresh document each time, as a pull gives: no object is shared with the last one.
    const next = structuredClone(base);
    const task = next.tasks[0]!;
    task.runs[task.runs.length - 1] = benchRun(String(runs), true, response);
    next.revision = String(i + 2);
    snapshots.push(next);
  }
  // Timed in groups of ten: the page's clock is coarse (about a millisecond).
  for (let g = 0; g < snapshots.length; g += 10) {
    t0 = performance.now();
    for (const next of snapshots.slice(g, g + 10)) flushSync(() => show(next));
    times.push((performance.now() - t0) / 10);
  }
  const shown = container.querySelectorAll(".run").length;
  root.unmount();
  const want = Math.min(runs, windowRuns);
  if (shown !== want) throw new Error(`${shown} runs shown of ${want}`);
  return { openMs, firstOpenMs, appendMs: median(times), elements };
}

/** One server's status changed in a settings page of `servers` MCP servers with 16 tools each:
 *  from the new snapshot to the committed DOM, and how many cards were drawn again. */
function mcpBench(servers: number) {
  const container = document.getElementById("root")!;
  container.textContent = "";
  const controller = new PageController(null);
  const root = createRoot(container);
  const base = benchSnapshot(0);
  (base as Record<string, unknown>).mcp = { availability: "ready", managementHealth: "ready", operation: "idle", configurationApply: "idle", authorizationOperation: { kind: "idle" }, desiredGeneration: "3", runtimeAlignment: "current", redacted: false, servers: benchMcpServers(servers, 16) };
  const show = (s: WorkbenchSnapshot) => controller.applyPulled({ snapshot: s, text: "", bytes: 0 });
  flushSync(() => {
    root.render(
      <ControllerContext.Provider value={controller}>
        <McpPage />
      </ControllerContext.Provider>,
    );
  });
  flushSync(() => show(base));
  const snapshots: WorkbenchSnapshot[] = [];
  for (let i = 0; i < 200; ++i) {
    const next = structuredClone(base);
    const list = (next as unknown as { mcp: { servers: Array<{ runtimeStatus: string }> } }).mcp.servers;
    list[i % servers]!.runtimeStatus = i % 2 === 0 ? "unreachable" : "ready";
    next.revision = String(i + 2);
    snapshots.push(next);
  }
  const times: number[] = [];
  const drawsBefore = mcpCardDraws.count;
  // Timed in groups of twenty: the page's clock is coarse.
  for (let g = 0; g < snapshots.length; g += 20) {
    const t = performance.now();
    for (const next of snapshots.slice(g, g + 20)) flushSync(() => show(next));
    times.push((performance.now() - t) / 20);
  }
  const draws = (mcpCardDraws.count - drawsBefore) / snapshots.length;
  const tools = container.querySelectorAll("[data-tool]").length;
  root.unmount();
  if (tools !== servers * 16) throw new Error(`${tools} tools shown of ${servers * 16}`);
  return { ms: median(times), cardsDrawnPerUpdate: draws };
}

/** The whole page with a full workbench: 47 tasks of 16 finished Runs in one workspace and the
 *  task of the turn, whose live Run's answer grows by one piece in each new snapshot. `open` is
 *  the workspace shown: the turn's own ("turns", as a turn of app_turn.py), or the 47 tasks'
 *  ("seeded", the live task among them, so that the list shows 48 rows). Each snapshot is parsed
 *  from its text beforehand, as a pull gives it (no object shared with the last one); what is
 *  timed is the page showing it, from the pulled snapshot to the committed DOM and its layout. */
function fullWorkbenchBench(open: "turns" | "seeded") {
  const container = document.getElementById("root")!;
  container.textContent = "";
  localStorage.removeItem("orvane.selection");
  const controller = new PageController(null);
  const root = createRoot(container);
  const make = (response: string, revision: number) => {
    const s = fullWorkbench(47, 16, 1, response);
    if (open === "seeded") s.tasks[s.tasks.length - 1]!.workspaceId = "1";
    s.revision = String(revision);
    return JSON.stringify(s);
  };
  const show = (text: string | WorkbenchSnapshot) =>
    controller.applyPulled({ snapshot: typeof text === "string" ? (JSON.parse(text) as WorkbenchSnapshot) : text, text: "", bytes: 0 });
  flushSync(() => {
    root.render(
      <ControllerContext.Provider value={controller}>
        <App />
      </ControllerContext.Provider>,
    );
  });
  flushSync(() => show(make("", 1)));
  flushSync(() => controller.selectWorkspace(open === "turns" ? "2" : "1"));
  flushSync(() => controller.selectTask("48"));
  let response = "";
  const snapshots: WorkbenchSnapshot[] = [];
  let bytes = 0;
  for (let i = 0; i < 40; ++i) {
    response += `piece ${i} of the answer. `;
    const text = make(response, i + 2);
    bytes = text.length;
    snapshots.push(JSON.parse(text) as WorkbenchSnapshot);
  }
  const times: number[] = [];
  const drawsBefore = taskRowDraws.count;
  // Timed in groups of five: the page's clock is coarse.
  for (let g = 0; g < snapshots.length; g += 5) {
    const t = performance.now();
    for (const next of snapshots.slice(g, g + 5)) {
      flushSync(() => show(next));
      void container.getBoundingClientRect().height;
      void (container.querySelector(".conversation") as HTMLElement | null)?.scrollHeight;
    }
    times.push((performance.now() - t) / 5);
  }
  const rowsDrawn = (taskRowDraws.count - drawsBefore) / snapshots.length;
  const rows = container.querySelectorAll("[data-task-id].task").length;
  const shownText = container.querySelector(".conversation .run.live .assistant")?.textContent ?? "";
  root.unmount();
  if (!shownText.includes("piece 39 of the answer.")) throw new Error("the last piece of the answer is not shown");
  return { ms: median(times), rows, rowsDrawn, bytes };
}

/** When the render of the last snapshot began and ended and when its commit was done: the first
 *  and the last component of the tree read the page's state, so they render first and last. */
const marks = { lastChunk: 0, parsed: 0, applied: 0, renderStart: 0, renderEnd: 0, committed: 0 };

function RenderStart() {
  usePageState();
  marks.renderStart = performance.now();
  return null;
}

function RenderEnd() {
  usePageState();
  marks.renderEnd = performance.now();
  useLayoutEffect(() => {
    marks.committed = performance.now();
  });
  return null;
}

/** The whole page showing each of `count` pulled snapshots of the full workbench (the live Run's
 *  answer one piece longer in each), through the puller as the page pulls: from the last chunk
 *  answered to the committed DOM and its layout, and each step's share of it (means over the
 *  snapshots, as the page's clock is coarse). The text's decoding and its parse alone are timed
 *  on the same document beside it. */
async function fullWorkbenchPullBench(open: "turns" | "seeded", count = 24) {
  const container = document.getElementById("root")!;
  container.textContent = "";
  localStorage.removeItem("orvane.selection");
  const controller = new PageController(null);
  const root = createRoot(container);
  const docs: Array<{ bytes: number; chunks: Array<{ snapshotId: string; offset: number; bytes: number; data: string }> }> = [];
  let response = "";
  for (let i = 0; i <= count; ++i) {
    if (i > 0) response += `piece ${i} of the answer. `;
    const s = fullWorkbench(47, 16, 1, response);
    if (open === "seeded") s.tasks[s.tasks.length - 1]!.workspaceId = "1";
    s.revision = String(i + 1);
    const bytes = new TextEncoder().encode(JSON.stringify(s));
    const chunks = [];
    for (let o = 0; o < bytes.length; o += kChunk) {
      const slice = bytes.subarray(o, Math.min(bytes.length, o + kChunk));
      chunks.push({ snapshotId: String(i + 1), offset: o, bytes: slice.length, data: toBase64(slice) });
    }
    docs.push({ bytes: bytes.length, chunks });
  }
  let current = 0;
  const bridge: OrbelBridge = {
    invoke: async (command: string, payload?: unknown) => {
      const doc = docs[current]!;
      if (command === "orvane.workbench.snapshot") return { snapshotId: String(current + 1), bytes: doc.bytes, chunkBytes: kChunk };
      const at = Number((payload as { offset: string }).offset) / kChunk;
      if (at === doc.chunks.length - 1) marks.lastChunk = performance.now();
      return doc.chunks[at];
    },
    on: () => () => {},
  };
  const puller = new SnapshotPuller(bridge, {
    onSnapshot: (r) => {
      marks.parsed = performance.now();
      controller.applyPulled(r);
      marks.applied = performance.now();
    },
    onError: (e) => {
      throw e;
    },
  });
  flushSync(() => {
    root.render(
      <ControllerContext.Provider value={controller}>
        <RenderStart />
        <App />
        <RenderEnd />
      </ControllerContext.Provider>,
    );
  });
  await puller.request();
  flushSync(() => controller.selectWorkspace(open === "turns" ? "2" : "1"));
  flushSync(() => controller.selectTask("48"));
  const sum = { decodeAndParse: 0, adoption: 0, toRender: 0, render: 0, commit: 0, layout: 0 };
  const wholes: number[] = [];
  for (current = 1; current <= count; ++current) {
    await puller.request();
    void container.getBoundingClientRect().height;
    void (container.querySelector(".conversation") as HTMLElement | null)?.scrollHeight;
    const laidOut = performance.now();
    if (marks.renderStart < marks.applied || marks.committed < marks.renderEnd) throw new Error("the snapshot was not drawn after it was applied");
    sum.decodeAndParse += marks.parsed - marks.lastChunk;
    sum.adoption += marks.applied - marks.parsed;
    sum.toRender += marks.renderStart - marks.applied;
    sum.render += marks.renderEnd - marks.renderStart;
    sum.commit += marks.committed - marks.renderEnd;
    sum.layout += laidOut - marks.committed;
    wholes.push(laidOut - marks.lastChunk);
  }
  const shownText = container.querySelector(".conversation .run.live .assistant")?.textContent ?? "";
  root.unmount();
  if (!shownText.includes(`piece ${count} of the answer.`)) throw new Error("the last piece of the answer is not shown");
  // The text's decoding and its parse alone, on the last document.
  const texts: number[] = [];
  const parses: number[] = [];
  for (let i = 0; i < 7; ++i) {
    const doc = docs[count]!;
    const assembler = new SnapshotAssembler({ snapshotId: String(count + 1), bytes: doc.bytes, chunkBytes: kChunk });
    for (const chunk of doc.chunks) assembler.accept(chunk);
    let t = performance.now();
    const text = assembler.text();
    texts.push(performance.now() - t);
    t = performance.now();
    JSON.parse(text);
    parses.push(performance.now() - t);
  }
  const mean = (x: number) => x / count;
  return {
    bytes: docs[count]!.bytes,
    wholeMs: median(wholes),
    decodeAndParseMs: mean(sum.decodeAndParse),
    adoptionMs: mean(sum.adoption),
    toRenderMs: mean(sum.toRender),
    renderMs: mean(sum.render),
    commitMs: mean(sum.commit),
    layoutMs: mean(sum.layout),
    textAloneMs: median(texts),
    jsonParseAloneMs: median(parses),
  };
}

async function main() {
  const out = document.getElementById("bench-result")!;
  // "bench.html#full" runs the full workbench's cases alone (the driver runs every case).
  const fullOnly = location.hash === "#full";
  try {
    const nativeBase64 = typeof (new Uint8Array(1) as unknown as { setFromBase64?: unknown }).setFromBase64 === "function";
    const fullTurns = fullWorkbenchBench("turns");
    const fullSeeded = fullWorkbenchBench("seeded");
    const pullTurns = await fullWorkbenchPullBench("turns");
    const pullSeeded = await fullWorkbenchPullBench("seeded");
    const paragraphs = await conversationBench(10, kWindowRuns, 1, true);
    const full = {
      liveAnswerOfParagraphs: { appendMs: paragraphs.appendMs },
      fullWorkbench: { bytes: fullTurns.bytes, turnsOpenMs: fullTurns.ms, turnsRows: fullTurns.rows, seededOpenMs: fullSeeded.ms, seededRows: fullSeeded.rows, seededRowsDrawnPerUpdate: fullSeeded.rowsDrawn },
      fullWorkbenchPull: { turns: pullTurns, seeded: pullSeeded },
    };
    let result: object = { nativeBase64, ...full };
    if (!fullOnly) {
      const snapshot = await snapshotBench();
      const ten = await conversationBench(10);
      const thousand = await conversationBench(1000, kWindowRuns, 7);
      const everyRun = await conversationBench(1000, Infinity);
      const four = mcpBench(4);
      const sixtyFour = mcpBench(64);
      result = {
        nativeBase64,
        snapshot,
        conversation: {
          tenMs: ten.appendMs,
          thousandMs: thousand.appendMs,
          ratio: thousand.appendMs / ten.appendMs,
          thousandOpenMs: thousand.openMs,
          thousandFirstOpenMs: thousand.firstOpenMs,
          thousandElements: thousand.elements,
          everyRunOpenMs: everyRun.openMs,
          everyRunAppendMs: everyRun.appendMs,
          everyRunElements: everyRun.elements,
        },
        ...full,
        mcp: { fourMs: four.ms, sixtyFourMs: sixtyFour.ms, ratio: sixtyFour.ms / four.ms, cardsDrawnPerUpdate: sixtyFour.cardsDrawnPerUpdate },
      };
    }
    out.textContent = JSON.stringify(result);
    (window as unknown as { __benchResult?: unknown }).__benchResult = result;
  } catch (e) {
    out.textContent = `failed: ${(e as Error).message}`;
    (window as unknown as { __benchResult?: unknown }).__benchResult = { error: String((e as Error).message) };
  }
}

void main();
