// The sign-in screen's `redirect` target: only a path of this page ("/projects", "/invites/x"),
// never another origin ("//host", "/\host", "https://host") nor a text with control characters,
// which browsers strip before reading the URL.
export function safeRedirect(value: string | null | undefined): string | null {
  if (typeof value !== "string" || value.length === 0) return null;
  if (value[0] !== "/") return null;
  if (value.length > 1 && (value[1] === "/" || value[1] === "\\")) return null;
  for (let i = 0; i < value.length; i++) {
    const c = value.charCodeAt(i);
    if (c < 0x20 || c === 0x7f || value[i] === "\\") return null;
  }
  return value;
}
