// Sign-up, sign-in, the stored token at start, a 401 on any request, and the `redirect` rule.
import { expect, test } from "./fixtures";
import { expectNoSecretsLogged, openSignedIn, storageOf, shootBoth } from "./uicoreHelpers";

test("sign-up signs the new user in at once; only the access and device tokens are stored and no secret is logged", async ({
  openParticipant,
}) => {
  const p = await openParticipant({ path: "/projects" });
  await expect(p.page).toHaveURL(/\/login$/);
  await shootBoth(p, "login");
  await p.page.getByRole("tab", { name: "Create Account" }).click();
  await p.page.getByLabel("Display Name").fill("Nina Vale");
  await p.page.getByLabel("Email").fill("nina@example.test");
  await p.page.getByLabel("Password").fill("correct-horse-9");
  await shootBoth(p, "signup");
  await p.page.getByRole("button", { name: "Create Account", exact: true }).click();

  // Signed in: the first-run overlay of the signed-in layout greets a new user.
  await expect(p.page).toHaveURL(/\/projects$/);
  await expect(p.page.getByText("Welcome to Sorvane")).toBeVisible();
  const stored = await storageOf(p.page);
  expect(Object.keys(stored).sort()).toEqual(["auth_token", "device_tokens"]);
  expect(stored.auth_token.length).toBeGreaterThan(10);
  // The device token the sign-in handed out, kept for this account.
  const devices = JSON.parse(stored.device_tokens) as Record<string, string>;
  expect(Object.keys(devices)).toEqual(["nina@example.test"]);
  expect(devices["nina@example.test"].length).toBeGreaterThan(10);
  expectNoSecretsLogged(p, ["correct-horse-9", stored.auth_token, devices["nina@example.test"]]);
});

test("the window's start address (the document's own name) shows the sign-in screen", async ({ openParticipant }) => {
  const p = await openParticipant({ path: "/index.html" });
  await expect(p.page).toHaveURL(/\/login$/);
  await expect(p.page.getByRole("button", { name: "Sign In", exact: true })).toBeVisible();
});

test("a wrong password shows the service's text and stores nothing", async ({ openParticipant, standin }) => {
  const user = await standin.signUp({ password: "right-password-1" });
  const p = await openParticipant({ path: "/login" });
  await p.page.getByLabel("Email").fill(user.email);
  await p.page.getByLabel("Password").fill("wrong-password-1");
  await p.page.getByRole("button", { name: "Sign In", exact: true }).click();
  const error = p.page.getByRole("alert");
  await expect(error).toBeVisible();
  const direct = await standin.request("POST", "/auth/token?grant_type=password", {
    body: { email: user.email, password: "wrong-password-1" },
  });
  expect(direct.status).toBe(400);
  await expect(error).toHaveText(direct.text);
  await expect(p.page.getByRole("button", { name: "Sign In", exact: true })).toBeEnabled();
  await shootBoth(p, "login-error");
  expect(await storageOf(p.page)).toEqual({});
  expectNoSecretsLogged(p, ["wrong-password-1", "right-password-1"]);
});

test("an expired token at start lands on /login with auth_token removed", async ({ openParticipant, standin }) => {
  const user = await standin.signUp();
  const expired = (await standin.request<{ token: string }>("POST", "/__test/token", {
    body: { email: user.email, ttl_secs: 0 },
  })).body.token;
  const p = await openParticipant({ path: "/projects", localStorage: { auth_token: expired } });
  await expect(p.page).toHaveURL(/\/login$/);
  await expect(p.page.getByRole("button", { name: "Sign In", exact: true })).toBeVisible();
  await expect.poll(() => storageOf(p.page)).toEqual({});
});

test("a 401 on any REST request signs out and reloads at /login", async ({ openParticipant, standin }) => {
  const { p } = await openSignedIn(openParticipant, standin, "/profile");
  await expect(p.page.getByRole("button", { name: "Saved" })).toBeVisible();
  // The next profile read answers 401 (as for a token revoked meanwhile).
  await standin.script("profile-get", [
    { status: 401, body: "missing, unknown or expired access token", headers: { "access-control-allow-origin": p.origin, "content-type": "text/plain" } },
  ]);
  // The page's own move to /login may begin before the reload's load event: wait only for the
  // reload to be under way, then for where the page ends up.
  await p.page.reload({ waitUntil: "commit" });
  await expect(p.page).toHaveURL(/\/login$/);
  await expect.poll(() => storageOf(p.page)).toEqual({});
});

test("the redirect target is followed only to a path of this page", async ({ openParticipant, standin }) => {
  const owner = await standin.signUp();
  const project = (await standin.request<{ id: string }>("POST", "/projects", {
    token: owner.token,
    body: { name: "Night Drive", sample_rate: 48000, bpm: 96, time_sig: "4/4" },
  })).body;
  const invite = (await standin.request<{ token: string }>("POST", `/projects/${project.id}/invites`, {
    token: owner.token,
    body: {},
  })).body;
  const guest = await standin.signUp();

  for (const [redirect, landing] of [
    [`/invites/${invite.token}`, new RegExp(`/invites/${invite.token}$`)],
    ["//elsewhere.example/steal", /\/projects$/],
    ["/\\elsewhere.example", /\/projects$/],
    ["https://elsewhere.example/", /\/projects$/],
  ] as const) {
    const p = await openParticipant({ path: null });
    await p.host.call("set_project_root", { path: `${p.host.root}/Projects` });
    await p.goto(`/login?redirect=${encodeURIComponent(redirect)}`);
    await p.page.getByLabel("Email").fill(guest.email);
    await p.page.getByLabel("Password").fill(guest.password);
    await p.page.getByRole("button", { name: "Sign In", exact: true }).click();
    await expect(p.page, redirect).toHaveURL(landing);
    expect(new URL(p.page.url()).origin).toBe(p.origin);
    await p.context.close();
  }
});

test("a sign-up whose automatic sign-in fails shows that error, and the account exists", async ({
  openParticipant,
  standin,
}) => {
  const p = await openParticipant({ path: "/login" });
  await standin.script("auth-token", [
    { status: 503, body: "Sign-in is paused for maintenance", headers: { "access-control-allow-origin": p.origin, "content-type": "text/plain" } },
  ]);
  await p.page.getByRole("tab", { name: "Create Account" }).click();
  await p.page.getByLabel("Display Name").fill("Ola Berg");
  await p.page.getByLabel("Email").fill("ola@example.test");
  await p.page.getByLabel("Password").fill("pass-word-77");
  await p.page.getByRole("button", { name: "Create Account", exact: true }).click();
  await expect(p.page.getByRole("alert")).toHaveText("Sign-in is paused for maintenance");
  expect(await p.page.evaluate(() => localStorage.length)).toBe(0);
  // The account was made: signing in now works.
  await expect(standin.signIn("ola@example.test", "pass-word-77")).resolves.toBeTruthy();
});
