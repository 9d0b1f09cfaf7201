// The audio devices: the lists the engine offers, the input and output in use, and the per-user
// choice that a project without a chosen device starts with.
import { batch } from "solid-js";
import { bridgeAvailable } from "../bridge";
import { getInputChannelCount, listAudioDevices, setInputDevice, setOutputDevice } from "../bridge/commands";
import { applySavedDevicePrefs } from "../settings/settings";
import { setTrackInputAssignmentSync } from "./mixer";
import { saveSessionState } from "./persistence";
import { audioState, LOG, setState } from "./state";

export async function refreshDevices(): Promise<void> {
  if (!bridgeAvailable) return;
  try {
    const d = await listAudioDevices();
    batch(() => {
      setState("inputDevices", d.inputs ?? []);
      setState("outputDevices", d.outputs ?? []);
    });
  } catch {
    // the lists stay as they were
  }
}

export async function refreshInputChannelCount(): Promise<void> {
  if (!bridgeAvailable) return;
  try {
    setState("inputChannelCount", await getInputChannelCount());
  } catch {
    // the count stays as it was
  }
}

// The selection is the device the engine uses: a refused device (or no engine yet) leaves it as
// it was, and nothing is saved.
export async function selectInputDevice(name: string | null): Promise<void> {
  if (!bridgeAvailable) return;
  console.log(`${LOG} selecting input device:`, name);
  let count: number;
  try {
    await setInputDevice(name);
    count = await getInputChannelCount();
  } catch (e) {
    console.error(`${LOG} failed to set input device:`, e);
    return;
  }
  batch(() => {
    setState("selectedInputDevice", name);
    setState("inputChannelCount", count);
  });
  for (const id of Object.keys(audioState.trackInputAssignment)) {
    const a = audioState.trackInputAssignment[id];
    const misfit =
      (a.type === "mono" && a.channel >= count) || (a.type === "stereo" && (a.left >= count || a.right >= count));
    if (misfit) setTrackInputAssignmentSync(id, { type: "mono", channel: 0 });
  }
  saveSessionState();
}

export async function selectOutputDevice(name: string | null): Promise<void> {
  if (!bridgeAvailable) return;
  console.log(`${LOG} selecting output device:`, name);
  try {
    await setOutputDevice(name);
  } catch (e) {
    console.error(`${LOG} failed to set output device:`, e);
    return;
  }
  setState("selectedOutputDevice", name);
  saveSessionState();
}

// At an engine start: the device the project was last used with stays; for a direction the project
// names none, the per-user choice applies (a saved device that is gone falls back to the default,
// with a notice). The store then shows what the engine uses.
export async function applySettingsDevices(projectInput: string | null, projectOutput: string | null): Promise<void> {
  try {
    const choice = await applySavedDevicePrefs({ input: projectInput === null, output: projectOutput === null });
    if (!choice) return;
    batch(() => {
      if (projectInput === null && choice.appliedInput) setState("selectedInputDevice", choice.input);
      if (projectOutput === null && choice.appliedOutput) setState("selectedOutputDevice", choice.output);
    });
    await refreshInputChannelCount();
  } catch (e) {
    console.error(`${LOG} failed to apply the saved devices:`, e);
  }
}
