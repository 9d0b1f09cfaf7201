// The microphones that talkback can use, as the web view lists them.
export interface TalkbackDevice {
  deviceId: string;
  label: string;
  isDefault: boolean;
}

export async function listMicrophones(): Promise<TalkbackDevice[]> {
  try {
    const md = globalThis.navigator?.mediaDevices;
    if (!md) return [];
    try {
      const stream = await md.getUserMedia({ audio: true });
      for (const t of stream.getTracks()) t.stop();
    } catch {
      // without access the labels stay empty; the list itself can still be read
    }
    const all = await md.enumerateDevices();
    return all
      .filter((d) => d.kind === "audioinput")
      .map((d, i) => ({
        deviceId: d.deviceId,
        label: d.label || `Microphone ${i + 1}`,
        isDefault: d.deviceId === "default",
      }));
  } catch {
    return [];
  }
}
