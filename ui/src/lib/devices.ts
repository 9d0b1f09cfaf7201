// Which of the saved device choices can be used with the devices present now. A saved name that is
// no longer listed is passed over and reported as missing.
export interface DeviceChoice {
  input: string | null;
  output: string | null;
  missing: Array<{ kind: "input" | "output"; name: string }>;
}

// The first of the candidates (a project's own choice, then the per-user one) that is present;
// the ones passed over are missing. None present: the system default (null).
export function pickDevice(
  kind: "input" | "output",
  candidates: Array<string | null>,
  present: Array<{ name: string }>,
): { name: string | null; missing: DeviceChoice["missing"] } {
  const missing: DeviceChoice["missing"] = [];
  for (const c of candidates) {
    if (!c || missing.some((m) => m.name === c)) continue;
    if (present.some((d) => d.name === c)) return { name: c, missing };
    missing.push({ kind, name: c });
  }
  return { name: null, missing };
}

// One line for the devices that could not be used, and what is used instead (the system default
// unless `using` names a device of that kind).
export function missingDevicesNotice(
  missing: DeviceChoice["missing"],
  using: { input?: string | null; output?: string | null } = {},
): string | null {
  if (missing.length === 0) return null;
  const sentences: string[] = [];
  for (const kind of ["input", "output"] as const) {
    const gone = missing.filter((m) => m.kind === kind);
    if (gone.length === 0) continue;
    const names = gone.map((m) => `"${m.name}"`).join(" and ");
    const instead = using[kind] ? `"${using[kind]}"` : "the system default";
    const many = gone.length > 1;
    sentences.push(`The saved ${kind} device${many ? "s" : ""} ${names} ${many ? "are" : "is"} not available; using ${instead}.`);
  }
  return sentences.join(" ");
}
