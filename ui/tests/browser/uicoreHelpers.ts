// Shared steps of the sign-in, first-run, profile and settings tests.
import type { Page } from "@playwright/test";
import { expect, type Participant, type Standin, type SignedUpUser } from "./fixtures";

// Every key the page keeps in local storage, with its values.
export function storageOf(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => {
    const out: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i)!;
      out[k] = localStorage.getItem(k)!;
    }
    return out;
  });
}

// Opens a participant already signed in (token seeded) with a project root set, so the first-run
// overlay stays away, at the given route.
export async function openSignedIn(
  openParticipant: (o?: Record<string, unknown>) => Promise<Participant>,
  standin: Standin,
  route: string,
  opts: { root?: string | null; user?: SignedUpUser; name?: string } = {},
): Promise<{ p: Participant; user: SignedUpUser }> {
  const user = opts.user ?? (await standin.signUp());
  const p = await openParticipant({ path: null, localStorage: { auth_token: user.token }, name: opts.name });
  if (opts.root !== null) {
    await p.host.call("set_project_root", { path: opts.root ?? `${p.host.root}/Projects` });
  }
  await p.goto(route);
  return { p, user };
}

// Neither the password nor a token may appear in what the page logged.
export function expectNoSecretsLogged(p: Participant, secrets: string[]) {
  const all = p.consoleLines.join("\n");
  for (const s of secrets) expect(all.includes(s), `console holds a secret: ${s}`).toBe(false);
}

// A tiny valid PNG (1x1, opaque red).
export const RED_PIXEL_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==",
  "base64",
);

// Saves the screen at the bench's 1200x800 and again at 1920x1080 ("<name>-1920"), then goes back.
export async function shootBoth(p: Participant, name: string) {
  const before = p.page.viewportSize() ?? { width: 1200, height: 800 };
  await p.screenshot(name);
  await p.page.setViewportSize({ width: 1920, height: 1080 });
  await p.screenshot(`${name}-1920`);
  await p.page.setViewportSize(before);
}
