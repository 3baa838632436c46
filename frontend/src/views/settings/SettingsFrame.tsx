import { useEffect } from "react";
import { useController, usePageState } from "../../app/context";
import { AccountPage } from "./AccountPage";
import { McpPage } from "./McpPage";
import { ModelsPage } from "./ModelsPage";
import { ScheduledPage } from "./ScheduledPage";
import { SkillsPage } from "./SkillsPage";
import { KeysPage } from "../Keys";
import "./settings.css";

export const kSettingsPages: Array<{ id: string; title: string }> = [
  { id: "models", title: "Models" },
  { id: "mcp", title: "MCP servers" },
  { id: "skills", title: "Skills" },
  { id: "account", title: "Account" },
  { id: "scheduled", title: "Scheduled tasks" },
  { id: "keys", title: "Keys" },
];

/** The settings pages over the workbench: a list of pages and the chosen one. */
export function SettingsFrame() {
  const c = useController();
  const { settingsPage } = usePageState();
  const open = settingsPage !== null;
  useEffect(() => {
    if (!open) return;
    // Escape closes the settings, unless a field or menu takes it first.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) c.openSettings(null);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, c]);
  if (settingsPage === null) return null;
  return (
    <div className="settings" role="dialog" aria-label="Settings" data-settings-page={settingsPage}>
      <nav className="settings-nav">
        {kSettingsPages.map((p) => (
          <button key={p.id} type="button" className={p.id === settingsPage ? "selected" : ""} data-settings-nav={p.id} onClick={() => c.openSettings(p.id)}>
            {p.title}
          </button>
        ))}
        <span className="settings-space" />
        <button type="button" data-settings-close="" onClick={() => c.openSettings(null)}>
          Close
        </button>
      </nav>
      <section className="settings-body">
        {settingsPage === "models" && <ModelsPage />}
        {settingsPage === "mcp" && <McpPage />}
        {settingsPage === "skills" && <SkillsPage />}
        {settingsPage === "account" && <AccountPage />}
        {settingsPage === "scheduled" && <ScheduledPage />}
        {settingsPage === "keys" && <KeysPage />}
      </section>
    </div>
  );
}
