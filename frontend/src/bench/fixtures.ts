// Snapshots of a chosen size for the bench: one workspace, one task whose Runs are finished
// turns with a tool call each, and a live last Run.
import { run, snapshot, task, workspace } from "../test/fakeHost";
import type { RunView, TaskView, WorkbenchSnapshot } from "../snapshot/types";

export function benchRun(id: string, live = false, response = ""): RunView {
  return run(id, {
    input: { kind: "text", text: `Question ${id}: what does the file say about building?` },
    output: {
      commentary: [`Reading the notes for question ${id}.`],
      response: live ? response : `The **notes** say the build runs through \`scripts/build\` (turn ${id}).`,
      responseKind: live ? "partial" : "final",
      provisional: "",
      redacted: false,
      provisionalRedacted: false,
    },
    phase: live ? "running" : "completed",
    terminal: live ? null : { outcome: "completed", cause: null, diagnosticDisposition: "absent" },
    tools: [
      {
        id: `toolu_${id}`, order: "1", name: "Read", bash: null,
        presentation: { kind: "read", target: "notes.txt", offset: null, limit: null },
        errorDetail: null, input: '{"file_path":"notes.txt"}', progress: "", content: "build: bash scripts/build\n",
        state: "completed", isError: false, elapsedMs: "3", inputTruncated: false, progressTruncated: false,
        contentTruncated: false, redacted: false, fileRefs: [],
      },
    ],
  }) as unknown as RunView;
}

export function benchTask(runs: number): TaskView {
  const list: RunView[] = [];
  for (let i = 1; i <= runs; ++i) list.push(benchRun(String(i), i === runs, ""));
  return task("1", { runs: list, currentRunId: String(runs), currentRunPhase: "running" }) as unknown as TaskView;
}

/** A snapshot of at least `bytes` bytes of JSON (tasks added until it is that large). */
export function benchSnapshot(bytes: number, first?: TaskView): WorkbenchSnapshot {
  const tasks: TaskView[] = first ? [first] : [];
  const s = snapshot({ tasks });
  if (bytes > 0) {
    const one = task("2", { runs: Array.from({ length: 50 }, (_, i) => benchRun(String(i + 1))) });
    const size = JSON.stringify(one).length;
    for (let i = 0; i * size < bytes; ++i) tasks.push({ ...(one as unknown as TaskView), id: String(i + 2), recentOrder: String(i + 2) });
  }
  return s;
}

/** MCP servers as the snapshot lists them, each with its tools. */
export function benchMcpServers(count: number, toolsEach: number) {
  return Array.from({ length: count }, (_, i) => ({
    id: `server-${i}`,
    displayName: `Server ${i}`,
    namespace: `server_${i}`,
    transport: "stdio",
    authMode: "none",
    negotiation: "automatic",
    timeoutMs: 30000,
    connection: { kind: "stdio", command: "node", arguments: [`peer-${i}.js`], cwd: null, environment: [] },
    approvalStatus: "approved",
    authorizationStatus: "not_required",
    desiredEnabled: true,
    runtimeStatus: "ready",
    newTaskAccess: "available",
    safeDiagnostic: "",
    connectionTest: { status: "untested", toolCount: 0, issueCount: 0 },
    tools: Array.from({ length: toolsEach }, (_, t) => ({ name: `tool_${t}`, discovered: true, desiredAllowed: true, availableToNewTasks: true })),
  }));
}

const kWords = "the reader keeps each record in order and the writer checks its frame before it lands ";

/** `bytes` bytes of plain prose (no Markdown but the words). */
function prose(bytes: number, seed: string): string {
  let s = `${seed}: `;
  while (s.length < bytes) s += kWords;
  return s.slice(0, bytes);
}

/** A finished Run of a full task as the seeded history holds it: a 120-byte input, a 900-byte
 *  answer after one commentary piece, one Read call with 240 bytes of content. */
export function fullRun(taskId: string, id: string): RunView {
  const r = benchRun(id) as unknown as Record<string, unknown>;
  r.input = { kind: "text", text: prose(120, `Task ${taskId} question ${id}`) };
  r.output = { ...(r.output as object), response: prose(900, `Answer ${id}`) };
  (r.tools as Array<Record<string, unknown>>)[0]!.content = prose(240, `notes ${id}`);
  return r as unknown as RunView;
}

/** A full workbench: `seeded` tasks of `runs` finished Runs in workspace 1 ("seeded"), and
 *  `turns` tasks of one Run in workspace 2, the last of them live (its answer `response`). */
export function fullWorkbench(seeded: number, runs: number, turns: number, response: string): WorkbenchSnapshot {
  const tasks: TaskView[] = [];
  for (let t = 1; t <= seeded; ++t)
    tasks.push(task(String(t), { title: `Fix the reader ${t}`, runs: Array.from({ length: runs }, (_, i) => fullRun(String(t), String(i + 1))) }) as unknown as TaskView);
  for (let t = seeded + 1; t <= seeded + turns; ++t) {
    const live = t === seeded + turns;
    const r = fullRun(String(t), "1") as unknown as Record<string, unknown>;
    if (live) {
      r.phase = "running";
      r.terminal = null;
      r.output = { ...(r.output as object), response, responseKind: "partial" };
    }
    tasks.push(task(String(t), { workspaceId: "2", title: `Turn ${t}`, runs: [r], ...(live ? { currentRunId: "1", currentRunPhase: "running" } : {}) }) as unknown as TaskView);
  }
  return snapshot({ tasks, workspaces: [workspace("1", { displayName: "seeded" }), workspace("2", { displayName: "turns" })] });
}
