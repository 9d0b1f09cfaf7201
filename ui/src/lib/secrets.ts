// Keeps secrets (a password, an access token) out of texts that are shown or logged: a server that
// echoes what it was sent must not put the password on the screen or the token in the console.
export function scrubSecrets(text: string, secrets: Array<string | null | undefined>): string {
  let out = text;
  for (const s of secrets) {
    if (s && s.length > 0) out = out.split(s).join("•••");
  }
  return out;
}

// The readable part of an error reply: the `message` or `error` text of a JSON object body,
// else the body as it came.
export function replyText(body: string): string {
  const t = body.trim();
  if (t.startsWith("{")) {
    try {
      const v = JSON.parse(t) as Record<string, unknown>;
      for (const k of ["message", "error_description", "msg", "error"]) {
        if (typeof v[k] === "string" && (v[k] as string).length > 0) return v[k] as string;
      }
    } catch {
      // not JSON after all: shown as it came
    }
  }
  return body;
}
