// A message whose formatting throws shows its own text with a note; the messages beside it and
// the page around them stay.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { kPlainTextNote, MessageBoundary } from "./Markdown";

function Throws({ text }: { text: string }): never {
  throw new RangeError(`Maximum call stack size exceeded (${text.length})`);
}

describe("a message that cannot be formatted", () => {
  it("is shown as plain text with a note, and its neighbours still render", async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const host = document.createElement("div");
    document.body.append(host);
    const root = createRoot(host);
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    try {
      await act(async () =>
        root.render(
          <main>
            <MessageBoundary text="> > > deep">
              <Throws text="> > > deep" />
            </MessageBoundary>
            <MessageBoundary text="fine">
              <p data-ok="1">fine</p>
            </MessageBoundary>
          </main>,
        ),
      );
      const failed = host.querySelector("[data-render-failed]");
      expect(failed?.querySelector("pre")?.textContent).toBe("> > > deep");
      expect(failed?.textContent).toContain(kPlainTextNote);
      expect(host.querySelector("[data-ok]")?.textContent).toBe("fine");
      // A new text is tried formatted again.
      await act(async () =>
        root.render(
          <main>
            <MessageBoundary text="now fine">
              <p data-ok="2">now fine</p>
            </MessageBoundary>
          </main>,
        ),
      );
      expect(host.querySelector("[data-ok='2']")?.textContent).toBe("now fine");
    } finally {
      quiet.mockRestore();
      warn.mockRestore();
      await act(async () => root.unmount());
      host.remove();
    }
  });
});
