// The stand-in server for one test file: its own loopback port and data folder, test control on.
// With SORVANE_TEST_DATABASE_URL its rows go to a schema of its own in that PostgreSQL database
// (made before it starts, dropped when it stops); else to the data folder's SQLite file.
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import { fileURLToPath } from "node:url";

import { serverMain } from "./paths";
import { type Child, firstLine, startChild } from "./children";

const tether = fileURLToPath(new URL("./tether.mjs", import.meta.url));
const pgSchema = path.join(path.dirname(serverMain), "..", "test", "pgschema.js");
const run = promisify(execFile);

interface Schema {
  name: string;
  url: string;
}

async function createSchema(): Promise<Schema | undefined> {
  if (!process.env.SORVANE_TEST_DATABASE_URL) return undefined;
  const { stdout } = await run(process.execPath, [pgSchema, "create"], { cwd: path.dirname(pgSchema) });
  return JSON.parse(stdout) as Schema;
}

export interface StandinReply<T = unknown> {
  status: number;
  body: T; // parsed JSON, else the text
  text: string;
}

export interface SignedUpUser {
  email: string;
  password: string;
  displayName: string;
  token: string;
}

export class Standin {
  private users = 0;

  private constructor(
    private readonly child: Child,
    readonly url: string,
    readonly dataDir: string,
    private readonly schema: Schema | undefined,
  ) {}

  static async start(opts: { allowOrigins?: string[] } = {}): Promise<Standin> {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "sorvane-standin-"));
    const schema = await createSchema();
    const standin = await Standin.spawn(dataDir, schema, opts);
    standin.origins = opts.allowOrigins ?? [];
    return standin;
  }

  private origins: string[] = [];
  private others: Standin[] = [];

  // Another process of this deployment (the same database and data folder), as a deployment of
  // several processes runs them: only on PostgreSQL, where the processes speak through the
  // database. It stops with this one.
  async another(): Promise<Standin> {
    if (!this.schema) throw new Error("a second process needs PostgreSQL (SORVANE_TEST_DATABASE_URL)");
    const other = await Standin.spawn(this.dataDir, this.schema, { allowOrigins: this.origins });
    other.owned = false;
    this.others.push(other);
    return other;
  }

  // The server process's id (the tether's child), for signals the test sends it.
  serverPid(): number {
    const tether = this.child.proc.pid;
    const kids = fs.readFileSync(`/proc/${tether}/task/${tether}/children`, "utf8").trim().split(/\s+/).map(Number);
    if (kids.length !== 1 || !Number.isInteger(kids[0])) throw new Error(`the stand-in's process is not known (${kids.join(" ")})`);
    return kids[0];
  }

  // The database's connection URL (PostgreSQL only).
  get databaseUrl(): string | undefined {
    return this.schema?.url;
  }

  private owned = true;

  private static async spawn(dataDir: string, schema: Schema | undefined, opts: { allowOrigins?: string[] }): Promise<Standin> {
    const env: Record<string, string | undefined> = { ...process.env, SORVANE_DATABASE_URL: schema?.url };
    // The WAN bench (bench/wan) runs the stand-in in a network namespace of its own, on an
    // address of the shaped link, and everything else on the other side of it.
    const netns = process.env.SORVANE_BENCH_SERVER_NETNS;
    const listen = process.env.SORVANE_BENCH_SERVER_ADDR;
    const [cmd, front] = netns ? ["ip", ["netns", "exec", netns, process.execPath]] : [process.execPath, []];
    const child = startChild(
      cmd,
      [
        ...front,
        tether,
        process.execPath,
        serverMain,
        ...["serve", "--data", dataDir, "--port", "0", "--test-control", "--quiet"],
        ...(listen ? ["--listen", listen, "--host-name", listen] : []),
        ...(opts.allowOrigins ?? []).flatMap((o) => ["--allow-origin", o]),
      ],
      { cwd: path.dirname(serverMain), env },
    );
    const url = await firstLine(child, (line) => {
      try {
        const m = JSON.parse(line);
        return typeof m.listening === "string" ? (m.listening as string) : undefined;
      } catch {
        return undefined;
      }
    });
    return new Standin(child, url, dataDir, schema);
  }

  // One request to the stand-in, from the test's side (no CORS, no page).
  async request<T = unknown>(
    method: string,
    route: string,
    opts: { token?: string; body?: unknown; headers?: Record<string, string> } = {},
  ): Promise<StandinReply<T>> {
    const headers: Record<string, string> = { ...(opts.headers ?? {}) };
    if (opts.token) headers.authorization = `Bearer ${opts.token}`;
    let body: string | undefined;
    if (opts.body !== undefined) {
      headers["content-type"] = "application/json";
      body = JSON.stringify(opts.body);
    }
    const res = await fetch(this.url + route, { method, headers, body });
    const text = await res.text();
    let parsed: unknown = text;
    try {
      parsed = text ? JSON.parse(text) : undefined;
    } catch {
      // not JSON: the text itself
    }
    return { status: res.status, body: parsed as T, text };
  }

  // Where the stand-in's objects are reached: its own storage routes, or the bucket that the
  // server's SORVANE_S3_BUCKET and SORVANE_S3_ENDPOINT name when the environment gives them (the
  // child inherits it; server/test/s3endpoint.js run sets them for a pass of the bench).
  get objectsBase(): string {
    const { SORVANE_S3_BUCKET: bucket, SORVANE_S3_ENDPOINT: endpoint } = process.env;
    return bucket && endpoint ? `${endpoint.replace(/\/+$/, "")}/${bucket}/` : `${this.url}/storage/`;
  }

  // A fresh bearer token from test control.
  async mintToken(): Promise<string> {
    const r = await this.request<{ token: string }>("POST", "/__test/token");
    if (r.status !== 200) throw new Error(`mint token: ${r.status} ${r.text}`);
    return r.body.token;
  }

  // Signs a new user up through the sign-in service and signs them in; unique e-mail by default.
  async signUp(user: Partial<Omit<SignedUpUser, "token">> = {}): Promise<SignedUpUser> {
    const n = ++this.users;
    const email = user.email ?? `user${n}-${process.pid}@example.test`;
    const password = user.password ?? `secret-${n}-pass`;
    const displayName = user.displayName ?? `User ${n}`;
    const up = await this.request("POST", "/auth/signup", {
      body: { email, password, data: { display_name: displayName } },
    });
    if (up.status < 200 || up.status > 299) throw new Error(`sign-up: ${up.status} ${up.text}`);
    const token = await this.signIn(email, password);
    return { email, password, displayName, token };
  }

  async signIn(email: string, password: string): Promise<string> {
    const r = await this.request<{ access_token: string }>(
      "POST",
      "/auth/token?grant_type=password",
      { body: { email, password } },
    );
    if (r.status !== 200) throw new Error(`sign-in: ${r.status} ${r.text}`);
    return r.body.access_token;
  }

  // Test control: queue scripted replies of a route, read the raw request log, reset both.
  async script(route: string, replies: unknown[]): Promise<void> {
    const r = await this.request("POST", "/__test/script", { body: { route, replies } });
    if (r.status !== 200) throw new Error(`script: ${r.status} ${r.text}`);
  }
  async log<T = unknown>(): Promise<T[]> {
    const r = await this.request<{ requests: T[] }>("GET", "/__test/log");
    return r.body.requests;
  }
  async reset(): Promise<void> {
    await this.request("POST", "/__test/reset");
  }

  stderr(): string {
    return this.child.stderr();
  }

  async close(): Promise<void> {
    for (const o of this.others.splice(0)) await o.close();
    await this.child.stop();
    if (!this.owned) return;
    fs.rmSync(this.dataDir, { recursive: true, force: true });
    if (this.schema) await run(process.execPath, [pgSchema, "drop", this.schema.name], { cwd: path.dirname(pgSchema) });
  }
}
