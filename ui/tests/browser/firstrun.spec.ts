// First-run setup on the real native half: folder through the scripted dialog, devices of the
// virtual host listed and saved, then the profile step.
import { expect, test } from "./fixtures";
import { shootBoth } from "./uicoreHelpers";

test("a new user walks folder -> audio -> profile; a cancelled folder dialog stays on its step", async ({
  openParticipant,
  standin,
}) => {
  const user = await standin.signUp();
  const p = await openParticipant({ path: "/projects", localStorage: { auth_token: user.token } });
  const overlay = p.page.getByTestId("setup-overlay");
  await expect(overlay).toHaveAttribute("data-step", "folder");
  await expect(p.page.getByText("Welcome to Sorvane")).toBeVisible();
  await shootBoth(p, "firstrun-folder");

  // Nothing scripted: the dialog is cancelled and the step stays.
  const choose = p.page.getByRole("button", { name: "Choose Project Folder" });
  await choose.click();
  await p.host.waitForDialog((d) => d.kind === "choose-folder" && !d.scripted, 0);
  await expect(choose).toBeEnabled();
  await expect(overlay).toHaveAttribute("data-step", "folder");
  expect(await p.host.call("get_app_settings")).toMatchObject({ project_root: null });

  const folder = `${p.host.root}/My Sessions`;
  await p.host.scriptDialog("choose-folder", folder);
  await choose.click();
  await expect(overlay).toHaveAttribute("data-step", "audio");
  expect(await p.host.call("get_app_settings")).toMatchObject({ project_root: folder });

  // The virtual host's devices, the system default chosen first.
  const inputs = p.page.getByTestId("as-inputs");
  const outputs = p.page.getByTestId("as-outputs");
  await expect(inputs.getByRole("button", { name: "Virtual Input" })).toBeVisible();
  await expect(inputs.getByRole("button", { name: "Virtual Input" })).toContainText("Default");
  await expect(inputs.getByRole("button", { name: "System Default" })).toHaveClass(/as-device-on/);
  await expect(p.page.getByTestId("as-no-device")).toHaveCount(0);
  await shootBoth(p, "firstrun-audio");

  // No engine exists yet: the choice must still be kept and saved.
  await inputs.getByRole("button", { name: "Virtual Input" }).click();
  await outputs.getByRole("button", { name: "Virtual Output" }).click();
  await expect(inputs.getByRole("button", { name: "Virtual Input" })).toHaveClass(/as-device-on/);
  await expect(outputs.getByRole("button", { name: "Virtual Output" })).toHaveClass(/as-device-on/);
  await p.page.getByRole("button", { name: "Continue" }).click();
  await expect(overlay).toHaveAttribute("data-step", "profile");
  expect(await p.host.call("get_app_settings")).toMatchObject({
    project_root: folder,
    input_device: "Virtual Input",
    output_device: "Virtual Output",
  });
  await shootBoth(p, "firstrun-profile");

  await p.page.getByRole("button", { name: "Set Up Profile" }).click();
  await expect(overlay).toHaveCount(0);
  await expect(p.page).toHaveURL(/\/profile$/);

  // The root is set now: the next start shows no overlay.
  await p.goto("/projects");
  await expect(p.page.getByRole("button", { name: "Account" })).toBeVisible();
  await expect(overlay).toHaveCount(0);
});

test("Skip for now closes the overlay; the system default chosen again is saved as no device", async ({
  openParticipant,
  standin,
}) => {
  const user = await standin.signUp();
  const p = await openParticipant({ path: null, localStorage: { auth_token: user.token } });
  await p.host.call("set_audio_device_prefs", { inputDevice: "Virtual Input", outputDevice: "Virtual Output" });
  await p.goto("/projects");
  await p.host.scriptDialog("choose-folder", `${p.host.root}/Songs`);
  await p.page.getByRole("button", { name: "Choose Project Folder" }).click();
  const inputs = p.page.getByTestId("as-inputs");
  await expect(inputs.getByRole("button", { name: "Virtual Input" })).toHaveClass(/as-device-on/);
  await inputs.getByRole("button", { name: "System Default" }).click();
  await p.page.getByRole("button", { name: "Continue" }).click();
  await p.page.getByRole("button", { name: "Skip for now" }).click();
  await expect(p.page.getByTestId("setup-overlay")).toHaveCount(0);
  await expect(p.page).toHaveURL(/\/projects$/);
  expect(await p.host.call("get_app_settings")).toMatchObject({ input_device: null, output_device: "Virtual Output" });
});

test("with no audio device at all the audio step says so and how to run on the virtual host", async ({
  openParticipant,
  standin,
}) => {
  const user = await standin.signUp();
  const p = await openParticipant({ path: null, localStorage: { auth_token: user.token } });
  // A machine without a sound card: the engine finds nothing to play or record on.
  await p.host.setDevices([]);
  await p.goto("/projects");
  await p.host.scriptDialog("choose-folder", `${p.host.root}/Songs`);
  await p.page.getByRole("button", { name: "Choose Project Folder" }).click();
  const notice = p.page.getByTestId("as-no-device");
  await expect(notice).toHaveText(
    "No audio device was found. Without a sound card, Sorvane runs on its virtual audio host: start it with SORVANE_AUDIO_HOST=virtual scripts/run.sh.",
  );
  await expect(p.page.getByText("No input devices found")).toBeVisible();
  await shootBoth(p, "firstrun-audio-no-device");
});
