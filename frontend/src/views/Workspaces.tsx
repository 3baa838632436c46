import { useController, usePageState } from "../app/context";
import { Reason } from "./Reason";
import { wordText } from "../words/words";

export function Workspaces() {
  const c = useController();
  const { snapshot, selectedWorkspaceId, busy } = usePageState();
  const workspaces = snapshot?.workspaces ?? [];
  const root = snapshot?.automaticWorkspaceRoot;
  return (
    <section className="workspaces" aria-label="Workspaces">
      <h2>Workspaces</h2>
      <ul className="workspace-list">
        {workspaces.map((w) => (
          <li key={w.id}>
            <button
              type="button"
              className={w.id === selectedWorkspaceId ? "selected" : ""}
              data-workspace-id={w.id}
              title={w.canonicalRoot}
              onClick={() => c.selectWorkspace(w.id)}
            >
              <span className="name">{w.kind === "automatic" ? `${w.displayName} (automatic)` : w.displayName}</span>
              {w.signals.attention > 0 && <span className="badge attention" title={`${w.signals.attention} waiting for you`}>{w.signals.attention}</span>}
              {w.signals.running > 0 && <span className="badge running" title={`${w.signals.running} running`}>{w.signals.running}</span>}
              {w.signals.failedOrInterrupted > 0 && <span className="badge failed" title={`${w.signals.failedOrInterrupted} failed or interrupted`}>{w.signals.failedOrInterrupted}</span>}
            </button>
            {w.authorization !== "available" && <span className="note" data-workspace-state={w.authorization}>{wordText(`workspace_${w.authorization}`)}</span>}
          </li>
        ))}
      </ul>
      <button type="button" data-action="choose-workspace" disabled={!snapshot || busy["workspaces.choose"]} onClick={() => void c.chooseWorkspace()}>
        Choose a workspace
      </button>
      <Reason k="workspaces.choose" />
      {root && (
        <div className="automatic-root" data-health={root.health}>
          <div className="label">Automatic workspaces</div>
          <div className="path" title={root.canonicalRoot ?? ""}>
            {root.canonicalRoot ?? "(no folder)"} {root.health !== "ready" && <em>({root.health.replace(/_/g, " ")})</em>}
          </div>
          <div className="row">
            {root.canChoose && (
              <button type="button" data-action="choose-automatic-root" onClick={() => void c.automaticRoot("choose")}>
                Choose…
              </button>
            )}
            {root.canReset && (
              <button type="button" data-action="reset-automatic-root" onClick={() => void c.automaticRoot("reset")}>
                Reset
              </button>
            )}
            {root.canRetry && (
              <button type="button" data-action="retry-automatic-root" onClick={() => void c.automaticRoot("retry")}>
                Retry
              </button>
            )}
          </div>
          <Reason k="automaticRoot.choose" />
          <Reason k="automaticRoot.reset" />
          <Reason k="automaticRoot.retry" />
        </div>
      )}
    </section>
  );
}
