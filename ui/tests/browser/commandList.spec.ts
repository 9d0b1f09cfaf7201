// The typed command list against the native half itself: the same names and run kinds as the
// native table, and for every command each listed key is the one the native decoder reads, with
// the listed kind, range and optionality. A misspelt or mistyped key in the list fails here.
import { execFileSync } from "node:child_process";

import { type ArgSpec, type CommandName, commandList } from "../../src/bridge/commandList";
import type { BridgeHost } from "./fixtures";
import { expect, test } from "./fixtures";
import { bridgeHostBinary } from "./support/paths";

const ID = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";

// A value of the argument's kind that decodes.
function goodValue(a: ArgSpec): unknown {
  switch (a.kind) {
    case "integer":
      return 1;
    case "float":
      return 0.5;
    case "string":
      return ID;
    case "bool":
      return false;
    case "object":
      return a.shape === "InputAssignment" ? { type: "none" } : {};
    case "string-list":
      return [ID];
    case "float-list":
      return [0.5, 0.25];
    case "byte-list":
      return [1, 2, 255];
  }
}

// The largest integer the key takes (what JSON numbers can carry exactly for 64-bit keys).
function largest(a: Extract<ArgSpec, { kind: "integer" }>): number {
  const widths = { u8: 2 ** 8 - 1, u16: 2 ** 16 - 1, u32: 2 ** 32 - 1 } as Record<string, number>;
  return a.max ?? widths[a.width] ?? Number.MAX_SAFE_INTEGER;
}

// Values of another kind or outside the range, each of which the key's decoder must refuse.
function badValues(a: ArgSpec): unknown[] {
  switch (a.kind) {
    case "integer": {
      const out: unknown[] = [1.5, "1"];
      if (a.width !== "i64") out.push(-1);
      if (largest(a) < Number.MAX_SAFE_INTEGER) out.push(largest(a) + 1);
      return out;
    }
    case "float":
      return ["0.5", true];
    case "string":
      return [1, true];
    case "bool":
      return [1, "true"];
    case "object":
      return ["x", 1];
    case "string-list":
      return ["x", [1]];
    case "float-list":
      return ["x", ["0.5"]];
    case "byte-list":
      return ["x", [256], [1.5]];
  }
}

const argsOf = (name: CommandName) =>
  Object.entries(commandList[name].args) as Array<[string, ArgSpec]>;

function build(name: CommandName, withOptional: boolean): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, a] of argsOf(name)) if (withOptional || !a.optional) out[k] = goodValue(a);
  return out;
}

// "trackId" -> "trackID", "bars" -> "barS": the kind of slip a hand-typed key gets.
const misspell = (k: string) =>
  k.slice(0, -1) + (k.at(-1) === k.at(-1)!.toUpperCase() ? k.at(-1)!.toLowerCase() : k.at(-1)!.toUpperCase());

async function errorOf(host: BridgeHost, cmd: string, args: Record<string, unknown>) {
  const e = await host.invokeRaw(cmd, args);
  return e.ok ? null : e.error;
}

test("names and run kinds equal the native command table", () => {
  const native = JSON.parse(
    execFileSync(bridgeHostBinary, ["--list-commands"], { encoding: "utf8" }),
  ) as Array<{ name: string; kind: string }>;
  const listed = Object.entries(commandList).map(([name, c]) => ({ name, kind: c.run }));
  const byName = (a: { name: string }, b: { name: string }) => a.name.localeCompare(b.name);
  expect(listed.sort(byName)).toEqual(native.sort(byName));
  expect(native).toHaveLength(67);
});

test("every listed key decodes with its listed kind; a misspelt or mistyped key is refused", async ({
  bridgeHost: host,
}) => {
  const problems: string[] = [];
  for (const name of Object.keys(commandList) as CommandName[]) {
    const prefix = (k: string) => `invalid args \`${k}\` for command \`${name}\`: `;

    // Full arguments, and required ones only: whatever the body says, not an argument error.
    for (const withOptional of [true, false]) {
      const err = await errorOf(host, name, build(name, withOptional));
      if (err !== null && (err.startsWith("invalid args") || err.includes("not found"))) {
        problems.push(`${name} (${withOptional ? "all keys" : "required keys"}): ${err}`);
      }
    }

    for (const [key, spec] of argsOf(name)) {
      if (!spec.optional) {
        const args = build(name, true);
        delete args[key];
        args[misspell(key)] = goodValue(spec);
        const err = await errorOf(host, name, args);
        const want = `${prefix(key)}command ${name} missing required key ${key}`;
        if (err !== want) problems.push(`${name}.${key} misspelt: ${err ?? "accepted"}`);
      }
      if (spec.kind === "integer") {
        const max = largest(spec);
        const err = await errorOf(host, name, { ...build(name, true), [key]: max });
        if (err?.startsWith(prefix(key))) problems.push(`${name}.${key} = ${max}: ${err}`);
      }
      for (const bad of badValues(spec)) {
        const err = await errorOf(host, name, { ...build(name, true), [key]: bad });
        if (!err?.startsWith(prefix(key))) {
          problems.push(`${name}.${key} = ${JSON.stringify(bad)}: ${err ?? "accepted"}`);
        }
      }
    }
  }
  expect(problems).toEqual([]);
});
