// Requests to the sign-in service. They are made directly (not through `apiFetch`): a failure
// becomes an error carrying the service's reply text, never the password or the token.
import { ApiError, getAuthBase, reach } from "./client";
import { replyText, scrubSecrets } from "../lib/secrets";

export interface UserRecord {
  id: string;
  email?: string;
  user_metadata?: { display_name?: string; [key: string]: unknown };
  [key: string]: unknown;
}

async function failure(res: Response, fallback: string, secrets: string[]): Promise<Error> {
  let text = "";
  try {
    text = replyText(await res.text());
  } catch {
    text = "";
  }
  return new Error(scrubSecrets(text, secrets) || fallback);
}

async function postJson(path: string, body: unknown): Promise<Response> {
  return reach(`${getAuthBase()}${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

export async function signupRequest(email: string, password: string, displayName: string) {
  const res = await postJson("/signup", { email, password, data: { display_name: displayName } });
  if (!res.ok) throw await failure(res, "Signup failed", [password]);
}

// The device tokens the sign-in service gave this app, by account (its e-mail as typed, trimmed
// and in lower case): shown at the next sign-in to that account, they let the owner's app past the
// service's guess throttle from any address. Kept across sign-outs; a few accounts at most.
const DEVICE_TOKENS_KEY = "device_tokens";
const DEVICE_TOKENS_KEPT = 8;
const accountKey = (email: string) => email.trim().toLowerCase();

function deviceTokens(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(globalThis.localStorage?.getItem(DEVICE_TOKENS_KEY) ?? "{}");
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return Object.fromEntries(
      Object.entries(parsed).filter((e): e is [string, string] => typeof e[1] === "string"),
    );
  } catch {
    return {};
  }
}

function keepDeviceToken(email: string, token: string) {
  const kept = deviceTokens();
  delete kept[accountKey(email)];
  kept[accountKey(email)] = token;
  const entries = Object.entries(kept).slice(-DEVICE_TOKENS_KEPT);
  try {
    globalThis.localStorage?.setItem(DEVICE_TOKENS_KEY, JSON.stringify(Object.fromEntries(entries)));
  } catch {
    // storage unavailable: the next sign-in goes without one
  }
}

/** Answers the access token for an e-mail and password. */
export async function passwordTokenRequest(email: string, password: string): Promise<string> {
  const device = deviceTokens()[accountKey(email)];
  const res = await postJson("/token?grant_type=password", {
    email,
    password,
    ...(device ? { device_token: device } : {}),
  });
  if (!res.ok) throw await failure(res, "Login failed", device ? [password, device] : [password]);
  const reply = (await res.json()) as { access_token?: unknown; device_token?: unknown };
  if (typeof reply.access_token !== "string" || reply.access_token.length === 0) {
    throw new Error("Login failed");
  }
  if (typeof reply.device_token === "string" && reply.device_token.length > 0) {
    keepDeviceToken(email, reply.device_token);
  }
  return reply.access_token;
}

export async function fetchUser(token: string): Promise<UserRecord> {
  const res = await reach(`${getAuthBase()}/user`, {
    headers: { Authorization: `Bearer ${token}` },
  });
  if (!res.ok) throw new ApiError(res.status, "Failed to get user");
  return (await res.json()) as UserRecord;
}
