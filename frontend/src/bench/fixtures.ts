// Snapshots of a chosen size for the bench: one workspace, one task whose Runs are finished
// turns with a tool call each, and a live last Run.
import { run, snapshot, task } from "../test/fakeHost";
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
