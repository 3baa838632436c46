// The whole page mounted over a fake native side in a fresh container per test, with the few
// actions the page tests share. Importing this file registers the container's set-up and
// tear-down around every test of the importing file.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";
import { ControllerContext } from "../app/context";
import { PageController } from "../app/controller";
import { App } from "../views/App";
import type { FakeHost } from "./fakeHost";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLDivElement;
beforeEach(() => {
  // What an earlier test's page kept (the last selection) does not reach this one.
  localStorage.clear();
  container = document.createElement("div");
  document.body.appendChild(container);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container.remove();
});

// The container the current test's page is mounted in.
export const pageContainer = () => container;

// Lets the page's promises, timers and renders run out.
export async function settle() {
  for (let i = 0; i < 8; ++i) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}

// Mounts the page over `host`, connects it and, when a settings page is named, opens it.
export async function mount(host: FakeHost, settingsPage?: string) {
  const controller = new PageController(host);
  root = createRoot(container);
  act(() =>
    root!.render(
      <ControllerContext.Provider value={controller}>
        <App />
      </ControllerContext.Provider>,
    ),
  );
  await act(async () => await controller.start());
  await settle();
  if (settingsPage !== undefined) {
    await act(async () => controller.openSettings(settingsPage as Parameters<typeof controller.openSettings>[0]));
    await settle();
  }
  return controller;
}

// Unmounts the page and mounts it again over `host`, as a restart of the application does.
export async function remount(host: FakeHost) {
  act(() => root?.unmount());
  root = null;
  container.textContent = "";
  return mount(host);
}

export const $ = (sel: string) => container.querySelector(sel) as HTMLElement | null;
export const $$ = (sel: string) => [...container.querySelectorAll(sel)] as HTMLElement[];

export async function click(sel: string) {
  const el = $(sel);
  if (!el) throw new Error(`no ${sel}`);
  await act(async () => el.click());
  await settle();
}

// Types a text into the prompt composer as a user's input would arrive: through the element's own
// value setter, so React sees the change, then an input event.
export async function typePrompt(text: string) {
  const ta = $("textarea[data-input=prompt]") as HTMLTextAreaElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(ta, text);
    ta.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
