import { useController, usePageState } from "../app/context";
import { wordEntry, wordText } from "../words/words";
import { Composer } from "./Composer";
import { Conversation } from "./Conversation";
import { StoreDamageBanner } from "./StoreDamageBanner";
import { Tasks } from "./Tasks";
import { TitleBar } from "./TitleBar";
import { Workspaces } from "./Workspaces";
import { SettingsFrame } from "./settings/SettingsFrame";
import { useKeys } from "./Keys";

export function App() {
  const c = useController();
  const { connection, connectionDetail, snapshotError, snapshot } = usePageState();
  useKeys();
  return (
    <div className="app">
      <TitleBar />
      {connection !== "connected" && connection !== "connecting" && (
        <div className="banner" data-banner="connection" title={connectionDetail ?? connection}>
          Not connected: {wordText(connectionDetail ?? connection)}
          {connection !== "no_bridge" && (
            <button type="button" onClick={() => void c.connect()}>
              Reconnect
            </button>
          )}
        </div>
      )}
      {snapshotError && (
        <div className="banner" data-banner="snapshot" title={snapshotError}>
          {/* The reader's own fault text (which may quote the reply) stays in the tooltip. */}
          {`The workbench could not be read${wordEntry(snapshotError) !== null ? `: ${wordEntry(snapshotError)}` : "."}`}
          <button type="button" onClick={() => void c.refresh()}>
            Retry
          </button>
        </div>
      )}
      <StoreDamageBanner />
      <div className="body" data-revision={snapshot?.revision ?? ""}>
        <nav className="sidebar">
          <Workspaces />
          <Tasks />
        </nav>
        <main className="main">
          <Conversation />
          <Composer />
        </main>
      </div>
      <SettingsFrame />
    </div>
  );
}
