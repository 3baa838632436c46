import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ControllerContext } from "./app/context";
import { PageController } from "./app/controller";
import { App } from "./views/App";
import "./styles.css";

const controller = new PageController();
window.addEventListener("pagehide", () => controller.stop());
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ControllerContext.Provider value={controller}>
      <App />
    </ControllerContext.Provider>
  </StrictMode>,
);
void controller.start();
