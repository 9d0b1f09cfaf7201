// The page's way to the server's REST API: the base URL, the access token and one request function.
import { createSignal } from "solid-js";
import { bridgeAvailable, invokeCommand } from "../bridge";
import { replyText, scrubSecrets } from "../lib/secrets";

const LOG = "[client]";
export const LOCAL_DEV_BASE = "http://127.0.0.1:3000";
const TOKEN_KEY = "auth_token";
const OVERRIDE_KEY = "api_url_override";

export interface ServerConfig {
  auth_url?: string | null;
  [key: string]: unknown;
}

let apiBase = LOCAL_DEV_BASE;
let serverConfig: ServerConfig | null = null;
let cachedToken: string | null = null;

function storageGet(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function storageSet(key: string, value: string | null) {
  try {
    if (value === null) globalThis.localStorage?.removeItem(key);
    else globalThis.localStorage?.setItem(key, value);
  } catch {
    // storage unavailable: the value lives only in memory for this run
  }
}

// An empty (or blank) text counts as unset: it would send every request to the page's own origin.
function nonEmpty(v: unknown): string | null {
  return typeof v === "string" && v.trim().length > 0 ? v.trim() : null;
}

export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

// The server could not be reached at all (no answer, not an error answer): the one line every
// screen shows then names the address.
export const unreachableText = (host: string) => `Can't reach the server at ${host}`;

export class ServerUnreachableError extends Error {
  readonly host: string;
  constructor(host: string) {
    super(unreachableText(host));
    this.name = "ServerUnreachableError";
    this.host = host;
  }
}

const [unreachableHost, setUnreachableHost] = createSignal<string | null>(null);
/** The host the last request could not reach, or null while the server answers. */
export const serverUnreachable = unreachableHost;

const backListeners = new Set<() => void>();
/** Calls `fn` each time the server answers again after it could not be reached; answers the undo. */
export function onServerBack(fn: () => void): () => void {
  backListeners.add(fn);
  return () => backListeners.delete(fn);
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// While the server cannot be reached it is asked again (its /health) after a pause that doubles
// from 1 s up to 10 s; the first answer of any request ends the wait.
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let retryPause = 1000;
function scheduleRetry() {
  if (retryTimer !== null) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    void probeServer();
  }, retryPause);
  retryPause = Math.min(10_000, retryPause * 2);
}

function markAnswered() {
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
  retryPause = 1000;
  if (unreachableHost() === null) return;
  setUnreachableHost(null);
  console.log(LOG, "the server answers again");
  for (const fn of [...backListeners]) fn();
}

/** `fetch`, with a request that gets no answer at all turned into a ServerUnreachableError. */
export async function reach(url: string, init?: RequestInit): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(url, init);
  } catch (e) {
    if (e instanceof DOMException && e.name === "AbortError") throw e;
    const host = hostOf(url);
    if (unreachableHost() === null) console.warn(LOG, `no answer from ${host}:`, e);
    setUnreachableHost(host);
    scheduleRetry();
    throw new ServerUnreachableError(host);
  }
  markAnswered();
  return res;
}

/** Asks the server whether it is there (a live socket that drops asks this); answers whether it is. */
export async function probeServer(): Promise<boolean> {
  try {
    await reach(`${apiBase}/health`);
    return true;
  } catch {
    return false;
  }
}

export function getApiBase(): string {
  return apiBase;
}

export function getApiHost(): string {
  try {
    return new URL(apiBase).host;
  } catch {
    return apiBase;
  }
}

export function getServerConfig(): ServerConfig | null {
  return serverConfig;
}

export function getApiUrlOverride(): string | null {
  return nonEmpty(storageGet(OVERRIDE_KEY));
}

export function setApiUrlOverride(url: string | null | undefined) {
  storageSet(OVERRIDE_KEY, nonEmpty(url));
}

export function getToken(): string | null {
  if (cachedToken) return cachedToken;
  const stored = nonEmpty(storageGet(TOKEN_KEY));
  if (stored) cachedToken = stored;
  return cachedToken;
}

export function setToken(token: string | null | undefined) {
  const t = typeof token === "string" && token.length > 0 ? token : null;
  cachedToken = t;
  storageSet(TOKEN_KEY, t);
}

/** The base of the sign-in service: the configured `auth_url`, else the server base + "/auth". */
export function getAuthBase(): string {
  return nonEmpty(serverConfig?.auth_url) ?? `${apiBase}/auth`;
}

let markReady: () => void = () => {};
const ready = new Promise<void>((r) => (markReady = r));
/** Resolves once the base URL has been resolved at start (screens outside the signed-in layout wait for it). */
export function apiReady(): Promise<void> {
  return ready;
}

/** Resolves the base URL once at start and fetches the server configuration there. */
export async function initApiBase(): Promise<void> {
  try {
    await resolveBase();
  } finally {
    markReady();
  }
}

async function resolveBase(): Promise<void> {
  const override = getApiUrlOverride();
  if (override) {
    apiBase = override;
  } else if (bridgeAvailable) {
    try {
      const answer = await invokeCommand<string>("get_api_url");
      const url = nonEmpty(answer);
      if (url) apiBase = url;
    } catch (e) {
      console.warn(LOG, "get_api_url failed:", e);
    }
  }
  try {
    const res = await reach(`${apiBase}/config`);
    if (res.ok) {
      serverConfig = (await res.json()) as ServerConfig;
      console.log(LOG, "server config loaded:", serverConfig);
    }
  } catch (e) {
    console.warn(LOG, "failed to fetch /config:", e);
  }
}

// Work that must finish before the page reloads after a 401 (a take being recorded is stopped and
// filed first). Set by the audio store; its failure does not keep the page from signing out.
let reloadGuard: (() => Promise<void>) | null = null;
export function setReloadGuard(fn: (() => Promise<void>) | null) {
  reloadGuard = fn;
}

async function signOutAfter401() {
  setToken(null);
  if (reloadGuard) {
    try {
      await reloadGuard();
    } catch (e) {
      console.warn(LOG, "work before sign-out failed:", e);
    }
  }
  // The only full page load: every store starts afresh, signed out.
  if (globalThis.location && globalThis.location.pathname !== "/login") {
    globalThis.location.assign("/login");
  }
}

/** One REST request. Resolves to the parsed JSON reply, or to undefined for 204 or an empty body. */
export async function apiFetch<T = unknown>(
  method: string,
  path: string,
  body?: unknown,
): Promise<T> {
  const token = getToken();
  const headers: Record<string, string> = {};
  if (token) headers["Authorization"] = `Bearer ${token}`;
  const init: RequestInit = { method, headers };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await reach(`${apiBase}${path}`, init);
  if (!res.ok) {
    if (res.status === 401) void signOutAfter401();
    let text: string;
    try {
      text = replyText(await res.text());
    } catch {
      text = "Unknown error";
    }
    throw new ApiError(res.status, scrubSecrets(text, [token]));
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  if (text.length === 0) return undefined as T;
  return JSON.parse(text) as T;
}
