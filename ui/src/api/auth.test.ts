import { afterEach, describe, expect, it, vi } from "vitest";

function memoryStorage(initial: Record<string, string> = {}) {
  const m = new Map(Object.entries(initial));
  return {
    map: m,
    getItem: (k: string) => (m.has(k) ? m.get(k)! : null),
    setItem: (k: string, v: string) => void m.set(k, String(v)),
    removeItem: (k: string) => void m.delete(k),
  };
}

const json = (v: unknown, status = 200) =>
  new Response(JSON.stringify(v), { status, headers: { "Content-Type": "application/json" } });

async function loadAuth(storage: ReturnType<typeof memoryStorage>, replies: Response[]) {
  vi.resetModules();
  const bodies: Array<Record<string, unknown>> = [];
  vi.stubGlobal("window", {});
  vi.stubGlobal("localStorage", storage);
  vi.stubGlobal("location", { pathname: "/login", assign: () => {} });
  vi.stubGlobal("fetch", async (_url: string, init?: RequestInit) => {
    bodies.push(JSON.parse(String(init?.body)));
    return replies.shift()!;
  });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  return { auth: await import("./auth"), bodies };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("device tokens of the sign-in service", () => {
  it("keeps the one each account is given and shows it at that account's next sign-in only", async () => {
    const storage = memoryStorage({ device_tokens: "not json" });
    const { auth, bodies } = await loadAuth(storage, [
      json({ access_token: "a1", device_token: "dev-ada" }),
      json({ access_token: "b1", device_token: "dev-bo" }),
      json({ access_token: "a2", device_token: "dev-ada" }),
      new Response("no such device dev-bo", { status: 400 }),
    ]);
    expect(await auth.passwordTokenRequest("Ada@Example.test ", "pw-1")).toBe("a1");
    expect(await auth.passwordTokenRequest("bo@example.test", "pw-2")).toBe("b1");
    expect(await auth.passwordTokenRequest("ada@example.test", "pw-1")).toBe("a2");
    // A failure quoting the token never shows it.
    const failed = await auth.passwordTokenRequest("bo@example.test", "wrong").catch((e: Error) => e.message);
    expect(failed).toMatch(/^no such device /);
    expect(failed).not.toContain("dev-bo");
    expect(bodies.map((b) => b.device_token)).toEqual([undefined, undefined, "dev-ada", "dev-bo"]);
    expect(JSON.parse(storage.map.get("device_tokens")!)).toEqual({
      "bo@example.test": "dev-bo",
      "ada@example.test": "dev-ada",
    });
  });

  it("keeps the tokens of a few accounts, the latest signed in", async () => {
    const storage = memoryStorage();
    const replies = Array.from({ length: 10 }, (_, i) => json({ access_token: `t${i}`, device_token: `d${i}` }));
    const { auth } = await loadAuth(storage, replies);
    for (let i = 0; i < 10; i++) await auth.passwordTokenRequest(`u${i}@example.test`, "pw");
    expect(Object.keys(JSON.parse(storage.map.get("device_tokens")!))).toEqual(
      Array.from({ length: 8 }, (_, i) => `u${i + 2}@example.test`),
    );
  });
});
