// Devices chosen before any engine exists are saved and applied when the next engine starts; a
// saved device that is gone falls back to the default, and the page says so.
import { expect, test } from "./fixtures";
import { loadAudioHarness } from "./harness/audioHarness";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type A = any;

test("saved devices reach the next engine; a vanished one becomes the default with a notice", async ({
  openParticipant,
  standin,
}) => {
  const p = await openParticipant({ path: "/bench-blank" });
  await loadAudioHarness(p.page, { token: await standin.mintToken() });
  const run = <R>(src: string): Promise<R> =>
    p.page.evaluate((code) => new Function("a", `return (async () => { ${code} })();`)((window as unknown as { __audio: A }).__audio), src) as Promise<R>;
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
