// Profile editing with a photo upload, the public profile, cleared and refused fields, photo failures.
import { expect, test } from "./fixtures";
import { openSignedIn, RED_PIXEL_PNG, shootBoth } from "./uicoreHelpers";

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
  const me2 = await standin.request<{ id: string }>("GET", "/auth/user", { token: user.token });
  await p.goto(`/profiles/${me2.body.id}`);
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
  await standin.reset();
  const { p, user } = await openSignedIn(openParticipant, standin, "/profile");
  const page = p.page;
  await expect(page.getByTestId("pe-save")).toHaveText("Saved");
  const upload = page.getByRole("button", { name: "Upload Photo" });

  // The upload itself works; the profile reads after it fail (the account menu's and the page's).
  const reads = async () => (await standin.log<{ route: string }>()).filter((r) => r.route === "profile-get").length;
  await expect.poll(reads).toBe(2);
  const failing = { status: 500, body: "internal error", headers: { "access-control-allow-origin": p.origin, "content-type": "text/plain" } };
  await standin.script("profile-get", [failing, failing]);
  await page.getByTestId("pe-photo-input").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: RED_PIXEL_PNG });
  await expect.poll(reads).toBe(4);
  await expect(upload).toBeEnabled();
  await expect(page.getByRole("alert")).toHaveCount(0);
  const stored = await standin.request<{ photo_url: string | null }>("GET", "/profile", { token: user.token });
  expect(stored.body.photo_url).toBeTruthy();

  // A file the browser gives no image type is refused on the page: no upload address is asked for.
  const asked = async () => (await standin.log<{ route: string }>()).filter((r) => r.route === "profile-photo-url").length;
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
  const otherId = (await standin.request<{ id: string }>("GET", "/auth/user", { token: other.token })).body.id;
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
