import { memo, useState } from "react";
import { useController, usePageState } from "../app/context";
import { approvalChoices, describeRequest } from "../logic/approvals";
import { conversationBlocks, groupBlocks, inputText, outcomeText, toolSummary, type Block } from "../logic/conversation";
import type { FileChangeView, RunView, TaskView, ToolCallView } from "../snapshot/types";
import { Markdown } from "./Markdown";
import { Reason } from "./Reason";

function Text({ text, className }: { text: string; className: string }) {
  return <pre className={className}>{text}</pre>;
}

function ToolCall({ tool, task, run }: { tool: ToolCallView; task: TaskView; run: RunView }) {
  const [open, setOpen] = useState(false);
  const c = useController();
  const [preview, setPreview] = useState<string | null>(null);
  const bash = tool.bash;
  return (
    <div className={`tool tool-${tool.state}`} data-tool-name={tool.name} data-tool-state={tool.state}>
      <button type="button" className="tool-head" onClick={() => setOpen(!open)} aria-expanded={open}>
        <span className="tool-name">{tool.name}</span> <span className="tool-summary">{toolSummary(tool)}</span>
        {bash?.result && <span className={`exit exit-${bash.result.exitCode === 0 ? "ok" : "bad"}`}>exit {bash.result.exitCode}</span>}
        <span className="tool-state">{tool.state}</span>
      </button>
      {tool.errorDetail && <Text className="tool-error" text={tool.errorDetail} />}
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
              {tool.content !== "" && <Text className="content" text={tool.content + (tool.contentTruncated ? "\n…" : "")} />}
            </>
          )}
          {tool.fileRefs.map((ref) => (
            <div key={ref.id} className="file-ref">
              <button
                type="button"
                data-action="preview"
                onClick={async () => {
                  const r = await c.filePreview(task, run.id, ref.id);
                  setPreview(r ? (r.state === "ready" ? r.content + (r.truncated ? "\n…" : "") : `(${r.state})`) : null);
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

function FileChange({ change, task, run }: { change: FileChangeView; task: TaskView; run: RunView }) {
  const c = useController();
  const [diff, setDiff] = useState<string | null>(null);
  return (
    <li className={`file-change kind-${change.kind}`} data-file-change={change.id}>
      <span className="kind">{change.kind}</span> <span className="path">{change.fromDisplayPath ? `${change.fromDisplayPath} → ` : ""}{change.displayPath}</span>
      {change.status === "partial" && <span className="note">partial</span>}
      {change.diffAvailable && (
        <button
          type="button"
          data-action="diff"
          onClick={async () => {
            if (diff !== null) return setDiff(null);
            const r = await c.fileDiff(task, run.id, change.id);
            if (r) setDiff(r.status === "ready" ? r.content + (r.complete === false ? "\n…" : "") : `(${r.reason ?? r.status})`);
          }}
        >
          {diff === null ? "Diff" : "Hide diff"}
        </button>
      )}
      <Reason k={`diff:${run.id}:${change.id}`} />
      {diff !== null && <Text className="diff" text={diff} />}
    </li>
  );
}

const RunBlock = memo(
  function RunBlock({ run, task, live }: { run: RunView; task: TaskView; live: boolean; sig: string }) {
    const excluded = run.conversationCoverage === "excluded";
    const outcome = outcomeText(run);
    return (
      <article className={`run${excluded ? " excluded" : ""}${live ? " live" : ""}`} data-run-id={run.id} data-run-phase={run.phase}>
        <div className="user-input">
          <Text className="user-text" text={inputText(run)} />
        </div>
        {(run.output?.commentary ?? []).map((piece, i) => (
          <div key={i} className="commentary">
            <Markdown text={piece} />
          </div>
        ))}
        {(run.tools ?? []).length > 0 && (
          <div className="tools">
            {run.tools.map((t) => (
              <ToolCall key={t.id} tool={t} task={task} run={run} />
            ))}
          </div>
        )}
        {run.output?.response ? (
          <div className="assistant" data-response-kind={run.output.responseKind ?? ""}>
            <Markdown text={run.output.response} />
          </div>
        ) : null}
        {live && run.output?.provisional ? <Text className="provisional" text={run.output.provisional} /> : null}
        {run.fileChanges && run.fileChanges.changes.length > 0 && (
          <ul className="file-changes" data-observation={run.fileChanges.observation}>
            {run.fileChanges.changes.map((ch) => (
              <FileChange key={ch.id} change={ch} task={task} run={run} />
            ))}
          </ul>
        )}
        {live && run.activity && <div className="activity">{run.activity.kind.replace(/_/g, " ")}…</div>}
        {outcome && (
          <div className={`outcome outcome-${run.terminal!.outcome}`} data-outcome={run.terminal!.outcome}>
            {outcome}
          </div>
        )}
      </article>
    );
  },
  (a, b) => a.sig === b.sig && a.live === b.live && a.task.id === b.task.id && !a.live,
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
      Context compaction: {k.phase.replace(/_/g, " ")}
      {k.cause ? ` (${k.cause})` : ""}
      {k.phase === "compacted" ? ` · ${k.beforeContextTokens} → ${k.afterContextTokens} tokens` : ""}
    </div>
  );
}

export function ApprovalPanel({ task }: { task: TaskView }) {
  const c = useController();
  const { busy } = usePageState();
  const pending = task.pendingUi;
  const choices = approvalChoices(pending);
  if (!pending) return null;
  const key = `task:${task.id}:respond`;
  return (
    <div className="approval" role="alert" data-request-id={pending.requestId}>
      <div className="approval-head">
        Allow <strong>{describeRequest(pending)}</strong>?
      </div>
      <Text className="approval-args" text={pending.args} />
      {pending.candidate?.target && <div className="note">for {pending.candidate.target}</div>}
      <div className="row">
        {choices.map((ch) => (
          <button type="button" key={ch.decision} data-decision={ch.decision} disabled={busy[key]} onClick={() => void c.respond(task, ch.decision)}>
            {ch.label}
          </button>
        ))}
      </div>
      <Reason k={key} />
    </div>
  );
}

export function Conversation() {
  const c = useController();
  const { snapshot, selectedTaskId } = usePageState();
  void snapshot;
  const task = c.selectedTask();
  const blocks = groupBlocks(conversationBlocks(task));
  if (!task) {
    return (
      <section className="conversation empty" aria-label="Conversation">
        <p>{selectedTaskId === null ? "Write a message to start a new task." : "This task is gone."}</p>
      </section>
    );
  }
  return (
    <section className="conversation" aria-label="Conversation" data-task-id={task.id}>
      <h1 className="task-title">{task.title || "New task"}</h1>
      {blocks.map((b) =>
        b.kind === "group" ? (
          <RunGroup key={b.key} blocks={b.blocks} task={task} sig={b.sig} />
        ) : b.kind === "run" ? (
          <RunBlock key={b.key} run={b.run} task={task} live={b.live} sig={b.sig} />
        ) : (
          <CompactRow key={b.key} block={b} />
        ),
      )}
      <ApprovalPanel task={task} />
    </section>
  );
}
