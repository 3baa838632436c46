import { useState } from "react";
import { useController, usePageState } from "../../app/context";
import {
  assetsByScope, installPayload, readPreview, readSkillCatalog, readSkillManagement, recoverSourcesPayload, scopeKey, setEnabledPayload, setSourceEnabledPayload,
  type SkillAsset, type SkillCatalogView, type SkillPreview,
} from "../../logic/settingsSkills";
import type { WorkspaceView } from "../../snapshot/types";
import { Reason } from "../Reason";
import { kSkillPackageWords } from "../../logic/settingsSkills";
import { wordText } from "../../words/words";

/** Why a chosen package or folder cannot be imported: the rule it broke in a package's words. */
function ImportReason() {
  const reason = usePageState().reasons["skills.chooseImport"];
  if (!reason) return null;
  return (
    <span className="reason" role="status" data-reason-for="skills.chooseImport" data-reason={reason} title={reason}>
      {kSkillPackageWords[reason] ?? wordText(reason)}
    </span>
  );
}

type WorkspaceWithSkills = WorkspaceView & { skillCatalog?: unknown; skillSourceDiscovery?: unknown };

function catalogOf(snapshot: object | null, key: string): { catalog: SkillCatalogView; epoch: string | null } {
  const s = snapshot as { skillCatalog?: unknown; workspaces?: WorkspaceWithSkills[] } | null;
  if (key === "personal") return { catalog: readSkillCatalog(s?.skillCatalog), epoch: null };
  const w = s?.workspaces?.find((x) => `project:${x.id}` === key);
  return { catalog: readSkillCatalog(w?.skillCatalog), epoch: w?.epoch ?? null };
}

function PreviewView({ p }: { p: SkillPreview }) {
  return (
    <div data-preview={p.previewId}>
      <strong data-preview-name="">{p.displayName}</strong> <span className="settings-state">{p.sourceKind}</span>
      <div>{p.description}</div>
      <span className="settings-state">
        {p.fileCount} files, {p.totalBytes} bytes
      </span>
    </div>
  );
}

export function SkillsPage() {
  const c = useController();
  const { snapshot } = usePageState();
  const m = readSkillManagement(snapshot);
  const workspaces = ((snapshot?.workspaces ?? []) as WorkspaceWithSkills[]).filter((w) => w.kind === "manual");
  const personal = readSkillCatalog((snapshot as { skillCatalog?: unknown } | null)?.skillCatalog);
  const task = c.selectedTask();
  const [preview, setPreview] = useState<SkillPreview | null>(null);
  const [target, setTarget] = useState("personal");
  const [allowReplace, setAllowReplace] = useState(false);
  const choose = async (kind: "package" | "directory") => {
    setPreview(readPreview(await c.run("skills.chooseImport", "orvane.skills.chooseImport", { kind })));
  };
  const install = async () => {
    if (!preview) return;
    const w = workspaces.find((x) => `project:${x.id}` === target);
    const r = await c.run("skills.install", "orvane.skills.install", installPayload(preview.previewId, w ? { workspaceId: w.id, epoch: w.epoch } : null, allowReplace));
    // A preview is taken once, whether the install went through or not.
    setPreview(null);
    void r;
  };
  const workspaceName = (key: string) => (key === "personal" ? "Personal" : workspaces.find((w) => `project:${w.id}` === key)?.displayName ?? key);
  return (
    <div data-page="skills" data-skills-availability={m?.availability ?? "unavailable"} data-catalog-availability={personal.availability}>
      <h2>Skills</h2>
      {m === null ? (
        <p className="settings-state">Skill management is not available now.</p>
      ) : (
        <>
          <div>
            Store: <span data-skills-store="">{m.availability}</span>
            <span className="settings-state">enablement {m.enablementAvailability}</span>
            <span className="settings-state">catalog {personal.availability}</span>
            <button type="button" data-action="skills.refreshCatalog" onClick={() => void c.run("skills.refreshCatalog", "orvane.skills.refreshCatalog", {})}>
              Refresh
            </button>
            <Reason k="skills.refreshCatalog" />
            {task && (
              <>
                <button type="button" data-action="skills.refreshTask" onClick={() => void c.run("skills.refreshTask", "orvane.tasks.refreshSkillCatalog", { taskId: task.id, expectedBindingEpoch: task.binding.epoch })}>
                  Refresh “{task.title}”
                </button>
                <Reason k="skills.refreshTask" />
              </>
            )}
          </div>
          <h3>Sources</h3>
          <div data-skill-sources={m.sourceSettings.health}>
            {m.sourceSettings.entries.map((e) => (
              <label key={e.sourceId} data-source-id={e.sourceId}>
                <input
                  type="checkbox"
                  data-action="skills.source"
                  checked={e.enabled === true}
                  disabled={!e.canSetEnabled}
                  onChange={(ev) => void c.run(`skills.source:${e.sourceId}`, "orvane.skills.setSourceEnabled", setSourceEnabledPayload(m, e.sourceId, ev.currentTarget.checked))}
                />
                <span title={e.sourceId}>{wordText(e.sourceId)}</span>
                <Reason k={`skills.source:${e.sourceId}`} />
              </label>
            ))}
            {m.sourceSettings.health !== "ready" && <span className="settings-state" title={m.sourceSettings.health}>Source settings: {wordText(m.sourceSettings.health)}</span>}
            {m.sourceSettings.recovery.canReread && (
              <button type="button" data-action="skills.reread" onClick={() => void c.run("skills.recover", "orvane.skills.recoverSourceSettings", recoverSourcesPayload(m, "reread"))}>
                Read again
              </button>
            )}
            {m.sourceSettings.recovery.canReset && (
              <button type="button" data-action="skills.reset" onClick={() => void c.run("skills.recover", "orvane.skills.recoverSourceSettings", recoverSourcesPayload(m, "reset"))}>
                Reset
              </button>
            )}
            <Reason k="skills.recover" />
          </div>
          {m.personalSourceDiscovery && (
            <ul data-discovery="personal">
              {m.personalSourceDiscovery.map((d) => (
                <li key={d.sourceId} data-discovery-source={d.sourceId}>
                  <span title={d.sourceId}>{wordText(d.sourceId)}</span>: <span title={d.state}>{wordText(d.state)}</span>
                  {d.reason ? ` (${wordText(d.reason)})` : ""}
                </li>
              ))}
            </ul>
          )}
          {assetsByScope(m.assets, workspaces.map((w) => w.id)).map((g) => (
            <section key={g.key} data-skill-scope={g.key}>
              <h3>{workspaceName(g.key)}</h3>
              {g.key !== "personal" && (
                <>
                  <button
                    type="button"
                    data-action="skills.refreshWorkspace"
                    onClick={() => {
                      const w = workspaces.find((x) => `project:${x.id}` === g.key);
                      if (w) void c.run(`skills.refresh:${g.key}`, "orvane.workspaces.refreshSkillCatalog", { workspaceId: w.id, expectedWorkspaceEpoch: w.epoch });
                    }}
                  >
                    Refresh
                  </button>
                  <Reason k={`skills.refresh:${g.key}`} />
                </>
              )}
              {g.assets.map((a) => (
                <SkillCard key={a.installId ?? `${g.key}:${a.invocationName}`} a={a} {...catalogOf(snapshot, scopeKey(a.scope))} />
              ))}
            </section>
          ))}
          <h3>Import</h3>
          <div data-skill-import="">
            <button type="button" data-action="skills.choosePackage" onClick={() => void choose("package")}>
              Choose a package…
            </button>
            <button type="button" data-action="skills.chooseDirectory" onClick={() => void choose("directory")}>
              Choose a folder…
            </button>
            <ImportReason />
            {preview && (
              <div>
                <PreviewView p={preview} />
                <label className="field"><span className="field-label">Install for</span><select data-field="install.scope" value={target} onChange={(e) => setTarget(e.currentTarget.value)} aria-label="Install for">
                  <option value="personal">Personal</option>
                  {workspaces.map((w) => (
                    <option key={w.id} value={`project:${w.id}`}>
                      {w.displayName}
                    </option>
                  ))}
                </select></label>
                <label>
                  <input type="checkbox" data-field="install.allowReplace" checked={allowReplace} onChange={(e) => setAllowReplace(e.currentTarget.checked)} /> Replace a skill of the same name
                </label>
                <button type="button" data-action="skills.install" onClick={() => void install()}>
                  Install
                </button>
              </div>
            )}
            <Reason k="skills.install" />
          </div>
        </>
      )}
    </div>
  );
}

function SkillCard({ a, catalog, epoch }: { a: SkillAsset; catalog: SkillCatalogView; epoch: string | null }) {
  const c = useController();
  const id = a.installId ?? `${scopeKey(a.scope)}:${a.invocationName}`;
  const k = (what: string) => `skill:${id}:${what}`;
  const [detail, setDetail] = useState<{ definition: string; fileCount: number; totalBytes: number } | null>(null);
  const [reimport, setReimport] = useState<SkillPreview | null>(null);
  const [exported, setExported] = useState<string | null>(null);
  const setState = (state: "enabled" | "disabled" | "inherit") => void c.run(k("enabled"), "orvane.skills.setEnabled", setEnabledPayload(a, state, catalog.revision, epoch));
  const installId = a.installId;
  return (
    <div className="settings-card" data-skill={a.invocationName} data-management-state={a.managementState} data-enablement={a.enablementState ?? ""}>
      <strong>{a.displayName}</strong>
      <span className="settings-state" title={a.managementState}>{wordText(a.managementState)}</span>
      {a.origin && (
        <span className="settings-state">
          {a.origin.ecosystem} ({a.origin.scope})
        </span>
      )}
      <div>{a.description}</div>
      {a.issueCodes.length > 0 && <div className="reason" data-issues={a.issueCodes.join(" ")} title={a.issueCodes.join(", ")}>{a.issueCodes.map(wordText).join(" ")}</div>}
      <div>
        {a.scope.kind === "personal" ? (
          <label>
            <input type="checkbox" data-action="skill.enabled" checked={a.enabled === true} disabled={!a.canSetEnabled} onChange={(e) => setState(e.currentTarget.checked ? "enabled" : "disabled")} />
            Enabled
          </label>
        ) : (
          <label className="field"><span className="field-label">Enablement</span><select data-action="skill.enablement" value={a.enablementState ?? "inherit"} disabled={!a.canSetEnabled} onChange={(e) => setState(e.currentTarget.value as "enabled" | "disabled" | "inherit")} aria-label="Enablement">
            <option value="inherit">as personal</option>
            <option value="enabled">enabled here</option>
            <option value="disabled">disabled here</option>
          </select></label>
        )}
        <Reason k={k("enabled")} />
        {installId !== null && (
          <>
            <button
              type="button"
              data-action="skill.detail"
              onClick={async () => {
                const r = await c.run<{ definition: string; fileCount: number; totalBytes: number }>(k("detail"), "orvane.skills.detail", { installId });
                setDetail(r);
              }}
            >
              Details
            </button>
            <Reason k={k("detail")} />
            {a.canExport && (
              <button
                type="button"
                data-action="skill.export"
                onClick={async () => {
                  const r = await c.run<{ exported?: boolean; fileName?: string | null }>(k("export"), "orvane.skills.export", { installId });
                  setExported(r?.exported === true && typeof r.fileName === "string" ? r.fileName : null);
                }}
              >
                Export…
              </button>
            )}
            {exported !== null && (
              <span className="settings-state" data-exported={exported}>
                exported as {exported}
              </span>
            )}
            <Reason k={k("export")} />
            {a.canReimport && (
              <>
                <button type="button" data-action="skill.reimport" onClick={async () => setReimport(readPreview(await c.run(k("reimport"), "orvane.skills.chooseImport", { kind: "package" })))}>
                  Reimport…
                </button>
                <button type="button" data-action="skill.reimportDirectory" onClick={async () => setReimport(readPreview(await c.run(k("reimport"), "orvane.skills.chooseImport", { kind: "directory" })))}>
                  Reimport from a folder…
                </button>
              </>
            )}
            {a.canUninstall && (
              <button type="button" data-action="skill.uninstall" onClick={() => void c.run(k("uninstall"), "orvane.skills.uninstall", { installId })}>
                Uninstall
              </button>
            )}
            <Reason k={k("uninstall")} />
            {a.canRetry && (
              <button type="button" data-action="skill.retry" onClick={() => void c.run(k("retry"), "orvane.skills.retry", { installId })}>
                Retry
              </button>
            )}
            <Reason k={k("retry")} />
          </>
        )}
      </div>
      {reimport && installId !== null && (
        <div>
          <PreviewView p={reimport} />
          <button
            type="button"
            data-action="skill.reimport.confirm"
            onClick={() => {
              const previewId = reimport.previewId;
              setReimport(null);
              void c.run(k("reimport"), "orvane.skills.reimport", { installId, previewId });
            }}
          >
            Replace with this
          </button>
        </div>
      )}
      <Reason k={k("reimport")} />
      {detail && (
        <div data-skill-detail="">
          <span className="settings-state">
            {detail.fileCount} files, {detail.totalBytes} bytes
          </span>
          <pre className="skill-definition">{detail.definition}</pre>
        </div>
      )}
    </div>
  );
}
