import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useController, usePageState } from "../app/context";
import { approvalChoices, describeRequest } from "../logic/approvals";
import { relativePath, requestArgsView, toolErrorText, toolSummaryShown } from "../logic/approvalArgs";
import { focusComposer } from "./Keys";
import { conversationBlocks, groupBlocks, inputAttachments, inputText, outcomeText, toolNameOfServer, toolSummary, turnItems, type Block } from "../logic/conversation";
import { sizeText } from "../logic/attachments";
import type { FileChangeView, PendingUiView, RunView, TaskView, ToolCallView, WorkbenchSnapshot } from "../snapshot/types";
import { activityText, failureText } from "../logic/runFailure";
import { Markdown } from "./Markdown";
import { Reason, Word } from "./Reason";
import { wordEntry, wordText } from "../words/words";
import { diffLines } from "../logic/diff";
import { checkpointFailedRun, checkpointRun, displayTitle, restoreOffered } from "../logic/tasks";

function Text({ text, className }: { text: string; className: string }) {
  return <pre className={className}>{text}</pre>;
}

function ToolCall({ tool, task, run }: { tool: ToolCallView; task: TaskView; run: RunView }) {
  const [open, setOpen] = useState(false);
  const c = useController();
  const [preview, setPreview] = useState<string | null>(null);
  const bash = tool.bash;
  const summary = toolSummaryShown(toolSummary(tool), tool.presentation?.target, c.selectedWorkspace()?.canonicalRoot);
  return (
    <div className={`tool tool-${tool.state}`} data-tool-name={tool.name} data-tool-state={tool.state}>
      <button type="button" className="tool-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        {tool.mcpTool ? (
          <span className="tool-name" data-mcp-tool="" title={tool.name}>
            {toolNameOfServer(tool.mcpTool)}
          </span>
        ) : (
          <span className="tool-name">{tool.name}</span>
        )}{" "}
        <span className="tool-summary" title={summary.full ?? undefined}>
          {summary.text}
        </span>
        {bash?.result && <span className={`exit exit-${bash.result.exitCode === 0 ? "ok" : "bad"}`}>exit {bash.result.exitCode}</span>}
        <Word className="tool-state" w={tool.state} />
      </button>
      {tool.errorDetail && (
        <pre className="tool-error" title={tool.errorDetail}>
          {toolErrorText(tool.errorDetail, tool.name)}
        </pre>
      )}
      {open && (
        <div className="tool-body">
          {bash?.description && <div className="note">{bash.description}</div>}
          {bash?.result ? (
            <>
              {bash.result.stdout !== "" && <Text className="stdout" text={bash.result.stdout + (bash.result.stdoutIncomplete ? "\n…" : "")} />}
              {bash.result.stderr !== "" && <Text className="stderr" text={bash.result.stderr + (bash.result.stderrIncomplete ? "\n…" : "")} />}
            </>
          ) : (
            <>
              {tool.progress !== "" && <Text className="progress" text={tool.progress} />}
              {tool.content !== "" && <Text className="content" text={(tool.isError ? toolErrorText(tool.content, tool.name) : tool.content) + (tool.contentTruncated ? "\n…" : "")} />}
            </>
          )}
          {tool.fileRefs.map((ref) => (
            <div key={ref.id} className="file-ref">
              <button
                type="button"
                data-action="preview"
                onClick={async () => {
                  const r = await c.filePreview(task, run.id, ref.id);
                  setPreview(r ? (r.state === "ready" ? r.content + (r.truncated ? "\n…" : "") : (wordEntry(`preview_${r.state}`) ?? wordText(r.state))) : null);
                }}
              >
                {ref.displayPath || ref.title}
              </button>
              <Reason k={`preview:${run.id}:${ref.id}`} />
            </div>
          ))}
          {preview !== null && <Text className="preview" text={preview} />}
        </div>
      )}
    </div>
  );
}

function DiffView({ text, complete, change }: { text: string; complete: boolean; change: FileChangeView }) {
  return (
    <pre className="diff" data-diff={change.id}>
      {diffLines(text, change).map((l, i) => (
        <span key={i} className={`diff-line diff-${l.kind}`} data-diff-line={l.kind}>
          {l.text}
          {"\n"}
        </span>
      ))}
      {!complete && <span className="diff-line diff-note">…</span>}
    </pre>
  );
}

function FileChange({ change, task, run }: { change: FileChangeView; task: TaskView; run: RunView }) {
  const c = useController();
  const [diff, setDiff] = useState<{ text: string; complete: boolean } | { note: string } | null>(null);
  return (
    <li className={`file-change kind-${change.kind}`} data-file-change={change.id}>
      <Word className="kind" w={change.kind} /> <span className="path">{change.fromDisplayPath ? `${change.fromDisplayPath} → ` : ""}{change.displayPath}</span>
      {change.status === "partial" && <span className="note">partial</span>}
      {change.diffAvailable && (
        <button
          type="button"
          data-action="diff"
          onClick={async () => {
            if (diff !== null) return setDiff(null);
            const r = await c.fileDiff(task, run.id, change.id);
            if (r) setDiff(r.status === "ready" ? { text: r.content, complete: r.complete !== false } : { note: (r.reason ? wordEntry(`diff_${r.reason}`) : null) ?? wordText(r.reason ?? r.status) });
          }}
        >
          {diff === null ? "Diff" : "Hide diff"}
        </button>
      )}
      <Reason k={`diff:${run.id}:${change.id}`} />
      {diff !== null && ("note" in diff ? <div className="note">{diff.note}</div> : <DiffView text={diff.text} complete={diff.complete} change={change} />)}
    </li>
  );
}

const RunBlock = memo(
  function RunBlock({ run, task, live }: { run: RunView; task: TaskView; live: boolean; sig: string; root?: string }) {
    const excluded = run.conversationCoverage === "excluded";
    const outcome = outcomeText(run);
    const failure = failureText(run);
    return (
      <article className={`run${excluded ? " excluded" : ""}${live ? " live" : ""}`} data-run-id={run.id} data-run-phase={run.phase}>
        <div className="user-input">
          <Text className="user-text" text={inputText(run)} />
          {inputAttachments(run).length > 0 && (
            <ul className="attachment-chips sent" aria-label="Attached">
              {inputAttachments(run).map((a, i) => (
                <li key={i} className="attachment-chip" data-sent-attachment={a.displayName} data-attachment-kind={a.kind}>
                  <span className="attachment-name">{a.displayName}</span> <span className="muted">{sizeText(a.sizeBytes)}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
        {turnItems(run, task.id).map((item) =>
          item.kind === "commentary" ? (
            <div key={`c${item.index}`} className="commentary" data-item="commentary">
              <Markdown text={item.text} />
            </div>
          ) : (
            <ToolCall key={`t${item.tool.id}`} tool={item.tool} task={task} run={run} />
          ),
        )}
        {run.output?.response ? (
          <div className="assistant" data-response-kind={run.output.responseKind ?? ""}>
            <Markdown text={run.output.response} growing={live} />
            {/* The text a failed Run kept is only the part of the answer that arrived. */}
            {!live && run.output.responseKind === "partial" && run.terminal?.outcome === "failed" ? (
              <div className="cut-mark note" data-item="cut-mark">
                The answer was cut off here: this is only the part that arrived.
              </div>
            ) : null}
          </div>
        ) : null}
        {/* The block still streaming is drawn as Markdown as it grows, not as its raw text. */}
        {live && run.output?.provisional ? (
          <div className="provisional" data-item="provisional">
            <Markdown text={run.output.provisional} growing />
          </div>
        ) : null}
        {run.fileChanges && run.fileChanges.changes.length > 0 && (
          <ul className="file-changes" data-observation={run.fileChanges.observation}>
            {run.fileChanges.changes.map((ch) => (
              <FileChange key={ch.id} change={ch} task={task} run={run} />
            ))}
          </ul>
        )}
        {live && run.activity && <div className="activity" data-activity={run.activity.kind}>{activityText(run)}</div>}
        {outcome && (
          <div className={`outcome outcome-${run.terminal!.outcome}`} data-outcome={run.terminal!.outcome} data-cause={run.terminal!.cause ?? ""} title={[run.terminal!.outcome, run.terminal!.cause].filter(Boolean).join(" · ")}>
            {outcome}
          </div>
        )}
        {failure && (
          <div className="failure-reason" data-item="failure-reason">
            {failure}
          </div>
        )}
      </article>
    );
  },
  // A finished Run's content is final; the live one is drawn again unless its task is the same
  // object (the page keeps an unchanged task's object) under the same workspace folder.
  (a, b) => a.sig === b.sig && a.live === b.live && a.task.id === b.task.id && (!a.live || (a.task === b.task && a.root === b.root)),
);

// A group of finished Runs: redrawn only when one of its Runs' signatures moved.
const RunGroup = memo(
  function RunGroup({ blocks, task }: { blocks: Array<Extract<Block, { kind: "run" }>>; task: TaskView; sig: string }) {
    return (
      <>
        {blocks.map((b) => (
          <RunBlock key={b.key} run={b.run} task={task} live={false} sig={b.sig} />
        ))}
      </>
    );
  },
  (a, b) => a.sig === b.sig && a.task.id === b.task.id,
);

function CompactRow({ block }: { block: Extract<Block, { kind: "compact" }> }) {
  const k = block.compact;
  return (
    <div className="compaction" data-compaction={k.operationId} data-phase={k.phase}>
      {/* "degraded" is also a store's health word; a compaction that is degraded had no summary. */}
      Context compaction: {wordText(k.phase === "degraded" ? "compact_degraded" : k.phase).toLowerCase()}
      {k.cause ? ` (${wordText(k.cause)})` : ""}
      {k.phase === "compacted" ? ` · ${k.beforeContextTokens} → ${k.afterContextTokens} tokens` : ""}
    </div>
  );
}

/** The task's checkpoint: which Run it holds, and its restore behind a confirmation that says
 *  what will change. */
function CheckpointBar({ task }: { task: TaskView }) {
  const c = useController();
  const { busy } = usePageState();
  const [asking, setAsking] = useState(false);
  const at = checkpointRun(task);
  const unwritten = checkpointFailedRun(task);
  const key = `task:${task.id}:restoreCheckpoint`;
  const restored = task.restorePermission;
  if (!at && !unwritten) return null;
  return (
    <div className="checkpoint-bar" data-checkpoint-run={at?.id}>
      {at && (
        <span className="checkpoint-mark" title="The task's checkpoint holds its session as it was after this Run">
          Checkpoint: after Run {at.id}
        </span>
      )}
      {unwritten && (
        <span className="reason" role="status" data-checkpoint-failed={unwritten.id} title={unwritten.checkpointFailure ?? undefined}>
          The checkpoint could not be written after Run {unwritten.id}. {wordText(unwritten.checkpointFailure ?? "checkpoint_failed")}
        </span>
      )}
      {at && restoreOffered(task) && !asking && (
        <>
          <span className="muted">
            <Word w={task.binding.unavailableReason ?? task.continuationUnavailableReason ?? "runtime_detached"} />
          </span>
          <button type="button" data-action="restore-checkpoint" onClick={() => setAsking(true)}>
            Restore from checkpoint…
          </button>
        </>
      )}
      {at && asking && (
        <div className="confirm" role="alertdialog" aria-label="Restore from the checkpoint?" data-confirm="restore-checkpoint">
          <p>
            Restore this task from its checkpoint? A new session is made from the state saved after Run {at.id}
            {inputText(at) ? ` (“${inputText(at).slice(0, 60)}”)` : ""}. The conversation stays as shown and the next message
            goes on from there; files in the workspace are not changed; permissions allowed for the session come back, and
            those no longer valid are dropped.
          </p>
          <button
            type="button"
            className="primary"
            data-action="confirm-restore"
            disabled={busy[key]}
            onClick={() => {
              setAsking(false);
              void c.restoreFromCheckpoint(task);
            }}
          >
            Restore
          </button>
          <button type="button" data-action="cancel-restore" onClick={() => setAsking(false)}>
            Cancel
          </button>
        </div>
      )}
      {task.activeOperation?.kind === "restore" && <span className="activity">Restoring from the checkpoint…</span>}
      {restored && (restored.restoredRules !== "0" || restored.invalidatedRules !== "0") && (
        <span className="note" data-restore-permission="">
          Restored: {restored.restoredRules} session permission{restored.restoredRules === "1" ? "" : "s"} back, {restored.invalidatedRules} dropped.
        </span>
      )}
      <Reason k={key} />
    </div>
  );
}

/** A request's arguments in words: the command as code, its description as text, a file tool's
 *  path relative to the workspace (the full path in the tooltip) and the change it would make. */
function RequestArgs({ args, root }: { args: string; root: string | null }) {
  const v = requestArgsView(args, root);
  return (
    <div className="approval-args">
      {v.description !== null && <p className="approval-description">{v.description}</p>}
      {v.command !== null && <pre className="approval-command"><code>{v.command}</code></pre>}
      {v.path !== null && (
        <div className="approval-path">
          <code title={v.path.full} data-full-path={v.path.full}>{v.path.shown}</code>
        </div>
      )}
      {v.diff.length > 0 && (
        <pre className="diff approval-diff">
          {v.diff.map((l, i) => (
            <span key={i} className={`diff-line diff-${l.kind}`} data-diff-line={l.kind}>
              {l.text}
              {"\n"}
            </span>
          ))}
        </pre>
      )}
      {v.fields.length > 0 && (
        <dl className="approval-fields">
          {v.fields.map((f) => (
            <div key={f.name}>
              <dt>{f.name}</dt> <dd>{f.value}</dd>
            </div>
          ))}
        </dl>
      )}
      {v.text !== null && <Text className="approval-text" text={v.text} />}
    </div>
  );
}

/** A path that names a symbolic link: "name → target", and whether the target is outside. */
function LinkLine({ pending, root }: { pending: PendingUiView; root: string | null }) {
  const link = pending.linkTarget!;
  const name = requestArgsView(pending.args, root).path?.shown ?? "";
  return (
    <div className="approval-link" data-link-outside={link.outsideWorkspace ? "true" : "false"}>
      <code title={link.target}>
        {name} → {relativePath(link.target, root)}
      </code>{" "}
      <span className="approval-link-note">
        {wordText(link.outsideWorkspace ? "link_leads_outside" : "link_leads_inside")}
      </span>
    </div>
  );
}

export function ApprovalPanel({ task }: { task: TaskView }) {
  const c = useController();
  const { busy, drafts } = usePageState();
  const pending = task.pendingUi;
  const choices = approvalChoices(pending);
  const cardRef = useRef<HTMLDivElement>(null);
  const requestId = pending?.requestId ?? null;
  // A request that appears while nothing is being typed takes the focus, so that it can be
  // answered from the keyboard (Tab moves among its buttons).
  useEffect(() => {
    if (requestId === null || (drafts[`task:${task.id}`] ?? "") !== "") return;
    const active = document.activeElement;
    if (active instanceof HTMLTextAreaElement || active instanceof HTMLInputElement) {
      if (active.value !== "") return;
    }
    cardRef.current?.querySelector<HTMLButtonElement>("button[data-decision]:not(:disabled)")?.focus();
    // Only a new request moves the focus, not each redraw.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestId, task.id]);
  if (!pending) return null;
  const key = `task:${task.id}:respond`;
  const answer = async (decision: (typeof choices)[number]["decision"]) => {
    const taken = await c.respond(task, decision);
    // After an answer the typing goes to the message box again (not to the card that is gone).
    if (taken !== null) focusComposer();
  };
  return (
    <div className="approval" role="alert" data-request-id={pending.requestId} ref={cardRef}>
      <div className="approval-head">
        Allow <strong>{describeRequest(pending)}</strong>?
      </div>
      <RequestArgs args={pending.args} root={c.selectedWorkspace()?.canonicalRoot ?? null} />
      {pending.linkTarget && <LinkLine pending={pending} root={c.selectedWorkspace()?.canonicalRoot ?? null} />}
      {pending.candidate?.target && (
        <div className="note" title={pending.candidate.target}>
          for {relativePath(pending.candidate.target, c.selectedWorkspace()?.canonicalRoot)}
        </div>
      )}
      <div className="row">
        {choices.map((ch) => (
          <button type="button" key={ch.decision} data-decision={ch.decision} disabled={busy[key]} onClick={() => void answer(ch.decision)}>
            {ch.label}
          </button>
        ))}
      </div>
      <Reason k={key} />
    </div>
  );
}

/** True while no model is set up: nothing can start until the user adds one. */
export function needsModel(snapshot: WorkbenchSnapshot | null): boolean {
  const a = snapshot?.newTaskAdmission;
  return !!a && !a.available && a.activeModelRef === null && a.state === "unavailable";
}

/** The first thing to do on an empty state root: add a model. */
function FirstStart() {
  const c = useController();
  const { snapshot } = usePageState();
  if (!needsModel(snapshot)) return null;
  return (
    <div className="first-start" data-hint="first-start">
      <p>Add a model in Settings to start</p>
      <button type="button" className="primary" data-action="first-start.models" onClick={() => c.openSettings("models")}>
        Open Settings → Models
      </button>
    </div>
  );
}

/** How many Runs a conversation shows when it opens; more come as the user scrolls up. */
export const kWindowRuns = 40;
// How close to the end (in pixels) still counts as "at the end".
const kEndSlack = 32;

/** The conversation of the selected task; `windowRuns` is how many Runs it opens with (the bench
 *  also draws every Run, as the page did before it opened with the last ones only). */
export function Conversation({ windowRuns = kWindowRuns }: { windowRuns?: number } = {}) {
  const c = useController();
  const { snapshot, selectedTaskId } = usePageState();
  void snapshot;
  const task = c.selectedTask();
  // The blocks (and the live Run's signature) stay while the task's object does.
  const all = useMemo(() => conversationBlocks(task), [task]);
  const ref = useRef<HTMLElement | null>(null);
  // Whether the view follows the end: true until the user scrolls up, again once they return.
  const follow = useRef(true);
  const [behind, setBehind] = useState(false);
  // The first block shown: a conversation opens with its last Runs only, and the blocks above
  // are drawn as the user scrolls up (the start is fixed, so the groups below stay as they are).
  const [win, setWin] = useState<{ taskId: string | null; start: number }>({ taskId: null, start: 0 });
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const taskId = task?.id ?? null;
  const start = win.taskId === taskId ? Math.min(win.start, all.length) : Math.max(0, all.length - windowRuns);
  useEffect(() => {
    if (win.taskId !== taskId) {
      setWin({ taskId, start });
      follow.current = true;
      setBehind(false);
    }
  }, [taskId, win.taskId, start]);
  const showEarlier = () => {
    const el = ref.current;
    if (el) anchor.current = { height: el.scrollHeight, top: el.scrollTop };
    setWin({ taskId, start: Math.max(0, start - windowRuns) });
  };
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (anchor.current) {
      // Blocks drawn above: the view keeps what it showed.
      el.scrollTop = anchor.current.top + (el.scrollHeight - anchor.current.height);
      anchor.current = null;
    } else if (follow.current) {
      el.scrollTop = el.scrollHeight;
    } else if (el.scrollHeight - el.scrollTop - el.clientHeight > kEndSlack) {
      setBehind(true);
    }
  });
  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    const atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= kEndSlack;
    follow.current = atEnd;
    if (atEnd) setBehind(false);
    if (el.scrollTop < 200 && start > 0 && anchor.current === null) showEarlier();
  };
  const jump = () => {
    const el = ref.current;
    follow.current = true;
    setBehind(false);
    if (el) el.scrollTop = el.scrollHeight;
  };
  if (!task) {
    return (
      <section className="conversation empty" aria-label="Conversation">
        <FirstStart />
        {!needsModel(snapshot) && <p>{selectedTaskId === null ? "Write a message to start a new task." : "This task is gone."}</p>}
      </section>
    );
  }
  const blocks = groupBlocks(start > 0 ? all.slice(start) : all);
  return (
    <section className="conversation" aria-label="Conversation" data-task-id={task.id} ref={ref} onScroll={onScroll}>
      <h1 className="task-title">{displayTitle(task)}</h1>
      {start > 0 && (
        <button type="button" className="show-earlier" data-action="show-earlier" onClick={showEarlier}>
          Show earlier ({start} more)
        </button>
      )}
      {blocks.map((b) =>
        b.kind === "group" ? (
          <RunGroup key={b.key} blocks={b.blocks} task={task} sig={b.sig} />
        ) : b.kind === "run" ? (
          <RunBlock key={b.key} run={b.run} task={task} live={b.live} sig={b.sig} root={c.selectedWorkspace()?.canonicalRoot} />
        ) : (
          <CompactRow key={b.key} block={b} />
        ),
      )}
      <CheckpointBar task={task} />
      <ApprovalPanel task={task} />
      {behind && (
        <button type="button" className="jump-latest" data-action="jump-latest" onClick={jump}>
          Jump to the latest ↓
        </button>
      )}
    </section>
  );
}
