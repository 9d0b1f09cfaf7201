// The session screen while it opens and outside the shell: the shortcut listener is there before
// the project record arrives, and the transport bar shows the project's own tempo, metre and rate
// (also in a plain browser, where no engine ever gets them); a project that cannot be opened says why.
import { expect, test } from "./fixtures";
import { createProject, waitForSession } from "./sessionHelpers";
import { openSignedIn, shootBoth } from "./uicoreHelpers";

test("a key pressed before the project record arrives is taken by the session's shortcuts", async ({ openParticipant, standin }) => {
  const user = await standin.signUp();
  const { projectId } = await createProject(standin, user.token, { tracks: ["Bass"] });
  const { p } = await openSignedIn(openParticipant, standin, "/projects", { user });
  const page = p.page;
  // Every read of the project record waits until the key has been pressed.
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  let asked!: () => void;
  const reading = new Promise<void>((r) => (asked = r));
  await page.route(`**/projects/${projectId}`, async (route) => {
    asked();
    await held;
    await route.continue();
  });
  await p.goto(`/projects/${projectId}/session`);
  await reading;
  const taken = await page.evaluate(() => {
    const e = new KeyboardEvent("keydown", { key: " ", bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  expect(taken).toBe(true);
  release();
  await waitForSession(p);
});

test("outside the shell the transport bar shows the project's tempo, time signature and sample rate", async ({
  browser,
  pageServer,
  standin,
}) => {
  const user = await standin.signUp();
  const { projectId } = await createProject(standin, user.token, { bpm: 96, timeSig: "7/8", sampleRate: 48000 });
  // A plain browser page: no page bridge, the server address and the token in local storage.
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  try {
    await context.addInitScript(
      ([api, token]) => {
        localStorage.setItem("api_url_override", api);
        localStorage.setItem("auth_token", token);
      },
      [standin.url, user.token] as const,
    );
    const page = await context.newPage();
    await page.goto(`${pageServer.url}/projects/${projectId}/session`);
    await expect(page.getByTestId("tempo")).toHaveText("96 BPM");
    await expect(page.getByTestId("time-sig")).toHaveText("7/8");
    await expect(page.getByTestId("sample-rate")).toHaveText("48kHz");
    await expect(page.getByTitle("Play")).toBeDisabled();
  } finally {
    await context.close();
  }
});

test("a missing or forbidden project's session screen says so, with the way back", async ({ openParticipant, standin }) => {
  const other = await standin.signUp();
  const { projectId: notMine } = await createProject(standin, other.token, { tracks: ["Bass"] });
  const { p } = await openSignedIn(openParticipant, standin, `/projects/${crypto.randomUUID()}/session`);
  const shown = p.page.getByTestId("session-load-error");
  await expect(shown).toBeVisible();
  await expect(p.page.getByTestId("session-loading")).toHaveCount(0);
  await expect(p.page.getByText("Loading...")).toHaveCount(0);
  const missingText = (await shown.innerText()).split("\n")[0];
  expect(missingText.length).toBeGreaterThan(0);
  await shootBoth(p, "session-missing-project");

  await p.goto(`/projects/${notMine}/session`);
  await expect(shown).toBeVisible();
  await shootBoth(p, "session-forbidden-project");
  await p.page.getByRole("button", { name: "Back to projects" }).click();
  await expect(p.page).toHaveURL(/\/projects$/);
  expect(p.consoleLines.filter((l) => l.startsWith("[pageerror]"))).toEqual([]);
});
