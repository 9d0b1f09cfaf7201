// Puts the shell's page bridge into a browser page and wires it to one bridge host.
//
// The page gets the very script the shell injects (`sorvane-bridge-host --page-script`), which
// defines the frozen `window.__SORVANE_BRIDGE__`. In the shell a second script in an isolated
// world carries its "sorvane:invoke" messages to the native half; here a small stand-in for it
// passes them to the bench through a binding, and events are delivered the way the shell does,
// by calling into the page's listener registry.
import { execFileSync } from "node:child_process";
import http from "node:http";
import type { AddressInfo } from "node:net";

import type { BrowserContext, Page } from "@playwright/test";

import type { BridgeHost } from "./bridgeHost";
import { bridgeHostBinary } from "./paths";

const BINDING = "__sorvaneBenchInvoke";
const EVENTS = "__sorvaneBenchEvents";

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
      // a large answer waits at an address of the bench's own, fetched as text
      if (reply.charAt(0) === "@") return fetch(reply.slice(1)).then(function (r) { return r.text(); });
      return reply;
    }).then(function (text) {
      // the envelope's text with the id put in front, without parsing a large reply again
      var detail = '{"id":' + JSON.stringify(id) + "," + text.slice(1);
      document.dispatchEvent(new CustomEvent("sorvane:reply", { detail: detail }));
    });
  });
  // Events, in order: each call waits at the bench until there are some and brings them all.
  function nextEvents() {
    window.${EVENTS}().then(function (batch) {
      var bridge = window.__SORVANE_BRIDGE__;
      for (var i = 0; i < batch.length; i++) {
        if (bridge && bridge.__deliver) bridge.__deliver(batch[i][0], batch[i][1]);
      }
      nextEvents();
    });
  }
  nextEvents();
})();`;

// Answers above this size go to the page over HTTP instead of through the binding: a binding's
// result travels inside a DevTools protocol message, which costs the page seconds for a reply of
// many megabytes (the peaks of a session's takes), while the shell hands the page the text as it
// is. Over a local HTTP connection the text arrives about as cheaply.
const INLINE_LIMIT = 256 * 1024;

// One-time addresses for large answers, served to the page's origin (any origin: loopback only).
function startMailbox(context: BrowserContext) {
  const waiting = new Map<string, string>();
  let next = 1;
  const server = http.createServer((req, res) => {
    const body = waiting.get(req.url ?? "");
    waiting.delete(req.url ?? "");
    res.writeHead(body === undefined ? 404 : 200, {
      "content-type": "application/json; charset=utf-8",
      "access-control-allow-origin": "*",
      "cache-control": "no-store",
    });
    res.end(body ?? "");
  });
  const listening = new Promise<string>((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${(server.address() as AddressInfo).port}`)),
  );
  context.on("close", () => {
    server.closeAllConnections();
    server.close();
  });
  return async (text: string) => {
    const key = `/reply/${next++}`;
    waiting.set(key, text);
    return `@${await listening}${key}`;
  };
}

// Installs the bridge in every document the context's pages load; must run before navigation.
export async function installBridge(context: BrowserContext, page: Page, host: BridgeHost) {
  let post: ((text: string) => Promise<string>) | null = null;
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
    await host.whenReleased(call.cmd);
    // As text, unparsed: Playwright's own value encoding of a large reply (peaks of many takes)
    // is far slower than the shell's JSON, and would dominate what the bench measures.
    const reply = await host.invokeText(call.cmd, m.args ?? {});
    call.ms = Date.now() - call.at;
    if (reply.length <= INLINE_LIMIT) return reply;
    post ??= startMailbox(context);
    return post(reply);
  });
  // Events go to the page the way its invokes come: the page asks through a binding and the
  // answer is every event since its last ask, in order. (One page.evaluate per event would make
  // each a test step of Playwright's, whose bookkeeping grows with every step the test has taken:
  // a test that streams live audio for a minute then spends its time there.)
  let queued: Array<[string, unknown]> = [];
  let waiting: ((batch: Array<[string, unknown]>) => void) | null = null;
  let asked = false; // before the first document asks, there is no page to hear an event
  await context.exposeBinding(EVENTS, ({ frame }) => {
    if (frame !== page.mainFrame()) return [];
    asked = true;
    // A new document's first ask takes the place of the one its predecessor left waiting.
    return new Promise<Array<[string, unknown]>>((resolve) => {
      waiting = resolve;
      flush();
    });
  });
  const flush = () => {
    if (!waiting || queued.length === 0) return;
    const give = waiting;
    waiting = null;
    give(queued);
    queued = [];
  };
  host.onEvent((e) => {
    if (!asked) return;
    queued.push([e.event, e.payload]);
    flush();
  });
  // The page script last: it uses both bindings from its first line on.
  await context.addInitScript({ content: `${shellPageScript()}\n${forwarder}` });
}
