// The invitation screen: invalid token, and joining through sign-in.
import { expect, test } from "./fixtures";
import { storageOf, shootBoth } from "./uicoreHelpers";

test("an invalid invitation says so", async ({ openParticipant, standin }) => {
  const p = await openParticipant({ path: "/invites/not-a-real-token" });
  await expect(p.page.getByTestId("join-invalid")).toHaveText("This invite is invalid or has expired.");
  // The stand-in itself was asked and refused (not a request sent astray).
  const log = await standin.log<{ route: string; status?: number }>();
  expect(log.some((r) => r.route === "invite-lookup")).toBe(true);
  await shootBoth(p, "invite-invalid");
});

test("a signed-out guest follows the invitation through sign-in and joins", async ({ openParticipant, standin }) => {
  const owner = await standin.signUp({ displayName: "Ravi Sol" });
  const project = (await standin.request<{ id: string }>("POST", "/projects", {
    token: owner.token,
    body: { name: "Harbor Lights", sample_rate: 48000, bpm: 88, time_sig: "4/4" },
  })).body;
  const invite = (await standin.request<{ token: string }>("POST", `/projects/${project.id}/invites`, {
    token: owner.token,
    body: {},
  })).body;
  const guest = await standin.signUp();

  const p = await openParticipant({ path: null });
  await p.host.call("set_project_root", { path: `${p.host.root}/Projects` });
  await p.goto(`/invites/${invite.token}`);
  await expect(p.page.getByText("invited you to join")).toContainText("Ravi Sol");
  await expect(p.page.getByRole("heading", { name: "Harbor Lights" })).toBeVisible();
  await expect(p.page.getByText(/^Expires: /)).toBeVisible();
  await shootBoth(p, "invite-signed-out");
  await p.page.getByRole("button", { name: "Sign in to Join" }).click();
  await expect(p.page).toHaveURL(new RegExp(`/login\\?redirect=/invites/${invite.token}$`));

  await p.page.getByLabel("Email").fill(guest.email);
  await p.page.getByLabel("Password").fill(guest.password);
  await p.page.getByRole("button", { name: "Sign In", exact: true }).click();
  await expect(p.page).toHaveURL(new RegExp(`/invites/${invite.token}$`));
  await expect(p.page.getByRole("button", { name: "Join Project" })).toBeVisible();
  await shootBoth(p, "invite-signed-in");
  await p.page.getByRole("button", { name: "Join Project" }).click();
  await expect(p.page).toHaveURL(/\/projects$/);
  // The access token, and the device token the sign-in handed out for this account.
  expect(Object.keys(await storageOf(p.page)).sort()).toEqual(["auth_token", "device_tokens"]);

  const members = await standin.request<Array<{ display_name: string }>>("GET", `/projects/${project.id}/members`, {
    token: owner.token,
  });
  expect(members.body.map((m) => m.display_name)).toContain(guest.displayName);
});

test("a signed-in member opening an invitation waits for the sign-in check and joins at once", async ({
  openParticipant,
  standin,
}) => {
  const owner = await standin.signUp({ displayName: "Ravi Sol" });
  const project = (await standin.request<{ id: string }>("POST", "/projects", {
    token: owner.token,
    body: { name: "Harbor Lights", sample_rate: 48000, bpm: 88, time_sig: "4/4" },
  })).body;
  const invite = (await standin.request<{ token: string; short_code: string }>("POST", `/projects/${project.id}/invites`, {
    token: owner.token,
    body: {},
  })).body;
  const guest = await standin.signUp();

  const p = await openParticipant({ path: null, localStorage: { auth_token: guest.token } });
  await p.host.call("set_project_root", { path: `${p.host.root}/Projects` });
  // The start-up sign-in check is held until the invitation itself has been looked up.
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  await p.page.route("**/auth/user", async (route) => {
    await held;
    await route.continue();
  });
  const lookedUp = p.page.waitForResponse((r) => r.url().endsWith(`/invites/${invite.token}`));
  await p.goto(`/invites/${invite.token}`);
  await lookedUp;
  // Whatever join button shows first is clicked: only the signed-in one may ever be there.
  const clicked = p.page.getByRole("button", { name: /Join/ }).click();
  await expect(p.page.getByText("Loading invite...")).toBeVisible();
  release();
  await clicked;
  await expect(p.page).toHaveURL(/\/projects$/);
  const members = await standin.request<Array<{ display_name: string }>>("GET", `/projects/${project.id}/members`, {
    token: owner.token,
  });
  expect(members.body.map((m) => m.display_name)).toContain(guest.displayName);

  // The link the invitation dialog shares opens in a browser as a page that gives the code.
  await p.page.goto(`${standin.url}/join/${invite.short_code}`);
  await expect(p.page.getByText(invite.short_code)).toBeVisible();
  await expect(p.page.getByText(/Open this code in the Sorvane app/)).toBeVisible();
  await shootBoth(p, "join-link-page");
});
