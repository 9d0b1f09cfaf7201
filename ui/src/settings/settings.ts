// The page's mirror of the native half's per-user settings, and the device choices made before a
// session exists: a choice is saved at once and applied to the engine when the next one starts.
import { createSignal } from "solid-js";
import { bridgeAvailable } from "../bridge";
import * as cmd from "../bridge/commands";
import type { AppSettings } from "../bridge/records";

const EMPTY: AppSettings = {
  project_root: null,
  input_device: null,
  output_device: null,
  talkback_device_id: null,
};

const [settingsSignal, setSettingsSignal] = createSignal<AppSettings>({ ...EMPTY });
const [loaded, setLoaded] = createSignal(false);
const [notice, setNotice] = createSignal<string | null>(null);

export const settings = settingsSignal;
export const settingsLoaded = loaded;
/** A text for the page to show when saved devices could not be used (null when all is well). */
export const deviceNotice = notice;
export const clearDeviceNotice = () => setNotice(null);

function normalise(s: Partial<AppSettings> | null | undefined): AppSettings {
  return {
    project_root: s?.project_root ?? null,
    input_device: s?.input_device ?? null,
    output_device: s?.output_device ?? null,
    talkback_device_id: s?.talkback_device_id ?? null,
  };
}

export function hasProjectRoot(): boolean {
  const r = settingsSignal().project_root;
  return typeof r === "string" && r.length > 0;
}

export async function loadSettings(): Promise<void> {
  if (!bridgeAvailable) {
    setLoaded(true);
    return;
  }
  try {
    setSettingsSignal(normalise(await cmd.getAppSettings()));
  } catch (e) {
    console.error("Failed to load settings:", e);
  }
  setLoaded(true);
}

export async function pickProjectRoot(): Promise<string | null> {
  if (!bridgeAvailable) return null;
  try {
    const path = await cmd.pickProjectRoot();
    if (typeof path === "string" && path.length > 0) {
      setSettingsSignal({ ...settingsSignal(), project_root: path });
      return path;
    }
    return null;
  } catch (e) {
    console.error("Failed to pick project root:", e);
    return null;
  }
}

export async function setAudioDevicePrefs(
  inputDevice: string | null,
  outputDevice: string | null,
  talkbackDeviceId: string | null,
): Promise<void> {
  if (!bridgeAvailable) return;
  try {
    setSettingsSignal(
      normalise(await cmd.setAudioDevicePrefs(inputDevice, outputDevice, talkbackDeviceId)),
    );
  } catch (e) {
    console.error("Failed to save audio prefs:", e);
  }
}

// How a chosen device reaches a running engine. The audio store installs its own selection
// operations; until then the plain commands are used, which fail while no engine exists.
export interface DeviceSelector {
  selectInput: (name: string | null) => Promise<void> | void;
  selectOutput: (name: string | null) => Promise<void> | void;
  // the devices in use (the ones the store shows)
  selected: () => { input: string | null; output: string | null };
  // a session is open: a choice applies to its engine and is kept with its project
  inSession: () => boolean;
}
let selector: DeviceSelector = {
  selectInput: (name) => cmd.setInputDevice(name).then(() => undefined),
  selectOutput: (name) => cmd.setOutputDevice(name).then(() => undefined),
  selected: () => ({ input: settingsSignal().input_device, output: settingsSignal().output_device }),
  inSession: () => false,
};
export function setDeviceSelector(s: DeviceSelector) {
  selector = s;
}

/**
 * The devices in use: in a session the ones its engine uses (the store's selection); outside one
 * the per-user choice, which the next session starts with when its project names no device.
 */
export function devicesInUse(): { input: string | null; output: string | null } {
  return selector.inSession()
    ? selector.selected()
    : { input: settingsSignal().input_device, output: settingsSignal().output_device };
}

/**
 * Chooses the recording input. In a session it applies now through the store (a refusal leaves the
 * device in use) and stays with the project; outside one it is saved as the per-user choice.
 */
export async function chooseInputDevice(name: string | null): Promise<void> {
  if (selector.inSession()) {
    await Promise.resolve(selector.selectInput(name)).catch((e) => console.warn("[settings] input device refused:", e));
    return;
  }
  setSettingsSignal({ ...settingsSignal(), input_device: name });
  await setAudioDevicePrefs(name, settingsSignal().output_device, settingsSignal().talkback_device_id);
}

export async function chooseOutputDevice(name: string | null): Promise<void> {
  if (selector.inSession()) {
    await Promise.resolve(selector.selectOutput(name)).catch((e) => console.warn("[settings] output device refused:", e));
    return;
  }
  setSettingsSignal({ ...settingsSignal(), output_device: name });
  await setAudioDevicePrefs(settingsSignal().input_device, name, settingsSignal().talkback_device_id);
}

// The talkback microphone is saved with the devices in use.
export async function chooseTalkbackDevice(id: string | null): Promise<void> {
  const d = devicesInUse();
  setSettingsSignal({ ...settingsSignal(), talkback_device_id: id });
  await setAudioDevicePrefs(d.input, d.output, id);
}

/** The per-user device choice (the settings loaded first when they are not yet). */
export async function savedDevicePrefs(): Promise<{ input: string | null; output: string | null }> {
  if (bridgeAvailable && !loaded()) await loadSettings();
  const s = settingsSignal();
  return { input: s.input_device, output: s.output_device };
}

/** Sets the one line that says which saved devices could not be used (null: all is well). */
export const setDeviceNotice = (text: string | null) => setNotice(text);

// Switches a connected talkback room to another microphone; installed by the talkback module.
let talkbackSwitcher: (deviceId: string) => Promise<void> | void = () => {};
export function setTalkbackSwitcher(fn: (deviceId: string) => Promise<void> | void) {
  talkbackSwitcher = fn;
}
export async function switchTalkbackDevice(deviceId: string): Promise<void> {
  try {
    await talkbackSwitcher(deviceId);
  } catch (e) {
    console.warn("[settings] failed to switch talkback device:", e);
  }
}
