// Devices chosen before any engine exists are saved and applied when the next engine starts; a
// saved device that is gone falls back to the default, and the page says so.
import { expect, test } from "./fixtures";
import { harnessRunner, loadAudioHarness } from "./harness/audioHarness";

test("saved devices reach the next engine; a vanished one becomes the default with a notice", async ({
  openParticipant,
  standin,
}) => {
  const p = await openParticipant({ path: "/bench-blank" });
  await loadAudioHarness(p.page, { token: await standin.mintToken() });
  const run = harnessRunner(p.page);
  const devices = await p.host.call<{ inputs: Array<{ name: string; channel_count: number }> }>("list_audio_devices");
  // An unknown input name reads as one channel, so the default's count tells them apart.
  expect(devices.inputs[0].channel_count).toBeGreaterThan(1);

  // Chosen while no engine runs (as the first-run card and Settings do): kept and saved.
  await run(`await a.settings.loadSettings(); await a.settings.chooseOutputDevice("Virtual Output");
             await a.settings.chooseInputDevice("Virtual Input");`);
  expect(await p.host.call("get_app_settings")).toMatchObject({
    input_device: "Virtual Input",
    output_device: "Virtual Output",
  });
  await run(`await a.store.initEngine(48000, "proj-devices");`);
  expect(await run(`return { i: a.store.audioState.selectedInputDevice, o: a.store.audioState.selectedOutputDevice,
                      n: a.settings.deviceNotice() };`)).toEqual({ i: "Virtual Input", o: "Virtual Output", n: null });

  // The saved input disappears (another computer, an unplugged interface).
  await p.host.call("set_audio_device_prefs", { inputDevice: "USB Interface 4x4", outputDevice: "Virtual Output" });
  await run(`await a.settings.loadSettings(); await a.store.initEngine(48000, "proj-devices");`);
  const after = await run<{ i: string | null; o: string | null; n: string | null; ch: number }>(
    `return { i: a.store.audioState.selectedInputDevice, o: a.store.audioState.selectedOutputDevice,
              n: a.settings.deviceNotice(), ch: await a.commands.getInputChannelCount() };`,
  );
  expect(after).toEqual({
    i: null,
    o: "Virtual Output",
    n: 'The saved input device "USB Interface 4x4" is not available; using the system default.',
    // the engine really uses the default input, not the missing name
    ch: devices.inputs[0].channel_count,
  });
});

test("a device chosen in a session is the one in use after leaving and opening the project again", async ({
  openParticipant,
  standin,
}) => {
  const p = await openParticipant({ path: "/bench-blank" });
  await loadAudioHarness(p.page, { token: await standin.mintToken() });
  const run = harnessRunner(p.page);
  await p.host.setDevices(
    [{ name: "Studio Interface", inputs: 4, outputs: 2 }, { name: "Laptop Mic", inputs: 1 }, { name: "Speakers", outputs: 2 }],
    { input: 1, output: 2 },
  );
  // The per-user choice, made outside a session, is what a project naming no device starts with.
  await run(`await a.settings.loadSettings(); await a.settings.chooseInputDevice("Laptop Mic");`);
  await run(`await a.store.initEngine(48000, "proj-in-use");`);
  expect(await run(`return [a.store.audioState.selectedInputDevice, await a.commands.getInputChannelCount()];`)).toEqual([
    "Laptop Mic",
    1,
  ]);

  // Chosen in the session's audio settings panel: in use at once, shown as in use by Settings too,
  // and kept with the project.
  await run(`await a.store.selectInputDevice("Studio Interface");`);
  expect(await run(`return [a.store.audioState.selectedInputDevice, a.settings.devicesInUse().input,
                     await a.commands.getInputChannelCount()];`)).toEqual(["Studio Interface", "Studio Interface", 4]);
  await expect
    .poll(() => p.host.call<{ inputDevice?: string | null }>("load_view_state", { projectId: "proj-in-use" }))
    .toMatchObject({ inputDevice: "Studio Interface" });

  // Left and opened again: the engine uses the project's device, not the per-user one.
  await run(`await a.store.cleanupAudio(); await a.store.initEngine(48000, "proj-in-use");`);
  expect(await run(`return [a.store.audioState.selectedInputDevice, await a.commands.getInputChannelCount()];`)).toEqual([
    "Studio Interface",
    4,
  ]);

  // A choice in the Settings dialog during a session applies now the same way; the per-user choice
  // is saved only with the talkback microphone or the first-run card's Continue.
  await run(`await a.settings.chooseInputDevice(null);`);
  expect(await run(`return [a.store.audioState.selectedInputDevice, await a.commands.getInputChannelCount()];`)).toEqual([
    null,
    1,
  ]);
  expect(await p.host.call("get_app_settings")).toMatchObject({ input_device: "Laptop Mic" });

  // outside the session the per-user choice is shown again
  await run(`await a.store.cleanupAudio();`);
  expect(await run(`return a.settings.devicesInUse().input;`)).toBe("Laptop Mic");
});
