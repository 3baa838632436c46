import { useState, type FormEvent } from "react";
import { useController, usePageState } from "../../app/context";
import { readModels } from "../../logic/settingsModels";
import {
  bindingOf, createScheduledPayload, occurrenceLate, defaultBinding, formOf, readScheduled, refOf, updateScheduledPayload, type ScheduleForm, type ScheduledTaskSettings,
} from "../../logic/settingsScheduled";
import { Reason } from "../Reason";
import { wordText } from "../../words/words";

function when(seconds: string | null): string {
  if (seconds === null) return "–";
  const d = new Date(Number(seconds) * 1000);
  return Number.isFinite(d.getTime()) ? d.toLocaleString() : seconds;
}

export function ScheduledPage() {
  const c = useController();
  const { snapshot } = usePageState();
  const list = readScheduled(snapshot);
  const caps = (snapshot?.capabilities ?? {}) as { scheduledTasks?: boolean; scheduledTaskPersistenceHealth?: string; scheduledTaskRecoveryAvailable?: boolean };
  const binding = defaultBinding(readModels(snapshot));
  return (
    <div data-page="scheduled" data-scheduled-health={caps.scheduledTaskPersistenceHealth ?? ""}>
      <h2>Scheduled tasks</h2>
      {caps.scheduledTasks === false && <p className="settings-state">Scheduled runs are not available now.</p>}
      {caps.scheduledTaskPersistenceHealth !== undefined && caps.scheduledTaskPersistenceHealth !== "ready" && (
        <div>
          Store: {caps.scheduledTaskPersistenceHealth}
          {caps.scheduledTaskRecoveryAvailable && (
            <button type="button" data-action="scheduled.recover" onClick={() => void c.run("scheduled.recover", "orvane.scheduledTasks.recoverStore", { expectedRevision: snapshot?.revision ?? "0" })}>
              Recover
            </button>
          )}
          <Reason k="scheduled.recover" />
        </div>
      )}
      {list.map((t) => (
        <ScheduledCard key={t.id} t={t} />
      ))}
      <h3>New scheduled task</h3>
      {binding === null ? (
        <p>Choose a default model on the Models page first.</p>
      ) : (
        <ScheduleFormView name="scheduled.create" label="Create" reasonKey="scheduled.create" onSubmit={(f) => c.run("scheduled.create", "orvane.scheduledTasks.create", createScheduledPayload(f, binding))} />
      )}
    </div>
  );
}

function ScheduledCard({ t }: { t: ScheduledTaskSettings }) {
  const c = useController();
  const { snapshot } = usePageState();
  const [editing, setEditing] = useState(false);
  const k = (what: string) => `scheduled:${t.id}:${what}`;
  const current = defaultBinding(readModels(snapshot));
  return (
    <div className="settings-card" data-scheduled-id={t.id} data-health={t.health} data-enabled={String(t.enabled)}>
      <strong>{t.title}</strong>
      <span className="settings-state">{t.health}</span>
      {t.failureReason !== null && (
        <span className="reason" data-failure-reason="">
          {t.failureReason}
        </span>
      )}
      <div>
        {t.recurrence.kind === "once" ? `Once at ${when(t.recurrence.atUnixSeconds)}` : `Every ${Math.floor(Number(t.recurrence.everySeconds) / 60)} min from ${when(t.recurrence.startAtUnixSeconds)}`}
        {" · "}Next run: <span data-next-run={t.nextRunAtUnixSeconds ?? ""}>{when(t.nextRunAtUnixSeconds)}</span>
        {" · "}
        {t.binding.modelRef.modelId}
      </div>
      <div>
        <label>
          <input type="checkbox" data-action="scheduled.enabled" checked={t.enabled} onChange={(e) => void c.run(k("enabled"), "orvane.scheduledTasks.setEnabled", { ...refOf(t), enabled: e.currentTarget.checked })} />
          Enabled
        </label>
        <Reason k={k("enabled")} />
        <button type="button" data-action="scheduled.runNow" onClick={() => void c.run(k("runNow"), "orvane.scheduledTasks.runNow", refOf(t))}>
          Run now
        </button>
        <Reason k={k("runNow")} />
        <button type="button" data-action="scheduled.edit" onClick={() => setEditing(!editing)}>
          Edit
        </button>
        <button type="button" data-action="scheduled.delete" onClick={() => void c.run(k("delete"), "orvane.scheduledTasks.delete", refOf(t))}>
          Delete
        </button>
        <Reason k={k("delete")} />
      </div>
      {editing && (
        <ScheduleFormView
          name="scheduled.update"
          label="Save"
          initial={formOf(t)}
          reasonKey={k("update")}
          rebind={current !== null}
          onSubmit={async (f, rebind) => {
            const r = await c.run(k("update"), "orvane.scheduledTasks.update", updateScheduledPayload(t, f, rebind && current ? current : bindingOf(t)));
            if (r !== null) setEditing(false);
            return r;
          }}
        />
      )}
      {t.occurrences.length > 0 && (
        <ul data-occurrences="">
          {t.occurrences.map((o, i) => (
            <li key={i} data-result={o.result} data-late={occurrenceLate(o) ? "" : undefined} title={[o.source, o.result, o.reason, o.taskOutcome].filter((w) => w !== null).join(" ")}>
              {occurrenceLate(o) ? (
                <span className="occurrence-late">
                  late: ran at {when(o.triggeredAtUnixSeconds)}, due {when(o.plannedAtUnixSeconds)}
                </span>
              ) : (
                when(o.plannedAtUnixSeconds)
              )}{" "}
              ({o.source === "timer" ? "on schedule" : "started by hand"}): {wordText(o.result)}
              {o.reason !== null ? ` – ${wordText(o.reason)}` : ""}
              {o.taskOutcome !== null ? ` – ${wordText(o.taskOutcome)}` : ""}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function text(form: HTMLFormElement, name: string): string {
  const v = new FormData(form).get(name);
  return typeof v === "string" ? v : "";
}

function ScheduleFormView(props: {
  name: string;
  label: string;
  initial?: ScheduleForm;
  reasonKey: string;
  rebind?: boolean;
  onSubmit: (f: ScheduleForm, rebind: boolean) => Promise<unknown>;
}) {
  const { name, label, initial, reasonKey, rebind, onSubmit } = props;
  const [kind, setKind] = useState<"once" | "interval">(initial?.kind ?? "once");
  const submit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const form = e.currentTarget;
    void onSubmit(
      { title: text(form, "title"), text: text(form, "text"), permissionProfile: text(form, "permissionProfile"), kind, at: text(form, "at"), everyMinutes: text(form, "everyMinutes") },
      text(form, "rebind") === "on",
    );
  };
  return (
    <form data-form={name} onSubmit={submit}>
      <label className="field"><span className="field-label">Title</span><input name="title" defaultValue={initial?.title ?? ""} placeholder="Title" aria-label="Title" /></label>
      <label className="field"><span className="field-label">Input</span><textarea name="text" defaultValue={initial?.text ?? ""} placeholder="What the agent does" aria-label="Input" /></label>
      <label className="field"><span className="field-label">Permissions</span><select name="permissionProfile" defaultValue={initial?.permissionProfile ?? "approval_required"} aria-label="Permissions">
        <option value="approval_required">approval required</option>
        <option value="full_access">full access</option>
      </select></label>
      <label className="field"><span className="field-label">Repeat</span><select name="kind" value={kind} onChange={(e) => setKind(e.currentTarget.value === "interval" ? "interval" : "once")} aria-label="Repeat">
        <option value="once">once</option>
        <option value="interval">repeat</option>
      </select></label>
      <label className="field"><span className="field-label">{kind === "once" ? "At" : "Starting"}</span><input name="at" type="datetime-local" defaultValue={initial?.at ?? ""} aria-label={kind === "once" ? "At" : "Starting"} /></label>
      {kind === "interval" && <label className="field"><span className="field-label">Every (minutes)</span><input name="everyMinutes" defaultValue={initial?.everyMinutes ?? "60"} inputMode="numeric" aria-label="Every (minutes)" /></label>}
      {rebind && (
        <label>
          <input type="checkbox" name="rebind" /> Use the default model
        </label>
      )}
      <button type="submit">{label}</button>
      <Reason k={reasonKey} />
    </form>
  );
}
