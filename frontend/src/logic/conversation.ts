// The conversation of a task as a list of keyed blocks: one per Run (its input, commentary, tool
// calls, answer, file changes and outcome) with the compactions placed after the Run they follow.
// Each block carries a signature that changes only when what it shows can change: a finished
// Run's content is final, so its block is redrawn only when its coverage or redaction moves, and
// only the live Run is redrawn on every snapshot.
import { compareRevisions } from "../snapshot/puller";
import { wordText } from "../words/words";
import type { CompactView, RunView, TaskView, ToolCallView, WorkbenchSnapshot } from "../snapshot/types";

export type Block =
  | { kind: "run"; key: string; sig: string; run: RunView; live: boolean }
  | { kind: "compact"; key: string; sig: string; compact: CompactView };

let liveCounter = 0;

export function runSignature(run: RunView, live: boolean): string {
  if (live || !run.terminal) return `live:${++liveCounter}`;
  const changes = run.fileChanges?.changes;
  let diffs = "";
  if (changes) for (const c of changes) diffs += c.diffAvailable ? "1" : "0";
  return `${run.id}|${run.phase}|${run.conversationCoverage}|${run.output?.redacted ? 1 : 0}|${run.terminal.outcome}|${run.tools?.length ?? 0}|${diffs}`;
}

/** Sorted by the decimal id, without sorting what already is (the usual case). */
function byId<T>(items: T[], id: (t: T) => string): T[] {
  for (let i = 1; i < items.length; ++i)
    if (compareRevisions(id(items[i - 1]!), id(items[i]!)) > 0) return [...items].sort((a, b) => compareRevisions(id(a), id(b)));
  return items;
}

export type BlockGroup =
  | { kind: "group"; key: string; sig: string; blocks: Array<Extract<Block, { kind: "run" }>> }
  | Block;

/** Consecutive finished Runs in groups of up to `size`, so that a new snapshot compares a few
 *  dozen groups instead of every Run; the live Run and the compactions stay on their own. */
export function groupBlocks(blocks: Block[], size = 32): BlockGroup[] {
  const out: BlockGroup[] = [];
  let group: Array<Extract<Block, { kind: "run" }>> = [];
  const flush = () => {
    if (group.length === 0) return;
    let sig = "";
    for (const b of group) sig += b.sig + ";";
    out.push({ kind: "group", key: `group:${group[0]!.key}`, sig, blocks: group });
    group = [];
  };
  for (const b of blocks) {
    if (b.kind === "run" && !b.live) {
      group.push(b);
      if (group.length === size) flush();
    } else {
      flush();
      out.push(b);
    }
  }
  flush();
  return out;
}

export function conversationBlocks(task: TaskView | null): Block[] {
  if (!task) return [];
  const runs = byId(task.runs ?? [], (r) => r.id);
  const compacts = byId(task.compacts ?? [], (k) => k.operationId);
  const out: Block[] = [];
  let c = 0;
  const pushCompactsUpTo = (runId: string | null) => {
    while (c < compacts.length && (runId === null || compareRevisions(compacts[c]!.afterRunId, runId) < 0)) {
      const k = compacts[c++]!;
      out.push({ kind: "compact", key: `compact:${k.operationId}`, sig: `${k.phase}|${k.afterContextTokens}`, compact: k });
    }
  };
  for (const run of runs) {
    pushCompactsUpTo(run.id);
    const live = run.id === task.currentRunId && task.currentRunPhase !== null;
    out.push({ kind: "run", key: `run:${run.id}`, sig: runSignature(run, live), run, live });
  }
  pushCompactsUpTo(null);
  return out;
}

/** One item of a Run's turn, in the order it happened: a piece of commentary (the model's text
 *  before a tool call) or a tool call. */
export type TurnItem = { kind: "commentary"; index: number; text: string } | { kind: "tool"; tool: ToolCallView };

// Where each tool call of a watched Run came: the number of commentary pieces (counting the
// text still streaming) that the page had seen before the call first appeared, by Run and call.
const kSeen = new Map<string, Map<string, number>>();
const kSeenRuns = 256;

/** Notes, for every live Run of a snapshot, after how many commentary pieces each new tool
 *  call appeared. The snapshot lists the commentary and the calls apart; what the page saw
 *  while the Run streamed places each call after the text that came before it. */
export function observeLiveRuns(snapshot: WorkbenchSnapshot | null): void {
  for (const task of snapshot?.tasks ?? []) {
    if (task.currentRunPhase === null) continue;
    const run = (task.runs ?? []).find((r) => r.id === task.currentRunId);
    if (!run) continue;
    const key = `${task.id}:${run.id}`;
    let seen = kSeen.get(key);
    const tools = run.tools ?? [];
    if (!seen) {
      // Calls that were there before the page watched have no known place (-1).
      seen = new Map(tools.map((t) => [t.id, -1]));
      kSeen.set(key, seen);
      if (kSeen.size > kSeenRuns) kSeen.delete(kSeen.keys().next().value!);
      continue;
    }
    const before = (run.output?.commentary?.length ?? 0) + (run.output?.provisional ? 1 : 0);
    for (const t of tools) if (!seen.has(t.id)) seen.set(t.id, before);
  }
}

/** Forgets what was seen (tests start from nothing). */
export function forgetObservedRuns(): void {
  kSeen.clear();
}

/** A Run's commentary and tool calls in the order they happened. The native side says where
 *  each piece stands ("commentaryOrders": the piece comes before every call of that order or
 *  later); a Run stored before it kept them has none. Then each commentary piece is taken to end
 *  a model turn that went on with tool calls, so it comes before that turn's calls: a call seen
 *  while the Run streamed goes after the text seen before it, and for a Run the page did not
 *  watch each piece precedes one call, the calls left over following the last piece. */
export function turnItems(run: RunView, taskId: string): TurnItem[] {
  const pieces = run.output?.commentary ?? [];
  const tools = byId(run.tools ?? [], (t) => t.order);
  const m = pieces.length;
  const out: TurnItem[] = [];
  const orders = run.output?.commentaryOrders;
  if (Array.isArray(orders) && orders.length === m) {
    let next = 0;
    for (const tool of tools) {
      while (next < m && compareRevisions(orders[next]!, tool.order) <= 0)
        out.push({ kind: "commentary", index: next, text: pieces[next++]! });
      out.push({ kind: "tool", tool });
    }
    while (next < m) out.push({ kind: "commentary", index: next, text: pieces[next++]! });
    return out;
  }
  const seen = kSeen.get(`${taskId}:${run.id}`);
  let placed = 0; // commentary pieces already out
  let floor = 0;
  tools.forEach((tool, i) => {
    const observed = seen?.get(tool.id);
    let after = observed !== undefined && observed >= 0 ? observed : Math.min(i + 1, m);
    after = Math.min(Math.max(after, floor), m);
    floor = after;
    while (placed < after) out.push({ kind: "commentary", index: placed, text: pieces[placed++]! });
    out.push({ kind: "tool", tool });
  });
  while (placed < m) out.push({ kind: "commentary", index: placed, text: pieces[placed++]! });
  return out;
}

/** The text the user sent for a Run. */
export function inputText(run: RunView): string {
  const input = run.input as { kind?: string; text?: unknown; skillId?: unknown; invocationName?: unknown; argumentValues?: unknown };
  if (typeof input?.text === "string") return input.text;
  if (input?.kind === "skill" && typeof input.skillId === "string") {
    // The call as the user typed it: the skill's name (its id when no name came) and the arguments.
    const name = typeof input.invocationName === "string" && input.invocationName !== "" ? input.invocationName : input.skillId;
    const args = Array.isArray(input.argumentValues) ? input.argumentValues.filter((v): v is string => typeof v === "string") : [];
    return [`/${name}`, ...args.map((v) => (/\s/.test(v) || v === "" ? `"${v}"` : v))].join(" ");
  }
  return "";
}

/** The files and images a Run's input carried (a multimodal input's "attachments"). */
export function inputAttachments(run: RunView): Array<{ kind: "image" | "file"; displayName: string; sizeBytes: string }> {
  const list = (run.input as { kind?: string; attachments?: unknown }).attachments;
  if (!Array.isArray(list)) return [];
  return list.map((a: { kind?: unknown; displayName?: unknown; sizeBytes?: unknown }) => ({
    kind: a?.kind === "image" ? "image" : "file",
    displayName: typeof a?.displayName === "string" ? a.displayName : "",
    sizeBytes: typeof a?.sizeBytes === "string" ? a.sizeBytes : "0",
  }));
}

/** One line that says how a tool call went. */
/** An MCP tool as its row names it: the tool's own name and, in brackets, its server's. */
export function toolNameOfServer(m: { server: string; tool: string }): string {
  return `${m.tool} (${m.server})`;
}

export function toolSummary(tool: RunView["tools"][number]): string {
  const p = tool.presentation;
  if (tool.bash) return tool.bash.command ?? "(command not shown)";
  if (!p) return "";
  switch (p.kind) {
    case "read": {
      const range = p.offset != null || p.limit != null ? ` (from ${p.offset ?? "1"}${p.limit != null ? `, ${p.limit} lines` : ""})` : "";
      return `${p.target ?? ""}${range}`;
    }
    case "write":
    case "edit":
      return p.target ?? "";
    case "glob":
    case "grep":
      return `${p.pattern ?? ""}${p.scope ? ` in ${p.scope}` : ""}${p.include ? ` (${p.include})` : ""}`;
    case "web_search":
      return p.query ?? "";
    case "web_fetch":
      return p.url ?? "";
    case "kill_shell":
    case "bash_output":
      return p.jobId ?? "";
    default:
      return "";
  }
}

/** The outcome line of a finished Run in words ("Failed: The model provider failed."), or null
 *  while it runs; the words themselves stay in the outcome's attributes. */
export function outcomeText(run: RunView): string | null {
  if (!run.terminal) return null;
  const { outcome, cause } = run.terminal;
  return cause ? `${wordText(outcome)}: ${wordText(cause)}` : wordText(outcome);
}
