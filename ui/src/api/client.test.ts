import { afterEach, describe, expect, it, vi } from "vitest";

type Handler = (url: string, init?: RequestInit) => Response | Promise<Response>;

function memoryStorage(initial: Record<string, string> = {}) {
  const m = new Map(Object.entries(initial));
  return {
    map: m,
    getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
  };
}

async function loadClient(opts: {
  storage?: Record<string, string>;
  bridge?: Record<string, { ok: boolean; value: unknown }>;
  fetch: Handler;
  path?: string;
}) {
  vi.resetModules();
  const storage = memoryStorage(opts.storage);
  const requests: Array<{ url: string; init?: RequestInit }> = [];
  const assigned: string[] = [];
  const win: Record<string, unknown> = {};
  if (opts.bridge) {
    const answers = opts.bridge;
    win.__SORVANE_BRIDGE__ = {
      invoke: (cmd: string) => {
        const a = answers[cmd];
        return a.ok ? Promise.resolve(a.value) : Promise.reject(a.value);
      },
      listen: () => 1,
      unlisten: () => {},
    };
  }
  vi.stubGlobal("window", win);
  vi.stubGlobal("localStorage", storage);
  vi.stubGlobal("location", { pathname: opts.path ?? "/projects", assign: (u: string) => assigned.push(u) });
  vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
    requests.push({ url, init });
    return opts.fetch(url, init);
  });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const client = await import("./client");
  return { client, storage, requests, assigned };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const json = (v: unknown, status = 200) =>
  new Response(JSON.stringify(v), { status, headers: { "Content-Type": "application/json" } });

describe("base URL resolution", () => {
  it.each([
    ["a non-empty override wins over the native answer", { api_url_override: "http://override:9" }, { ok: true, value: "http://native:1" }, "http://override:9"],
    ["an empty override counts as unset", { api_url_override: "" }, { ok: true, value: "http://native:1" }, "http://native:1"],
    ["a blank override counts as unset", { api_url_override: "  " }, { ok: true, value: "http://native:1" }, "http://native:1"],
    ["an empty native answer counts as unset", {}, { ok: true, value: "" }, "http://127.0.0.1:3000"],
    ["a failing get_api_url leaves the local default", {}, { ok: false, value: "boom" }, "http://127.0.0.1:3000"],
    ["without the bridge the local default", {}, undefined, "http://127.0.0.1:3000"],
  ])("%s", async (_l, storage, apiUrl, base) => {
    const { client, requests } = await loadClient({
      storage: storage as Record<string, string>,
      bridge: apiUrl ? { get_api_url: apiUrl } : undefined,
      fetch: () => json({ auth_url: "" }),
    });
    await client.initApiBase();
    expect(client.getApiBase()).toBe(base);
    expect(requests.map((r) => r.url)).toEqual([`${base}/config`]);
    // an empty auth_url: the sign-in service sits under the base
    expect(client.getAuthBase()).toBe(`${base}/auth`);
  });

  it("takes auth_url from the configuration, and survives /config failing", async () => {
    const a = await loadClient({ fetch: () => json({ auth_url: "http://auth:7/v1" }) });
    await a.client.initApiBase();
    expect(a.client.getAuthBase()).toBe("http://auth:7/v1");
    expect(a.client.getServerConfig()).toEqual({ auth_url: "http://auth:7/v1" });

    const b = await loadClient({ fetch: () => Promise.reject(new TypeError("network down")) });
    await b.client.initApiBase();
    expect(b.client.getServerConfig()).toBeNull();
    expect(b.client.getAuthBase()).toBe("http://127.0.0.1:3000/auth");
  });

  it("setApiUrlOverride with an empty value removes the key", async () => {
    const { client, storage } = await loadClient({ storage: { api_url_override: "http://a" }, fetch: () => json({}) });
    client.setApiUrlOverride("");
    expect(storage.map.has("api_url_override")).toBe(false);
    expect(client.getApiUrlOverride()).toBeNull();
  });
});

describe("apiFetch", () => {
  it("sends the token and JSON body, and reads 204, empty and JSON replies", async () => {
    const replies = [new Response(null, { status: 204 }), new Response("", { status: 200 }), json({ id: 7 })];
    const { client, requests } = await loadClient({ storage: { auth_token: "tok-1" }, fetch: () => replies.shift()! });
    await expect(client.apiFetch("PATCH", "/profile", { bio: "" })).resolves.toBeUndefined();
    await expect(client.apiFetch("GET", "/x")).resolves.toBeUndefined();
    await expect(client.apiFetch("GET", "/y")).resolves.toEqual({ id: 7 });
    expect(requests[0].url).toBe("http://127.0.0.1:3000/profile");
    expect(requests[0].init?.headers).toEqual({ Authorization: "Bearer tok-1", "Content-Type": "application/json" });
    expect(requests[0].init?.body).toBe('{"bio":""}');
    expect(requests[1].init?.headers).toEqual({ Authorization: "Bearer tok-1" });
    expect(requests[1].init?.body).toBeUndefined();
  });

  it("a 401 removes the token and reloads at /login, and the caller still gets the ApiError", async () => {
    const { client, storage, assigned } = await loadClient({
      storage: { auth_token: "tok-2" },
      fetch: () => new Response("Token expired", { status: 401 }),
    });
    const err = await client.apiFetch("GET", "/projects").catch((e) => e);
    expect(err).toBeInstanceOf(client.ApiError);
    expect(err).toMatchObject({ name: "ApiError", status: 401, message: "Token expired" });
    expect(storage.map.has("auth_token")).toBe(false);
    expect(client.getToken()).toBeNull();
    expect(assigned).toEqual(["/login"]);
  });

  it("a 401 reloads only after the reload guard has finished, even when it fails", async () => {
    const { client, assigned } = await loadClient({
      storage: { auth_token: "tok-3" },
      fetch: () => new Response("", { status: 401 }),
    });
    let release!: () => void;
    const order: string[] = [];
    client.setReloadGuard(async () => {
      order.push("guard");
      await new Promise<void>((r) => (release = r));
      throw new Error("stop failed");
    });
    await client.apiFetch("GET", "/projects").catch(() => order.push("rejected"));
    expect(client.getToken()).toBeNull();
    expect(assigned).toEqual([]);
    release();
    await vi.waitFor(() => expect(assigned).toEqual(["/login"]));
    expect(order).toEqual(["guard", "rejected"]);
  });

  it("an error reply carries the server's text, never the token it was sent", async () => {
    const { client, assigned } = await loadClient({
      storage: { auth_token: "secret-token-xyz" },
      fetch: () => json({ statusCode: 400, error: "Bad Request", message: "bad header Bearer secret-token-xyz" }, 400),
    });
    const err: any = await client.apiFetch("POST", "/projects", { name: "" }).catch((e) => e);
    expect(err.status).toBe(400);
    expect(err.message).toBe("bad header Bearer •••");
    expect(assigned).toEqual([]);
  });
});
