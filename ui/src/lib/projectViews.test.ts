import { describe, expect, it } from "vitest";
import type { VaultTake } from "../api/vault";
import {
  activitySentence,
  exportUsesFlac,
  formatDuration,
  groupBySession,
  inviteCodeOf,
  keepTypedCase,
  relativeTime,
  takeIsHere,
  uniqueCollaborators,
  vaultTakeName,
} from "./projectViews";

describe("relative times and durations", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    [30, "just now"],
    [59 * 60, "59m ago"],
    [23 * 3600, "23h ago"],
    [49 * 3600, "2d ago"],
  ])("%i s ago reads %s", (secs, want) => {
    expect(relativeTime(new Date(now - secs * 1000).toISOString(), now)).toBe(want);
  });
  it.each([
    [7000, "0:07"],
    [7999, "0:07"],
    [205000, "3:25"],
    [61 * 60000, "61:00"],
  ])("%i ms is %s", (ms, want) => expect(formatDuration(ms)).toBe(want));
});

describe("vault take names", () => {
  const take = (start_frame: number, extra: Partial<VaultTake> = {}) =>
    ({ sample_rate: 48000, start_frame, comp_pass: 1, track_name: "Lead Vox", ...extra }) as VaultTake;
  it.each([
    [0, "B1.1"],
    [48000, "B1.3"],
    [96000, "B2.1"],
    [16 * 24000, "B5.1"],
  ])("start frame %i at 120 BPM 4/4 is %s", (frame, bb) => {
    expect(vaultTakeName(take(frame), "My Song!", 3, 120, "4/4")).toBe(`My-Song_Lead-Vox_03_${bb}_T1`);
  });
  it("cleans names, falls back to 120 BPM and 4 beats, pass 1", () => {
    expect(vaultTakeName(take(96000, { comp_pass: null, track_name: "  Gtr / DI  " }), "-Ünïcode-", 12, null, "x")).toBe(
      "n-code_Gtr---DI_12_B2.1_T1",
    );
    // Tempo 0: a beat lasts one second of frames; 3/4 bars.
    expect(vaultTakeName(take(4 * 48000, { comp_pass: 2 }), "P", 1, 0, "3/4")).toBe("P_Lead-Vox_01_B2.2_T2");
  });
});

describe("session groups", () => {
  const t = (id: string, session: string | null, track: string, at: string) =>
    ({ id, session_id: session, track_id: track, track_name: track === "x" ? null : track, recorded_at: at }) as VaultTake;
  it("groups by session newest first, tracks in first-occurrence order, unsorted takes together", () => {
    const groups = groupBySession([
      t("1", "s2", "bass", "2026-01-02T10:05:00Z"),
      t("2", "s1", "keys", "2026-01-01T10:00:00Z"),
      t("3", "s2", "drums", "2026-01-02T10:01:00Z"),
      t("4", null, "x", "2026-01-03T00:00:00Z"),
      t("5", "s2", "bass", "2026-01-02T10:03:00Z"),
    ]);
    // numbered from the oldest, so a new session never renumbers the ones before it
    expect(groups.map((g) => [g.key, g.number, g.date])).toEqual([
      ["unsorted", 3, "2026-01-03T00:00:00Z"],
      ["s2", 2, "2026-01-02T10:01:00Z"],
      ["s1", 1, "2026-01-01T10:00:00Z"],
    ]);
    expect(groups[1].tracks.map((b) => [b.name, b.takes.map((k) => k.id)])).toEqual([
      ["bass", ["1", "5"]],
      ["drums", ["3"]],
    ]);
    expect(groups[0].tracks[0].name).toBe("Untitled Track");
  });
});

describe("activity sentences", () => {
  const e = (event_type: string, payload: Record<string, string> = {}) => ({ event_type, payload, created_at: "" });
  it.each([
    [e("take_recorded", { track_name: "Bass" }), "recorded a take on Bass", "recorded a take on Bass"],
    [e("take_recorded"), "recorded a take", "recorded a take"],
    [e("member_joined"), "joined the project", "joined the project"],
    [e("member_removed"), "was removed", "member_removed"],
    [e("message", { text: "nice" }), "nice", "message"],
    [e("message"), "left a comment", "message"],
    [e("session_started"), "started a session", "started a session"],
    [e("odd_thing"), "odd_thing", "odd_thing"],
  ])("%o", (ev, home, project) => {
    expect(activitySentence(ev, "home")).toBe(home);
    expect(activitySentence(ev, "project")).toBe(project);
  });
});

describe("the join field", () => {
  it.each([
    ["  abcd2345 ", "abcd2345"],
    ["http://127.0.0.1:8787/join/AbCd2345", "AbCd2345"],
    ["HTTPS://x.example/JOIN/k7q2?x=1", "k7q2"],
    ["sorvane://localhost/invites/aB_c-9Zq?utm=1", "aB_c-9Zq"],
    ["https://x/Invites/Tok_en", "Tok_en"],
  ])("%s gives the code %s, case kept", (text, code) => expect(inviteCodeOf(text)).toBe(code));

  it("keeps the typed case while the field shows upper case", () => {
    // Pasted into an empty field, then a character typed in the middle, then one deleted.
    let kept = keepTypedCase("", "http://h/invites/aB_c");
    expect(kept).toBe("http://h/invites/aB_c");
    kept = keepTypedCase(kept, "HTTP://H/INVITES/AxB_C");
    expect(kept).toBe("http://h/invites/axB_c");
    kept = keepTypedCase(kept, "HTTP://H/INVITES/AB_C");
    expect(kept).toBe("http://h/invites/aB_c");
    // Everything selected and replaced.
    expect(keepTypedCase(kept, "zz")).toBe("zz");
  });
});

it("collaborators: one per user, the last record wins, at most 8, in first-met order", () => {
  const m = (user_id: string, display_name: string) => ({ user_id, display_name, role: "collaborator" });
  const list = [m("a", "A1"), m("b", "B"), m("a", "A2"), ...Array.from({ length: 9 }, (_, i) => m(`u${i}`, `U${i}`))];
  const out = uniqueCollaborators(list);
  expect(out.length).toBe(8);
  expect(out.slice(0, 2).map((x) => x.display_name)).toEqual(["A2", "B"]);
});

it.each([
  // owner?, collaborators allowed?, has master? -> asks for the master
  ["owner", false, true, true],
  ["owner", false, false, false],
  ["collaborator", false, true, false],
  ["collaborator", true, true, true],
  ["collaborator", true, false, false],
  ["signed out", false, true, false],
] as const)("export by a %s (collaborators allowed: %s, master: %s) uses FLAC: %s", (who, allow, flac, want) => {
  const userId = who === "owner" ? "u1" : who === "collaborator" ? "u2" : undefined;
  expect(exportUsesFlac({ owner_id: "u1", allow_collaborator_flac: allow }, userId, { has_flac: flac })).toBe(want);
});

it.each([
  // recorded by, in the local list?, exported here? -> shown as here
  ["me", true, false, true],
  ["me", false, false, false],
  ["another member", true, false, false], // only the synced proxy is here
  ["another member", true, true, true],
  ["another member", false, true, true],
  ["nobody known", true, false, false],
] as const)("a take recorded by %s (local: %s, exported: %s) shows as here: %s", (who, local, exported, want) => {
  const recordedBy = who === "me" ? "u1" : who === "another member" ? "u2" : null;
  const take = { id: "t1", recorded_by: recordedBy };
  const ids = new Set(local ? ["t1"] : []);
  expect(takeIsHere(take, "u1", ids, new Set(exported ? ["t1"] : []))).toBe(want);
});
