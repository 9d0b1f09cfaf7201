// Texts and groupings of the home, project and vault screens.
import type { ActivityEvent } from "../api/activity";
import type { MemberRecord } from "../api/members";
import type { ProjectRecord } from "../api/projects";
import type { VaultTake } from "../api/vault";
import { timeSigParts } from "./session";

/** "just now", "{m}m ago", "{h}h ago" or "{d}d ago" for a date-time text. */
export function relativeTime(when: string, now: number = Date.now()): string {
  const t = new Date(when).getTime();
  if (!Number.isFinite(t)) return "";
  const minutes = Math.floor((now - t) / 60000);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

/** Minutes and two-digit seconds of a duration in milliseconds (0:07, 61:00). */
export function formatDuration(ms: number | null | undefined): string {
  const s = Math.max(0, Math.floor((ms ?? 0) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** Short month, day, hour and minute in the local format. */
export function vaultDate(when: string): string {
  const d = new Date(when);
  if (Number.isNaN(d.getTime())) return when;
  return d.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

/** The tempo, metre and rate line of a project ("120 BPM", "4/4", "48kHz", extras). */
export function projectFacts(p: { bpm: number; time_sig: string; sample_rate: number }, extra?: string | null): string[] {
  const parts = [`${p.bpm} BPM`, p.time_sig, `${p.sample_rate / 1000}kHz`];
  if (extra) parts.push(extra);
  return parts;
}

/** A count and its noun: "1 take", "2 takes", "0 takes". */
export const countOf = (n: number, noun: string) => `${n} ${n === 1 ? noun : `${noun}s`}`;

/** A take file's name as the vault shows it: its last path part, without ".wav". */
export const takeFileLabel = (path: string) => (path.split(/[\\/]/).pop() ?? path).replace(/\.wav$/i, "");

export const actorOf = (e: Pick<ActivityEvent, "user_name">) => e.user_name || "Someone";

/** What an event says after its actor. The project screen has no sentence for removals. */
export function activitySentence(e: ActivityEvent, screen: "home" | "project"): string {
  switch (e.event_type) {
    case "take_recorded":
      return e.payload?.track_name ? `recorded a take on ${e.payload.track_name}` : "recorded a take";
    case "member_joined":
      return "joined the project";
    case "member_removed":
      return screen === "home" ? "was removed" : e.event_type;
    case "session_started":
      return "started a session";
    case "session_ended":
      return "ended a session";
    case "message":
      if (screen === "home") return typeof e.payload?.text === "string" && e.payload.text ? e.payload.text : "left a comment";
      return e.event_type;
    default:
      return e.event_type;
  }
}

/** Members by user id; the first record read for a user counts. */
export function membersById(members: MemberRecord[]): Map<string, MemberRecord> {
  const m = new Map<string, MemberRecord>();
  for (const r of members) if (!m.has(r.user_id)) m.set(r.user_id, r);
  return m;
}

/** The collaborators of all projects: one per user (the last record wins, in the order first met). */
export function uniqueCollaborators(members: MemberRecord[], max = 8): MemberRecord[] {
  const m = new Map<string, MemberRecord>();
  for (const r of members) m.set(r.user_id, r);
  return [...m.values()].slice(0, max);
}

const cleanPart = (s: string) => s.replace(/[^A-Za-z0-9-]/g, "-").replace(/^-+|-+$/g, "");

/** The name a take carries in the vault: project_track_NN_B{bar}.{beat}_T{pass}. */
export function vaultTakeName(
  take: Pick<VaultTake, "sample_rate" | "start_frame" | "comp_pass" | "track_name">,
  projectName: string,
  ordinal: number,
  bpm: number | null | undefined,
  timeSig: string | null | undefined,
): string {
  const tempo = bpm ?? 120;
  const perBar = timeSigParts(timeSig).n;
  const rate = take.sample_rate;
  const framesPerBeat = tempo === 0 ? rate : (rate * 60) / tempo;
  const beats = framesPerBeat > 0 ? (take.start_frame ?? 0) / framesPerBeat : 0;
  const bar = Math.floor(beats / perBar) + 1;
  const beat = Math.floor(beats % perBar) + 1;
  const pass = take.comp_pass ?? 1;
  const nn = String(ordinal).padStart(2, "0");
  return `${cleanPart(projectName)}_${cleanPart(take.track_name ?? "")}_${nn}_B${bar}.${beat}_T${pass}`;
}

export interface TrackBlock {
  trackId: string;
  name: string;
  takes: VaultTake[];
}

export interface SessionGroup {
  key: string;
  /** 1 for the oldest group, counting up to the newest. */
  number: number;
  date: string;
  takes: VaultTake[];
  tracks: TrackBlock[];
}

/**
 * The vault's takes by session (takes without one form "unsorted"), newest group first by the
 * smallest `recorded_at` of its takes, numbered from the oldest; inside, one block per track in first-occurrence order, the
 * takes in the server's order.
 */
export function groupBySession(takes: VaultTake[]): SessionGroup[] {
  const groups = new Map<string, SessionGroup>();
  for (const t of takes) {
    const key = t.session_id || "unsorted";
    let g = groups.get(key);
    if (!g) {
      g = { key, number: 0, date: t.recorded_at, takes: [], tracks: [] };
      groups.set(key, g);
    }
    g.takes.push(t);
    if (t.recorded_at < g.date) g.date = t.recorded_at;
    let block = g.tracks.find((b) => b.trackId === t.track_id);
    if (!block) {
      block = { trackId: t.track_id, name: t.track_name || "Untitled Track", takes: [] };
      g.tracks.push(block);
    }
    block.takes.push(t);
  }
  const sorted = [...groups.values()].sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
  sorted.forEach((g, i) => (g.number = sorted.length - i));
  return sorted;
}

/**
 * The invitation code in what the join field holds: the letters and digits after "/join/", else
 * the token after "/invites/", else the whole trimmed text. Never re-cased: a link token is
 * case-sensitive, and the server matches short codes in any case.
 */
export function inviteCodeOf(text: string): string {
  const t = text.trim();
  const join = /\/join\/([A-Za-z0-9]+)/i.exec(t);
  if (join) return join[1];
  const inv = /\/invites\/([A-Za-z0-9_-]+)/i.exec(t);
  if (inv) return inv[1];
  return t;
}

/**
 * The join field shows its text in upper case but keeps what was typed or pasted. Given the text
 * kept so far and the field's new (shown) value, answers the new kept text: the unchanged head and
 * tail come from the kept text, the edited middle from the field as the user entered it.
 */
export function keepTypedCase(kept: string, shown: string): string {
  const before = kept.toUpperCase();
  if (before.length !== kept.length) return shown;
  let head = 0;
  while (head < before.length && head < shown.length && before[head] === shown[head]) head++;
  let tail = 0;
  while (
    tail < before.length - head &&
    tail < shown.length - head &&
    before[before.length - 1 - tail] === shown[shown.length - 1 - tail]
  ) {
    tail++;
  }
  return kept.slice(0, head) + shown.slice(head, shown.length - tail) + kept.slice(kept.length - tail);
}

export const ACCENT_CYCLE = ["#acc7ff", "#ffd47c", "#ee7d77", "#30d158", "#bf5af2", "#64d2ff"];
export const TRACK_CYCLE = ["#ee7d77", "#81c784", "#acc7ff", "#ffd47c", "#bf5af2", "#64d2ff", "#ff9f0a", "#30d158"];

/** Whether an export asks for the FLAC master: the user may have it here, and it was uploaded. */
export function exportUsesFlac(
  project: Pick<ProjectRecord, "owner_id" | "allow_collaborator_flac">,
  userId: string | undefined,
  take: Pick<VaultTake, "has_flac">,
): boolean {
  const allowed = (userId !== undefined && project.owner_id === userId) || project.allow_collaborator_flac === true;
  return allowed && take.has_flac === true;
}

/**
 * Whether the vault shows a take as already on this computer. The user's own recordings are; a
 * take of another member counts only once exported here: the copy the session syncs on its own is
 * the decoded Opus proxy, and counting it would leave no way to export that take (its master).
 */
export function takeIsHere(
  take: Pick<VaultTake, "id" | "recorded_by">,
  userId: string | undefined,
  localIds: ReadonlySet<string>,
  exported: ReadonlySet<string>,
): boolean {
  if (exported.has(take.id)) return true;
  return localIds.has(take.id) && userId !== undefined && take.recorded_by === userId;
}
