import { describe, expect, it } from "vitest";
import { safeRedirect } from "./redirect";
import { accentOrDefault, initialOf, shortenPath } from "./format";
import { replyText, scrubSecrets } from "./secrets";
import { missingDevicesNotice, resolveSavedDevices } from "./devices";
import { creditLine, memberSince } from "./profileView";

describe("safeRedirect", () => {
  it.each([
    ["/invites/abc", "/invites/abc"],
    ["/projects?x=1#y", "/projects?x=1#y"],
    ["/", "/"],
    ["//elsewhere.example", null],
    ["/\\elsewhere.example", null],
    ["\\\\elsewhere.example", null],
    ["https://elsewhere.example/", null],
    ["javascript:alert(1)", null],
    ["projects", null],
    ["/\t/elsewhere.example", null],
    ["/\n/elsewhere.example", null],
    ["", null],
    [undefined, null],
  ])("%j -> %j", (input, out) => {
    expect(safeRedirect(input as string | undefined)).toBe(out);
  });
});

describe("texts", () => {
  it("a 45-character root is shown whole, a 46-character one as ... and its last 42", () => {
    const p45 = "/home/user/" + "a".repeat(34);
    const p46 = "/home/user/" + "b".repeat(35);
    expect(p45.length).toBe(45);
    expect(shortenPath(p45)).toBe(p45);
    expect(shortenPath(p46)).toBe("..." + p46.slice(-42));
    expect(shortenPath(p46).length).toBe(45);
  });

  it("initials and accent colours", () => {
    expect(initialOf("zoë")).toBe("Z");
    expect(initialOf("  ")).toBe("?");
    expect(initialOf(null)).toBe("?");
    expect(accentOrDefault("#30d158")).toBe("#30d158");
    expect(accentOrDefault("red; background: url(x)")).toBe("#acc7ff");
    expect(accentOrDefault(undefined)).toBe("#acc7ff");
  });

  it("error replies: the message of a JSON body, else the text; secrets replaced", () => {
    expect(replyText('{"statusCode":400,"error":"Bad Request","message":"Invalid login credentials"}')).toBe(
      "Invalid login credentials",
    );
    expect(replyText('{"error":"Email already registered"}')).toBe("Email already registered");
    expect(replyText("Plain failure")).toBe("Plain failure");
    expect(replyText("{not json")).toBe("{not json");
    expect(scrubSecrets("wrong password hunter22 for a@b", ["hunter22", "", null])).toBe("wrong password ••• for a@b");
  });

  it("credits and member-since texts", () => {
    expect(creditLine({ role: "owner", take_count: 0, session_count: 0 })).toEqual({ role: "Owner", stats: "" });
    expect(creditLine({ role: "editor", take_count: 3, session_count: 1 })).toEqual({
      role: "Collaborator",
      stats: "3 takes · 1 sessions",
    });
    expect(memberSince("2025-03-14T10:00:00Z", "en-US")).toBe("MAR 2025");
    expect(memberSince("not a date")).toBeNull();
    expect(memberSince(undefined)).toBeNull();
  });
});

describe("saved devices", () => {
  const present = { inputs: [{ name: "Virtual In" }], outputs: [{ name: "Virtual Out" }] };
  it.each([
    ["both present", { input_device: "Virtual In", output_device: "Virtual Out" }, "Virtual In", "Virtual Out", []],
    ["none saved", { input_device: null, output_device: null }, null, null, []],
    ["input gone", { input_device: "USB Mic", output_device: "Virtual Out" }, null, "Virtual Out", ["input:USB Mic"]],
    ["both gone", { input_device: "A", output_device: "B" }, null, null, ["input:A", "output:B"]],
  ])("%s", (_l, saved, input, output, missing) => {
    const r = resolveSavedDevices(saved, present);
    expect(r.input).toBe(input);
    expect(r.output).toBe(output);
    expect(r.missing.map((m) => `${m.kind}:${m.name}`)).toEqual(missing);
  });
  it("says which saved devices are not available", () => {
    expect(missingDevicesNotice([])).toBeNull();
    expect(missingDevicesNotice([{ kind: "input", name: "USB Mic" }])).toBe(
      'The saved input device "USB Mic" is not available; using the system default.',
    );
  });
});
