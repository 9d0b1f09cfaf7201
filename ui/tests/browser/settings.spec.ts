// The account menu and the Settings dialog.
import { expect, test } from "./fixtures";
import { openSignedIn, storageOf, shootBoth } from "./uicoreHelpers";

test("Settings shows a 45-character root whole and a 46-character one shortened; device choices are saved", async ({
  openParticipant,
  standin,
}) => {
  const { p } = await openSignedIn(openParticipant, standin, "/projects", { root: null });
  const base = `${p.host.root}/`;
  const root45 = base + "r".repeat(45 - base.length);
  const root46 = base + "s".repeat(46 - base.length);
  expect(root45.length).toBe(45);
  await p.host.call("set_project_root", { path: root45 });
  await p.page.reload();

  await p.page.getByRole("button", { name: "Settings" }).click();
  const dialog = p.page.getByTestId("settings-modal");
  await expect(dialog.getByTestId("stm-root")).toHaveText(root45);
  await expect(dialog.getByTestId("stm-root")).toHaveAttribute("title", root45);
  await expect(dialog.getByRole("button", { name: "Change" })).toBeVisible();

  // Change through the folder dialog to the 46-character root.
  await p.host.scriptDialog("choose-folder", root46);
  await dialog.getByRole("button", { name: "Change" }).click();
  await expect(dialog.getByTestId("stm-root")).toHaveText(`...${root46.slice(-42)}`);
  await expect(dialog.getByTestId("stm-root")).toHaveAttribute("title", root46);
  expect(await p.host.call("get_app_settings")).toMatchObject({ project_root: root46 });

  // Devices chosen here while no engine runs are kept and saved.
  await dialog.getByTestId("stm-inputs").getByRole("button", { name: "Virtual Input" }).click();
  await expect(dialog.getByTestId("stm-inputs").getByRole("button", { name: "Virtual Input" })).toHaveClass(
    /stm-device-active/,
  );
  await expect.poll(() => p.host.call("get_app_settings")).toMatchObject({ input_device: "Virtual Input" });
  await expect(dialog).toContainText("Audio changes take effect on next recording or session join.");
  await shootBoth(p, "settings");

  // A click beside the dialog closes it.
  await p.page.mouse.click(20, 400);
  await expect(dialog).toHaveCount(0);
});

test("the account menu: Profile, Settings, and Sign Out to /login with the token removed", async ({
  openParticipant,
  standin,
}) => {
  const user = await standin.signUp({ displayName: "Juno Park" });
  const { p } = await openSignedIn(openParticipant, standin, "/projects", { user });
  const account = p.page.getByRole("button", { name: "Account" });
  await expect(account).toContainText("J");
  await account.click();
  const menu = p.page.getByRole("menu");
  await expect(menu.getByRole("menuitem")).toHaveText(["Profile", "Settings", "Sign Out"]);
  await shootBoth(p, "account-menu");

  // A click elsewhere closes it.
  await p.page.mouse.click(600, 500);
  await expect(menu).toHaveCount(0);

  await account.click();
  await menu.getByRole("menuitem", { name: "Settings" }).click();
  await expect(p.page.getByTestId("settings-modal")).toBeVisible();
  await p.page.getByRole("button", { name: "Done" }).click();
  await expect(p.page.getByTestId("settings-modal")).toHaveCount(0);

  await account.click();
  await menu.getByRole("menuitem", { name: "Profile" }).click();
  await expect(p.page).toHaveURL(/\/profile$/);

  await account.click();
  await menu.getByRole("menuitem", { name: "Sign Out" }).click();
  await expect(p.page).toHaveURL(/\/login$/);
  expect(await storageOf(p.page)).toEqual({});
  // Signed out for good: a signed-in route sends back to the login screen.
  await p.goto("/projects");
  await expect(p.page).toHaveURL(/\/login$/);
});
