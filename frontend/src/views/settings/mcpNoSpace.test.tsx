// A server the application could not save for want of disk space: the Add form says so in words.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { FakeHost, snapshot } from "../../test/fakeHost";
import { $, mount, settle } from "../../test/pageHarness";
import { freezeReadSnapshots } from "../../snapshot/frozen";

// Page code never writes into a snapshot: the reader shares its task objects between snapshots.
freezeReadSnapshots();

const caps = { mcpManagement: true, mcpConnectionApproval: true, mcpSecretCapture: true, mcpSecretMaxBytes: 16384, mcpOAuth: true };
const withoutServers = () =>
  snapshot({
    revision: "1",
    capabilities: caps,
    mcp: { availability: "available", managementHealth: "ready", operation: "idle", configurationApply: "idle", authorizationOperation: { kind: "idle" }, desiredGeneration: null, runtimeAlignment: "aligned", redacted: false, servers: [] },
  });

async function fill(sel: string, value: string) {
  const el = $(sel) as HTMLInputElement | HTMLTextAreaElement;
  if (!el) throw new Error(`no ${sel}`);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("adding an MCP server on a full disk", () => {
  it("says that there is no room left on the disk, not only that it was refused", async () => {
    const host = new FakeHost(withoutServers());
    host.handlers.set("orvane.mcp.createStdioServer", () => ({ outcome: "rejected", desiredGeneration: "0", reason: "no_space" }));
    await mount(host, "mcp");
    const f = "[data-form='mcp.createStdio']";
    await fill(`${f} [name=displayName]`, "Memory");
    await fill(`${f} [name=command]`, "node");
    await act(async () => ($(f) as HTMLFormElement).requestSubmit());
    await settle();
    const reason = $("[data-reason-for='mcp.createStdio']");
    expect(reason?.getAttribute("data-reason")).toBe("no_space");
    expect(reason?.textContent).toBe("There is no room left on the disk to save the server list.");
  });
});
