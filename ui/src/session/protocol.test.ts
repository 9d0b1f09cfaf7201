import { describe, expect, it } from "vitest";
import table from "../../../protocol/session.json";
import { RANGES, SETTING_FIELDS, MIX_ACTION_FIELDS, SHARED_KEYS } from "./protocol";
import { checkMixAction, checkSessionSetting } from "./validate";

// The stand-in server's own module, loaded the way the server loads it (it reads the table itself).
type ServerProtocol = {
  PROTOCOL: unknown;
  SETTINGS: Record<string, Record<string, (v: unknown) => boolean>>;
  MIX_ACTIONS: Record<string, Record<string, (v: unknown) => boolean>>;
  SHARED_KEYS: string[];
  sharedStateSchema: { properties: Record<string, { maximum?: number; minimum?: number; additionalProperties?: { maximum?: number } }> };
};
const serverPath = new URL("../../../server/src/protocol.js", import.meta.url).href;
const server = (await import(/* @vite-ignore */ serverPath)) as ServerProtocol;

// Values on and just past every range's edges, and the usual wrong types.
function probes(): unknown[] {
  const out: unknown[] = [true, false, "", "x", "t".repeat(128), "t".repeat(129), null, [], {}, -1, 0, 1, 2.5, 1e300, NaN];
  for (const r of Object.values(RANGES)) out.push(r.min, r.max, r.min - 0.5, r.max + 0.5, r.max + 1, (r.min + r.max) / 2);
  return out;
}

// A message of `type` whose fields all pass, as a base to vary one field in.
function validFields(fields: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, ref] of Object.entries(fields)) {
    if (ref === "bool") out[k] = true;
    else if (ref === "frame") out[k] = 0;
    else if (ref === "id" || ref === "track") out[k] = "t";
    else out[k] = RANGES[ref as keyof typeof RANGES].min;
  }
  return out;
}

describe("the session protocol table", () => {
  it("is the one the stand-in server reads", () => {
    expect(server.PROTOCOL).toEqual(table);
    expect(server.SHARED_KEYS).toEqual(SHARED_KEYS);
    expect(Object.keys(server.sharedStateSchema.properties).slice(0, SHARED_KEYS.length)).toEqual(SHARED_KEYS);
  });

  it("the page and the server accept and refuse the same value of every setting and mix action field", () => {
    const disagree: string[] = [];
    const all = (v: string) => v.length > 0;
    for (const [kind, fields, pageCheck, serverChecks] of [
      ["setting", SETTING_FIELDS, (m: unknown) => checkSessionSetting(m, all) !== null, server.SETTINGS],
      ["mix", MIX_ACTION_FIELDS, (m: unknown) => checkMixAction(m) !== null, server.MIX_ACTIONS],
    ] as const) {
      for (const [type, f] of Object.entries(fields)) {
        const base = validFields(f);
        expect(pageCheck({ type, ...base }), `${kind} ${type} base`).toBe(true);
        for (const field of Object.keys(f)) {
          for (const v of probes()) {
            const page = pageCheck({ type, ...base, [field]: v });
            if (page !== serverChecks[type][field](v)) disagree.push(`${kind} ${type}.${field}=${JSON.stringify(v)}`);
          }
        }
      }
    }
    expect(disagree).toEqual([]);
  });

  // The limits that used to differ between the page, the socket, the server and the engine.
  it("holds one range for the time signature and the track volume", () => {
    const tempo = (n: number) => ({ type: "set_tempo", bpm: 120, numerator: n, denominator: 4 });
    expect(checkSessionSetting(tempo(99), () => true)).not.toBeNull();
    expect(checkSessionSetting(tempo(100), () => true)).toBeNull();
    expect(checkMixAction({ type: "volume", volume: 2 })).not.toBeNull();
    expect(checkMixAction({ type: "volume", volume: 2.01 })).toBeNull();
    expect(server.sharedStateSchema.properties.trackVolumes.additionalProperties?.maximum).toBe(2);
    expect(server.sharedStateSchema.properties.masterVolume.maximum).toBe(1);
  });
});
