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

/** Answers the access token for an e-mail and password. */
export async function passwordTokenRequest(email: string, password: string): Promise<string> {
  const res = await postJson("/token?grant_type=password", { email, password });
  if (!res.ok) throw await failure(res, "Login failed", [password]);
  const reply = (await res.json()) as { access_token?: unknown };
  if (typeof reply.access_token !== "string" || reply.access_token.length === 0) {
    throw new Error("Login failed");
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
