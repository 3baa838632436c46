import { useState } from "react";
import { useController, usePageState } from "../app/context";
import { chipsOfDraft, pasteAsksTheClipboard, pastedFiles, sizeText } from "../logic/attachments";
import { composerState, modelChoices, modelName } from "../logic/composer";
import { approvalModeText, kApprovalModes } from "../logic/approvalModes";
import { Reason, Word } from "./Reason";
import { wordText } from "../words/words";
import { needsModel } from "./Conversation";
import { SkillPicker } from "./SkillPicker";
import { skillCatalogFor } from "../logic/skillInvocation";
import { capacityReason, taskTurns } from "../logic/capacity";

function ModeOptions({ isDisabled }: { isDisabled?: (mode: string) => boolean }) {
  return (
    <>
      {kApprovalModes.map((m) => (
        <option key={m.mode} value={m.mode} title={m.description} disabled={isDisabled?.(m.mode) ?? false}>
          {m.label}
        </option>
      ))}
    </>
  );
}

function ModeDescription({ mode }: { mode: string }) {
  const text = approvalModeText(mode);
  return text ? (
    <span className="mode-description muted" data-mode-description={mode}>
      {text.description}
    </span>
  ) : null;
}

export function Composer() {
  const c = useController();
  const { snapshot, busy, drafts, sendReasonDraft } = usePageState();
  const draftKey = c.draftKey();
  // The chips of this draft only: another task's (or a new task's) chips stay with their draft.
  const attachments = chipsOfDraft(usePageState().attachments, draftKey);
  const text = drafts[draftKey] ?? "";
  // The approval mode of the task the next Send creates: the application's default until the
  // user picks another.
  const [newTaskMode, setNewTaskMode] = useState<string | null>(null);
  // The model of the task the next Send creates: the default model until the user picks another.
  const [newTaskModel, setNewTaskModel] = useState<string | null>(null);
  const task = c.selectedTask();
  const defaultMode = snapshot?.permissions?.defaultMode ?? "manual";
  const createMode = newTaskMode ?? defaultMode;
  const workspace = c.selectedWorkspace();
  const s = composerState(snapshot, workspace, task, attachments.length);
  const models = modelChoices(snapshot);
  const modelKey = (m: { ref: { sourceId: string; modelId: string } }) => `${m.ref.sourceId}/${m.ref.modelId}`;
  const active = snapshot?.newTaskAdmission?.activeModelRef ?? null;
  const createModel = newTaskModel !== null ? models.find((m) => modelKey(m) === newTaskModel) ?? null : null;
  const sending = busy["composer.send"] === true;
  // The turns the task holds, shown as it nears its limit.
  const turns = taskTurns(snapshot, task);
  const submit = async () => {
    if (!s.send.enabled || sending || text.trim() === "") return;
    const key = draftKey;
    if (await c.send(text, createMode, createModel)) {
      // Only the text that was sent goes: what was typed there since stays.
      if ((c.getState().drafts[key] ?? "") === text) c.setDraft(key, "");
      setNewTaskMode(null);
      setNewTaskModel(null);
    }
  };
  const label = s.mode === "create" ? "Start task" : s.mode === "queue" ? "Queue" : "Send";
  const attachCaps = (snapshot?.capabilities as { attachments?: { enabled?: boolean } } | undefined)?.attachments;
  // While the composer queues, nothing can be attached: a queued input is text alone.
  const canAttach = attachCaps?.enabled === true && s.attach.enabled;
  const attaching = busy["composer.attach"] === true;
  return (
    <section
      className="composer"
      aria-label="Composer"
      onDragOver={(e) => {
        if (canAttach && e.dataTransfer.types.includes("Files")) e.preventDefault();
      }}
      onDrop={(e) => {
        // Files the window did not take as a drop of local paths come as bytes.
        const files = [...e.dataTransfer.files];
        if (!canAttach || files.length === 0) return;
        e.preventDefault();
        void c.transferFiles(files, true);
      }}
    >
      {task?.queuedInput && (
        <div className="queued" data-queued-state={task.queuedInput.state}>
          Queued: <span className="queued-text">{(task.queuedInput.input as { text?: string }).text ?? ""}</span>
          {task.queuedInput.heldReason && (
            <em data-held-reason={capacityReason(snapshot, task.queuedInput.heldReason, task)}>
              {" "}
              (held: <Word w={capacityReason(snapshot, task.queuedInput.heldReason, task)} />)
            </em>
          )}
          <button type="button" data-action="withdraw" disabled={!s.withdraw.enabled} onClick={() => void c.withdraw(task)}>
            Withdraw
          </button>
          <Reason k="composer.withdraw" />
        </div>
      )}
      {task?.queuedInputResult?.outcome === "rejected" && task.queuedInputResult.reason && (
        <div className="reason" data-reason-for="composer.queue" data-reason={task.queuedInputResult.reason}>
          {wordText(capacityReason(snapshot, task.queuedInputResult.reason, task))}
        </div>
      )}
      {attachments.length > 0 && (
        <ul className="attachment-chips" aria-label="Attachments">
          {attachments.map((a) => (
            <li key={a.token} className="attachment-chip" data-attachment={a.displayName} data-attachment-kind={a.kind}>
              <span className="attachment-name">{a.displayName}</span> <span className="muted">{sizeText(a.sizeBytes)}</span>
              <button type="button" data-action="attachment.remove" aria-label={`Remove ${a.displayName}`} onClick={() => void c.removeAttachment(a)}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <SkillPicker text={text} catalog={skillCatalogFor(snapshot, task ? task.workspaceId : workspace?.id ?? null)} onPick={(k) => c.setDraft(draftKey, `/${k.invocationName} `)} />
      <textarea
        aria-label="Message"
        data-input="prompt"
        placeholder={s.mode === "create" ? "What should the new task do? (Ctrl+Enter to send)" : "Message (Ctrl+Enter to send)"}
        value={text}
        onChange={(e) => c.setDraft(draftKey, e.target.value)}
        onPaste={(e) => {
          if (!canAttach) return;
          const files = pastedFiles(e.clipboardData);
          if (files.length > 0) {
            e.preventDefault();
            void c.transferFiles(files);
            return;
          }
          // A picture or files copied in another program: the native side reads them. When the
          // clipboard holds nothing to attach, the paste's text goes in where it would have.
          if (!pasteAsksTheClipboard(e.clipboardData)) return;
          e.preventDefault();
          const field = e.currentTarget;
          const start = field.selectionStart, end = field.selectionEnd;
          const pastedText = e.clipboardData.getData?.("text/plain") ?? "";
          void c.pasteFromClipboard().then((nothing) => {
            if (nothing && pastedText !== "") c.setDraft(draftKey, text.slice(0, start) + pastedText + text.slice(end));
          });
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void submit();
          }
        }}
      />
      <div className="composer-row">
        <button type="button" className="primary" data-action="send" disabled={!s.send.enabled || sending || text.trim() === ""} onClick={() => void submit()}>
          {label}
        </button>
        <span className="send-hint muted" data-hint="send">Ctrl+Enter to {label === "Queue" ? "queue" : "send"} · Enter for a new line</span>
        {!s.send.enabled && !needsModel(snapshot) && (
          <span className="reason muted" data-unavailable-for="composer.send" data-reason={s.send.reason} title={s.send.reason}>
            <Word w={s.send.reason} />
          </span>
        )}
        {sendReasonDraft === draftKey && <Reason k="composer.send" />}
        {turns?.near && (
          <span className={`task-turns${turns.full ? " full" : " near"}`} data-task-turns={turns.full ? "full" : "near"}>
            {turns.text}
          </span>
        )}
        {canAttach && (
          <button type="button" data-action="attach" disabled={attaching} onClick={() => void c.chooseAttachments()}>
            Attach
          </button>
        )}
        {attachCaps?.enabled === true && !s.attach.enabled && attachments.length > 0 && (
          // Said only when chips are waiting: they go with the next turn, not with a queued input.
          <span className="reason muted" data-unavailable-for="composer.attach" data-reason={s.attach.reason} title={s.attach.reason}>
            <Word w={s.attach.reason} />
          </span>
        )}
        <Reason k="composer.attach" />
        {task && s.cancel.enabled && (
          <button type="button" data-action="cancel" onClick={() => void c.cancel(task)}>
            Stop
          </button>
        )}
        <Reason k="composer.cancel" />
        {task && s.compact.enabled && (
          <button type="button" data-action="compact" onClick={() => void c.compact(task)}>
            Compact
          </button>
        )}
        {task && s.cancelCompact.enabled && (
          <button type="button" data-action="cancel-compact" onClick={() => void c.cancelCompact(task)}>
            Stop compacting
          </button>
        )}
        <Reason k="composer.compact" />
        <Reason k="composer.cancelCompact" />
        <span className="composer-space" />
        {task && (
          <label className="picker">
            Approval
            <select
              data-picker="approval-mode"
              value={task.approvalMode}
              disabled={task.availableApprovalModes.length === 0}
              onChange={(e) => void c.setApprovalMode(task, e.target.value)}
            >
              <ModeOptions isDisabled={(m) => m !== task.approvalMode && !task.availableApprovalModes.includes(m)} />
            </select>
          </label>
        )}
        {!task && (
          <label className="picker">
            Approval
            <select data-picker="new-task-approval-mode" value={createMode} onChange={(e) => setNewTaskMode(e.target.value)}>
              <ModeOptions />
            </select>
          </label>
        )}
        {!task && models.length > 0 && (
          <label className="picker">
            Model
            <select data-picker="new-task-model" value={newTaskModel ?? ""} onChange={(e) => setNewTaskModel(e.target.value === "" ? null : e.target.value)}>
              <option value="">Default{active ? ` (${modelName(snapshot, active)})` : ""}</option>
              {models.map((m) => (
                <option key={modelKey(m)} value={modelKey(m)}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
        )}
        <Reason k="composer.approvalMode" />
        {task && (
          <label className="picker">
            Model
            <select
              data-picker="model"
              value={task.binding.model}
              disabled={task.modelSelectionAvailability !== "available" || models.length === 0}
              onChange={(e) => {
                const choice = models.find((m) => m.ref.modelId === e.target.value);
                if (choice) void c.selectModel(task, choice);
              }}
            >
              {!models.some((m) => m.ref.modelId === task.binding.model) && <option value={task.binding.model}>{task.binding.model || "(none)"}</option>}
              {models.map((m) => (
                <option key={`${m.ref.sourceId}/${m.ref.modelId}`} value={m.ref.modelId}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
        )}
        <Reason k="composer.model" />
      </div>
      <ModeDescription mode={task ? task.approvalMode : createMode} />
    </section>
  );
}
