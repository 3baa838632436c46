import { createContext, useContext, useSyncExternalStore } from "react";
import type { PageController, PageState } from "./controller";

export const ControllerContext = createContext<PageController | null>(null);

export function useController(): PageController {
  const c = useContext(ControllerContext);
  if (!c) throw new Error("no page controller");
  return c;
}

export function usePageState(): PageState {
  const c = useController();
  return useSyncExternalStore(c.subscribe, c.getState);
}
