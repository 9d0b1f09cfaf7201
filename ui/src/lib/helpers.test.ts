import { describe, expect, it } from "vitest";
import { safeRedirect } from "./redirect";
import { accentOrDefault, initialOf, shortenPath } from "./format";
import { replyText, scrubSecrets } from "./secrets";
import { missingDevicesNotice, pickDevice } from "./devices";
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
  const present = [{ name: "Virtual In" }, { name: "Desk Mic" }];
  // candidates: the project's own choice, then the per-user one
  it.each([
    ["project's present", ["Virtual In", "Desk Mic"], "Virtual In", []],
    ["none saved", [null, null], null, []],
    ["project's gone: the per-user one", ["USB Mic", "Desk Mic"], "Desk Mic", ["USB Mic"]],
    ["both gone: the default", ["A", "B"], null, ["A", "B"]],
    ["the same name twice counts once", ["A", "A"], null, ["A"]],
  ] as Array<[string, Array<string | null>, string | null, string[]]>)("%s", (_l, candidates, name, missing) => {
    const r = pickDevice("input", candidates, present);
    expect(r.name).toBe(name);
    expect(r.missing.map((m) => m.name)).toEqual(missing);
  });
  it("says in one line which saved devices are not available and what is used instead", () => {
    expect(missingDevicesNotice([])).toBeNull();
    expect(missingDevicesNotice([{ kind: "input", name: "USB Mic" }])).toBe(
      'The saved input device "USB Mic" is not available; using the system default.',
    );
    expect(
      missingDevicesNotice(
        [
          { kind: "input", name: "USB Mic" },
          { kind: "output", name: "A" },
          { kind: "output", name: "B" },
        ],
        { input: "Desk Mic" },
      ),
    ).toBe(
      'The saved input device "USB Mic" is not available; using "Desk Mic". The saved output devices "A" and "B" are not available; using the system default.',
    );
  });
});
