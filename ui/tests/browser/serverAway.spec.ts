// A server that cannot be reached is said, in one line with its address, on every screen: at
// start with a stored sign-in (kept, and used once the server answers again), on the home screen
// (the project list is never shown empty for it), on the sign-in card (never a raw "Failed to
// fetch"), and in a session whose server stops. The page reaches the stand-in through a gate of
// the test's own on loopback (support/gate.ts).
import { expect, test } from "./fixtures";
import { createProject } from "./sessionHelpers";
import { Gate } from "./support/gate";
import { shootBoth, storageOf } from "./uicoreHelpers";

test("a server away: one line with its address, the sign-in kept and used once it answers, no empty lists, no raw fetch error", async ({
  openParticipant,
  standin,
}) => {
  const gate = await Gate.free(standin.url);
  const user = await standin.signUp();
  const { projectId } = await createProject(standin, user.token, { name: "Harbour Song", tracks: ["Vocals"] });
  const line = `Can't reach the server at 127.0.0.1:${gate.port}`;
  try {
    // Started while the server is away: the line, the token kept, no sign-in screen.
    const p = await openParticipant({ path: null, apiUrl: gate.url, localStorage: { auth_token: user.token } });
    await p.host.call("set_project_root", { path: `${p.host.root}/Projects` });
    await p.goto("/projects");
    const away = p.page.getByTestId("server-unreachable");
    await expect(away).toContainText(line);
    await shootBoth(p, "server-away-start");
    expect(p.page.url()).not.toMatch(/\/login$/);
    expect((await storageOf(p.page)).auth_token).toBe(user.token);
    // Each screen a start opens says what it waits for, as it does once open, never a bare "Loading...".
    for (const [path, testId, title, shot] of [
      ["/projects", "home-list-error", "Your projects could not be read", null],
      [`/projects/${projectId}`, "project-load-error", "This project can't be opened", "server-away-start-project"],
      [`/projects/${projectId}/vault`, "vault-load-error", "This vault can't be opened", "server-away-start-vault"],
    ] as const) {
      if (path !== "/projects") await p.goto(path);
      const card = p.page.getByTestId(testId);
      await expect(card).toContainText(title);
      await expect(card.getByRole("alert")).toHaveText(line);
      await expect(p.page.getByText("Loading...")).toHaveCount(0);
      if (shot) await shootBoth(p, shot);
    }
    await p.goto("/projects");

    // It answers again: the line goes, the stored sign-in is used, the list is read.
    await gate.open();
    await expect(p.page.getByTestId("project-card")).toHaveText(/Harbour Song/);
    await expect(away).toHaveCount(0);

    // Away while the home screen is read: the reason in the list's place, never "0 projects".
    await gate.close();
    await p.page.getByRole("link", { name: "Profile" }).click();
    await p.page.getByRole("link", { name: "Home" }).click();
    await expect(p.page.getByTestId("home-list-error")).toContainText(line);
    await expect(away).toContainText(line);
    await expect(p.page.getByText("0 projects")).toHaveCount(0);
    await expect(p.page.getByTestId("home-empty")).toHaveCount(0);
    await shootBoth(p, "server-away-home");
    await gate.open();
    await expect(p.page.getByTestId("project-card")).toHaveText(/Harbour Song/);
    await expect(p.page.getByTestId("home-list-error")).toHaveCount(0);

    // A session whose server stops: its socket drops and the line says why.
    await p.goto(`/projects/${projectId}/session`);
    await expect(p.page.getByTestId("track-row")).toHaveCount(1);
    await gate.close();
    await expect(away).toContainText(line);
    await shootBoth(p, "server-away-session");
    await gate.open();
    await expect(away).toHaveCount(0);

    // The sign-in card says the same, not "Failed to fetch".
    const q = await openParticipant({ path: "/login", apiUrl: gate.url });
    await gate.close();
    await q.page.getByLabel("Email").fill(user.email);
    await q.page.getByLabel("Password").fill(user.password);
    await q.page.getByRole("button", { name: "Sign In", exact: true }).click();
    await expect(q.page.getByRole("alert")).toHaveText(line);
    await expect(q.page.getByText("Failed to fetch")).toHaveCount(0);
    await shootBoth(q, "server-away-signin");
  } finally {
    await gate.close();
  }
});
