// The audio devices: the lists the engine offers, the input and output in use, and the per-user
// choice that a project without a chosen device starts with.
import { batch } from "solid-js";
import { bridgeAvailable } from "../bridge";
import { getInputChannelCount, listAudioDevices, setInputDevice, setOutputDevice } from "../bridge/commands";
import { missingDevicesNotice, pickDevice } from "../lib/devices";
import { savedDevicePrefs, setDeviceNotice } from "../settings/settings";
import { setTrackInputAssignmentSync } from "./mixer";
import { saveSessionState } from "./persistence";
import { audioState, LOG, setState } from "./state";

// Answers whether the lists were read.
export async function refreshDevices(): Promise<boolean> {
  if (!bridgeAvailable) return false;
  try {
    const d = await listAudioDevices();
    batch(() => {
      setState("inputDevices", d.inputs ?? []);
      setState("outputDevices", d.outputs ?? []);
    });
    return true;
  } catch {
    // the lists stay as they were
    return false;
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
  setState("projectDevices", "input", name);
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
  setState("projectDevices", "output", name);
  setState("selectedOutputDevice", name);
  saveSessionState();
}

// The devices saved with the project, kept in the model for its view state.
export function setProjectDevices(input: string | null, output: string | null): void {
  setState("projectDevices", { input, output });
}

// At an engine start, per direction: the project's own device, else the per-user choice, else the
// system default; a saved device that is gone (or that the engine refuses) is passed over, and
// the session says so in one line. The store then shows what the engine uses.
export async function applySessionDevices(alive: () => boolean): Promise<void> {
  let present: { inputs: Array<{ name: string }>; outputs: Array<{ name: string }> };
  let user: { input: string | null; output: string | null };
  try {
    user = await savedDevicePrefs();
    const d = await listAudioDevices();
    present = { inputs: d.inputs ?? [], outputs: d.outputs ?? [] };
  } catch (e) {
    console.error(`${LOG} failed to apply the saved devices:`, e);
    return;
  }
  if (!alive()) return;
  const missing: Parameters<typeof missingDevicesNotice>[0] = [];
  const using: { input: string | null; output: string | null } = { input: null, output: null };
  for (const kind of ["input", "output"] as const) {
    const set = kind === "input" ? setInputDevice : setOutputDevice;
    let left = [audioState.projectDevices[kind], user[kind]];
    for (;;) {
      const pick = pickDevice(kind, left, kind === "input" ? present.inputs : present.outputs);
      missing.push(...pick.missing.filter((m) => !missing.some((x) => x.kind === kind && x.name === m.name)));
      if (pick.name === null) break;
      try {
        await set(pick.name);
        using[kind] = pick.name;
        break;
      } catch (e) {
        console.warn(`${LOG} ${kind} device refused:`, pick.name, e);
        missing.push({ kind, name: pick.name });
        left = left.filter((n) => n !== pick.name);
      }
      if (!alive()) return;
    }
    if (!alive()) return;
  }
  batch(() => {
    setState("selectedInputDevice", using.input);
    setState("selectedOutputDevice", using.output);
  });
  setDeviceNotice(missingDevicesNotice(missing, using));
  await refreshInputChannelCount();
}
