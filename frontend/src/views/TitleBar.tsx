import { useController, usePageState } from "../app/context";
import { Reason } from "./Reason";

/** The page's own title bar: the whole bar drags the window, its buttons do not. */
export function TitleBar() {
  const c = useController();
  const { chrome, connection, confirmClose } = usePageState();
  return (
    <header
      className="titlebar"
      data-native-window-drag=""
      onDoubleClick={(e) => {
        // A double click on the bar itself (not on its buttons) maximises or restores the window.
        if (!(e.target as Element).closest("[data-native-window-drag-exclude], button")) void c.chromeControl("toggle_maximize");
      }}
    >
      <span className="titlebar-name">orvane</span>
      <span className={`connection connection-${connection}`} data-connection={connection}>
        {connection === "connected" ? "" : connection.replace("_", " ")}
      </span>
      <span className="titlebar-space" />
      <Reason k="chrome" />
      <button type="button" className="titlebar-settings" data-native-window-drag-exclude="" data-action="settings.open" onClick={() => c.openSettings("models")}>
        Settings
      </button>
      <div className="caption-buttons" data-native-window-drag-exclude="">
        <button type="button" aria-label="Minimise" data-chrome="minimize" onClick={() => void c.chromeControl("minimize")}>
          &#x2013;
        </button>
        <button type="button" aria-label={chrome?.maximized ? "Restore" : "Maximise"} data-chrome="toggle_maximize" onClick={() => void c.chromeControl("toggle_maximize")}>
          {chrome?.maximized ? "\u2750" : "\u25A1"}
        </button>
        <button type="button" aria-label="Close" className="close" data-chrome="close" onClick={() => void c.requestClose()}>
          &#x2715;
        </button>
      </div>
      {confirmClose && (
        <div className="confirm-close" role="alertdialog" aria-label="Close while a Run is going?" data-native-window-drag-exclude="">
          A Run is still going; closing stops it. Close anyway?
          <button type="button" className="danger" data-action="confirm-close" onClick={() => void c.requestClose(true)}>
            Close
          </button>
          <button type="button" data-action="cancel-close" onClick={() => c.cancelClose()}>
            Keep open
          </button>
        </div>
      )}
    </header>
  );
}
