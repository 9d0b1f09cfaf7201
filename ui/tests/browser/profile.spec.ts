// Profile editing with a photo upload, the public profile, cleared and refused fields, photo failures.
import { expect, test } from "./fixtures";
import { openSignedIn, RED_PIXEL_PNG, shootBoth } from "./uicoreHelpers";

type Standin = Parameters<typeof openSignedIn>[1];

// The own profile editor on an emptied stand-in, opened by a newly signed-up user.
async function openFreshEditor(openParticipant: Parameters<typeof openSignedIn>[0], standin: Standin) {
  await standin.reset();
  const { p, user } = await openSignedIn(openParticipant, standin, "/profile");
  return { p, user, page: p.page };
}

// The account id behind a sign-in token.
const idOf = async (standin: Standin, token: string) =>
  (await standin.request<{ id: string }>("GET", "/auth/user", { token })).body.id;

const requestsOf = async (standin: Standin, route: string) =>
  (await standin.log<{ route: string }>()).filter((r) => r.route === route).length;

// The next two reads of the profile fail (the account menu's and the page's).
async function failProfileReads(standin: Standin, origin: string) {
  const failing = { status: 500, body: "internal error", headers: { "access-control-allow-origin": origin, "content-type": "text/plain" } };
  await standin.script("profile-get", [failing, failing]);
}

test("edit the profile, upload a photo, view it; a cleared field is left out, a refused one named", async ({
  openParticipant,
  standin,
}) => {
  const { p, user } = await openSignedIn(openParticipant, standin, "/profile");
  const page = p.page;
  const save = page.getByTestId("pe-save");
  await expect(save).toHaveText("Saved");
  await expect(save).toBeDisabled();
  await expect(page.getByLabel("Display Name")).toHaveValue(user.displayName);

  // Typing and restoring the loaded text leaves the form clean.
  await page.getByLabel("Display Name").fill("Someone Else");
  await expect(save).toHaveText("Save Changes");
  await page.getByLabel("Display Name").fill(user.displayName);
  await expect(save).toHaveText("Saved");

  await page.getByLabel("Display Name").fill("Mara Quinn");
  await page.getByLabel("Location").fill("Lisbon, Portugal");
  await page.getByLabel("Bio").fill("Session bassist. Loves odd meters and warm tape.");
  await page.getByRole("button", { name: "Accent #ff9f0a" }).click();
  await page.getByTestId("pe-primary").getByRole("button", { name: "Bass" }).click();
  await page.getByTestId("pe-additional").getByRole("button", { name: "Keys" }).click();
  await page.getByTestId("pe-additional").getByRole("button", { name: "Synth" }).click();
  await page.getByTestId("pe-roles").getByRole("button", { name: "Session Musician" }).click();
  await page.getByLabel("IPN").fill("1234 5678 90 12");
  await expect(page.getByTestId("pe-hero")).toContainText("Mara Quinn");
  await expect(page.getByTestId("pe-hero")).toContainText("Lisbon, Portugal");
  await save.click();
  await expect(save).toHaveText("Saved");

  const me = await standin.request<Record<string, unknown>>("GET", "/profile", { token: user.token });
  expect(me.body).toMatchObject({
    display_name: "Mara Quinn",
    location: "Lisbon, Portugal",
    accent_color: "#ff9f0a",
    primary_instrument: "Bass",
    additional_instruments: ["Keys", "Synth"],
    roles: ["Session Musician"],
    ipn: "1234 5678 90 12",
  });

  // The photo goes up at once, without saving the form; preview and navigation avatar follow.
  await page.getByTestId("pe-photo-input").setInputFiles({
    name: "me.png",
    mimeType: "image/png",
    buffer: RED_PIXEL_PNG,
  });
  await expect(page.getByTestId("pe-avatar").locator("img")).toHaveAttribute("src", /.+/);
  await expect(page.getByRole("button", { name: "Account" }).locator("img")).toBeVisible();
  const photoUrl = (await standin.request<{ photo_url: string }>("GET", "/profile", { token: user.token })).body
    .photo_url;
  expect(photoUrl).toBeTruthy();
  const fetched = await fetch(photoUrl);
  expect(fetched.status).toBe(200);
  expect(Buffer.from(await fetched.arrayBuffer()).equals(RED_PIXEL_PNG)).toBe(true);
  await shootBoth(p, "profile-edit");
  await page.getByTestId("pe-roles").scrollIntoViewIfNeeded();
  await shootBoth(p, "profile-edit-skills");

  // A cleared field is left out of the update altogether.
  await page.getByLabel("Location").fill("");
  await page.getByLabel("IPN").fill("");
  await save.click();
  await expect(save).toHaveText("Saved");
  const patch = (await standin.log<{ route: string; body?: string }>()).filter((r) => r.route === "profile-update").pop();
  const sent = JSON.parse(patch?.body ?? "{}") as Record<string, unknown>;
  expect(sent).not.toHaveProperty("location");
  expect(sent).not.toHaveProperty("ipn");
  expect(sent).toMatchObject({ display_name: "Mara Quinn", accent_color: "#ff9f0a", roles: ["Session Musician"] });

  // A field the server refuses is named, and the form stays dirty.
  await page.getByLabel("Bio").fill("x".repeat(2001));
  await save.click();
  await expect(page.getByRole("alert")).toHaveText("Failed to save: Bio was refused");
  await expect(save).toHaveText("Save Changes");
  await page.getByLabel("Bio").fill("Session bassist. Loves odd meters and warm tape.");
  await expect(save).toHaveText("Saved");

  // The public view of the same profile.
  await p.goto(`/profiles/${await idOf(standin, user.token)}`);
  const view = page.getByTestId("pv-content");
  await expect(view.getByRole("heading", { name: "Mara Quinn" })).toBeVisible();
  await expect(view).toContainText("Session Musician");
  await expect(view).toContainText("Bass");
  await expect(view).not.toContainText("Lisbon");
  await expect(view).not.toContainText("Industry Identifiers");
  await expect(view.getByRole("link", { name: "Edit Profile" })).toBeVisible();
  await expect(view.locator("img.pv-photo")).toBeVisible();
  await shootBoth(p, "profile-view");
});

test("a photo of no known type is refused before any upload; a failed reload after an upload is no failure", async ({
  openParticipant,
  standin,
}) => {
  const { p, user, page } = await openFreshEditor(openParticipant, standin);
  await expect(page.getByTestId("pe-save")).toHaveText("Saved");
  const upload = page.getByRole("button", { name: "Upload Photo" });

  // The upload itself works; the profile reads after it fail (the account menu's and the page's).
  const reads = () => requestsOf(standin, "profile-get");
  await expect.poll(reads).toBe(2);
  await failProfileReads(standin, p.origin);
  await page.getByTestId("pe-photo-input").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: RED_PIXEL_PNG });
  await expect.poll(reads).toBe(4);
  await expect(upload).toBeEnabled();
  await expect(page.getByRole("alert")).toHaveCount(0);
  const stored = await standin.request<{ photo_url: string | null }>("GET", "/profile", { token: user.token });
  expect(stored.body.photo_url).toBeTruthy();

  // A file the browser gives no image type is refused on the page: no upload address is asked for.
  const asked = () => requestsOf(standin, "profile-photo-url");
  const before = await asked();
  await page.getByTestId("pe-photo-input").setInputFiles({ name: "me.photo", mimeType: "", buffer: RED_PIXEL_PNG });
  await expect(page.getByRole("alert")).toHaveText("Failed to upload photo");
  expect(await asked()).toBe(before);

  await page.reload();
  await expect(page.getByTestId("pe-avatar").locator("img")).toHaveAttribute("src", /.+/);
});

test("someone else's bare profile: no roles, no instruments, no identifiers, no edit link", async ({
  openParticipant,
  standin,
}) => {
  const other = await standin.signUp({ displayName: "Theo Lark" });
  const otherId = await idOf(standin, other.token);
  const { p } = await openSignedIn(openParticipant, standin, `/profiles/${otherId}`);
  const view = p.page.getByTestId("pv-content");
  await expect(view.getByRole("heading", { name: "Theo Lark" })).toBeVisible();
  await expect(view).toContainText("No roles listed");
  await expect(view).toContainText("No instruments listed");
  await expect(view).not.toContainText("Industry Identifiers");
  await expect(view).not.toContainText("Project Credits");
  await expect(view.getByRole("link", { name: "Edit Profile" })).toHaveCount(0);
  await expect(view).toContainText("Member Since");
  await shootBoth(p, "profile-view-other");
});

test("a cleared name is refused before any request; a failed load says so until a retry; a left profile's late reply is dropped", async ({
  openParticipant,
  standin,
}) => {
  const { p, user, page } = await openFreshEditor(openParticipant, standin);
  const save = page.getByTestId("pe-save");
  const name = page.getByLabel("Display Name");
  await expect(name).toHaveValue(user.displayName);

  // The location reads in small upper-case letters in the preview.
  await page.getByLabel("Location").fill("Lisbon, Portugal");
  const location = page.getByTestId("pe-hero").locator(".pe-hero-location");
  await expect(location).toHaveCSS("text-transform", "uppercase");
  await expect(location).toHaveCSS("font-size", "11px");

  // A cleared (or blank) name: the page says why and asks nothing of the server.
  const updates = () => requestsOf(standin, "profile-update");
  for (const blank of ["", "   "]) {
    await name.fill(blank);
    await save.click();
    await expect(page.getByRole("alert")).toHaveText("Display Name is required");
    await expect(name).toHaveAttribute("aria-invalid", "true");
    await expect(save).toHaveText("Save Changes");
  }
  await shootBoth(p, "profile-edit-name-required");
  expect(await updates()).toBe(0);
  await name.fill("Mara Quinn");
  await expect(name).not.toHaveAttribute("aria-invalid", "true");
  await save.click();
  await expect(save).toHaveText("Saved");
  expect(await updates()).toBe(1);
  const stored = await standin.request<{ display_name: string }>("GET", "/profile", { token: user.token });
  expect(stored.body.display_name).toBe("Mara Quinn");

  // The profile cannot be read (the account menu's read fails too): no empty form, a message and
  // a way to try again.
  await failProfileReads(standin, p.origin);
  await page.reload();
  await expect(page.getByRole("alert")).toHaveText(/Your profile could not be loaded\./);
  await expect(save).toHaveCount(0);
  await shootBoth(p, "profile-edit-load-failed");
  await page.getByRole("button", { name: "Try Again" }).click();
  await expect(name).toHaveValue("Mara Quinn");
  await expect(save).toHaveText("Saved");

  // From one public profile to another while the first one's reply is late: the late reply is
  // dropped, the second profile stays.
  const other = await standin.signUp({ displayName: "Theo Lark" });
  const [meId, otherId] = [await idOf(standin, user.token), await idOf(standin, other.token)];
  const late = JSON.stringify({ display_name: "Stale Reply" });
  await standin.script("profile-view", [
    { action: "stall", ms: 1500, then: { status: 200, body: late, headers: { "access-control-allow-origin": p.origin } } },
  ]);
  const asked = page.waitForRequest(`${standin.url}/profiles/${meId}`);
  const lateReply = page.waitForResponse(`${standin.url}/profiles/${meId}`);
  await p.goto(`/profiles/${meId}`);
  await asked;
  // the route changes inside the page, as the router does it on a link
  await page.evaluate((href) => {
    history.pushState(null, "", href);
    dispatchEvent(new PopStateEvent("popstate"));
  }, `/profiles/${otherId}`);
  const view = page.getByTestId("pv-content");
  await expect(view.getByRole("heading", { name: "Theo Lark" })).toBeVisible();
  await (await lateReply).finished();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await expect(view.getByRole("heading", { level: 1 })).toHaveText("Theo Lark");
});
