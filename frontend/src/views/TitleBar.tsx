import { useEffect, useState } from "react";
import { useController, usePageState } from "../app/context";
import { hostBridge } from "../bridge/bridge";
import { Reason } from "./Reason";

/** The page's own title bar: the whole bar drags the window, its buttons do not. */
export function TitleBar() {
  const c = useController();
  const { chrome, connection, confirmClose } = usePageState();
  // The window manager's own maximise or restore (its keys, a drag to the screen's edge) resizes
  // the window: the □/❐ button reads the window's state again then.
  const [wmMaximized, setWmMaximized] = useState<boolean | null>(null);
  useEffect(() => setWmMaximized(null), [chrome]);
  useEffect(() => {
    const bridge = hostBridge();
    const generation = chrome?.generation;
    if (!bridge || generation === undefined) return;
    return bridge.on("resize", () => {
      bridge
        .invoke("orvane.host.windowChrome.refresh", { generation })
        .then((doc) => setWmMaximized((doc as { maximized?: unknown } | null)?.maximized === true))
        .catch(() => {});
    });
  }, [chrome?.generation]);
  // The window manager's close (Alt+F4, the taskbar) is the close button's: it asks first while
  // a Run is going.
  useEffect(() => hostBridge()?.on("window:close_requested", () => void c.requestClose()), [c]);
  const maximized = wmMaximized ?? chrome?.maximized ?? false;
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
        <button type="button" aria-label={maximized ? "Restore" : "Maximise"} data-chrome="toggle_maximize" onClick={() => void c.chromeControl("toggle_maximize")}>
          {maximized ? "\u2750" : "\u25A1"}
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
