// A small WebDriver client over plain fetch, enough to drive the real window through
// WebKitWebDriver: a session, scripts in the page, element clicks and typing, screenshots.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// The longest one step may take (a wait in the page, a page load, a driver request) on a loaded
// machine, several times what it needs: a step that never comes fails with its name within
// minutes instead of running out CTest's limit on the whole journey.
export const STEP_LIMIT_MS = 120_000;

export class WebDriverError extends Error {}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  // Starts the browser named in the capabilities (the app, with its arguments) and attaches.
  static async create(base, capabilities) {
    const v = await request(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, v.sessionId);
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs `fn` (a function's source text) in the page with `args`; DOM elements come back as
  // element handles usable with click/type.
  exec(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments);`, args });
  }

  // As exec, for a function that returns a promise.
  execAsync(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((v) => done({ ok: v }), (e) => done({ error: String(e && e.message || e) }));`;
    return this.cmd("POST", "/execute/async", { script, args }).then((r) => {
      if (r && r.error !== undefined) throw new WebDriverError(r.error);
      return r.ok;
    });
  }

  click(el) {
    return this.cmd("POST", `/element/${el[ELEMENT]}/click`, {});
  }

  async type(el, text) {
    await this.cmd("POST", `/element/${el[ELEMENT]}/clear`, {});
    return this.cmd("POST", `/element/${el[ELEMENT]}/value`, { text });
  }

  // The app's web view paints without compositing, and then WebKit answers a snapshot only with
  // its next painted frame, which a page that stands still never makes: one pixel in the corner
  // changes on every frame until the snapshot is back.
  async screenshot() {
    await this.exec(`() => {
      const tick = document.createElement("div");
      tick.id = "webdriver-snapshot-tick";
      tick.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01";
      document.documentElement.appendChild(tick);
      let odd = false;
      const step = () => {
        if (!tick.isConnected) return;
        tick.style.opacity = (odd = !odd) ? "0.02" : "0.01";
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
      return true;
    }`).catch(() => {});
    try {
      return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
    } finally {
      await this.exec(`() => { document.getElementById("webdriver-snapshot-tick")?.remove(); return true; }`).catch(() => {});
    }
  }

  url() {
    return this.cmd("GET", "/url");
  }

  // The caller waits on conditions; the script and page-load limits only end a step that hangs.
  setStepTimeouts() {
    return this.cmd("POST", "/timeouts", { script: STEP_LIMIT_MS, pageLoad: STEP_LIMIT_MS, implicit: 0 });
  }

  close() {
    return this.cmd("DELETE", "");
  }
}

export const isElement = (v) => v !== null && typeof v === "object" && ELEMENT in v;

async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    // Past the driver's own limits: a driver that stops answering.
    signal: AbortSignal.timeout(STEP_LIMIT_MS + 60_000),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    throw new WebDriverError(`${method} ${path}: ${res.status} ${text.slice(0, 300)}`);
  }
  const v = json.value;
  if (!res.ok || (v && typeof v === "object" && typeof v.error === "string" && v.message !== undefined)) {
    throw new WebDriverError(`${method} ${path}: ${v?.error ?? res.status}: ${v?.message ?? text.slice(0, 300)}`);
  }
  return v;
}
