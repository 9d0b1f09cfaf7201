// Which of the saved device choices can be used with the devices present now. A saved name that is
// no longer listed falls back to the system default (null) and is reported as missing.
export interface DeviceChoice {
  input: string | null;
  output: string | null;
  missing: Array<{ kind: "input" | "output"; name: string }>;
}

export function resolveSavedDevices(
  saved: { input_device: string | null; output_device: string | null },
  present: { inputs: Array<{ name: string }>; outputs: Array<{ name: string }> },
): DeviceChoice {
  const out: DeviceChoice = { input: null, output: null, missing: [] };
  const pick = (kind: "input" | "output", name: string | null, list: Array<{ name: string }>) => {
    if (!name) return null;
    if (list.some((d) => d.name === name)) return name;
    out.missing.push({ kind, name });
    return null;
  };
  out.input = pick("input", saved.input_device, present.inputs);
  out.output = pick("output", saved.output_device, present.outputs);
  return out;
}

export function missingDevicesNotice(missing: DeviceChoice["missing"]): string | null {
  if (missing.length === 0) return null;
  const parts = missing.map((m) => `${m.kind} device "${m.name}"`);
  return `The saved ${parts.join(" and ")} ${missing.length > 1 ? "are" : "is"} not available; using the system default.`;
}
