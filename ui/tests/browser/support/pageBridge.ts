// Puts the shell's page bridge into a browser page and wires it to one bridge host.
//
// The page gets the very script the shell injects (`sorvane-bridge-host --page-script`), which
// defines the frozen `window.__SORVANE_BRIDGE__`. In the shell a second script in an isolated
// world carries its "sorvane:invoke" messages to the native half; here a small stand-in for it
// passes them to the bench through a binding, and events are delivered the way the shell does,
// by calling into the page's listener registry.
import { execFileSync } from "node:child_process";

import type { BrowserContext, Page } from "@playwright/test";

import type { BridgeHost } from "./bridgeHost";
import { bridgeHostBinary } from "./paths";

const BINDING = "__sorvaneBenchInvoke";

let pageScript: string | undefined;
function shellPageScript(): string {
  pageScript ??= execFileSync(bridgeHostBinary, ["--page-script"], { encoding: "utf8" });
  return pageScript;
}

const forwarder = `(function () {
  "use strict";
  if (window.top !== window) return;
  document.addEventListener("sorvane:invoke", function (e) {
    if (typeof e.detail !== "string") return;
    var id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    window.${BINDING}(e.detail).then(function (reply) {
      // the envelope's text with the id put in front, without parsing a large reply again
      var text = typeof reply === "string" ? reply : JSON.stringify(reply);
      var detail = '{"id":' + JSON.stringify(id) + "," + text.slice(1);
      document.dispatchEvent(new CustomEvent("sorvane:reply", { detail: detail }));
    });
  });
})();`;

// Installs the bridge in every document the context's pages load; must run before navigation.
export async function installBridge(context: BrowserContext, page: Page, host: BridgeHost) {
  await context.exposeBinding(BINDING, async ({ frame }, text: string) => {
    if (frame !== page.mainFrame()) return JSON.stringify({ ok: false, error: "not the top frame" });
    let m: { cmd?: unknown; args?: unknown };
    try {
      m = JSON.parse(text);
    } catch {
      return JSON.stringify({ ok: false, error: "bad bridge message" });
    }
    const call = { cmd: String(m.cmd), args: (m.args ?? {}) as Record<string, unknown>, at: Date.now(), ms: -1 };
    host.pageCalls.push(call);
    const reply = await host.invokeRaw(call.cmd, m.args ?? {});
    call.ms = Date.now() - call.at;
    // As text: Playwright's own value encoding of a large reply (peaks of many takes) is far
    // slower than the shell's JSON, and would dominate what the bench measures.
    return JSON.stringify(reply);
  });
  await context.addInitScript({ content: `${shellPageScript()}\n${forwarder}` });
  host.onEvent((e) => {
    page
      .evaluate(
        ([event, payload]) =>
          (
            window as unknown as {
              __SORVANE_BRIDGE__?: { __deliver?: (e: string, p: unknown) => void };
            }
          ).__SORVANE_BRIDGE__?.__deliver?.(event as string, payload),
        [e.event, e.payload] as const,
      )
      .catch(() => {
        // the page is navigating or closed: the event is dropped, as the shell drops it
      });
  });
}
