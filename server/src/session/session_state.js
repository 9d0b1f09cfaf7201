// The one state of a session. Every shared change takes its place in the project's order (a
// number, `seq`: the deployment's database sequence across processes, else this process's count)
// and names what it changes (its keys: the transport, the running take, one setting, one track's
// mix value). The session keeps per key the number of the newest change applied, and what the
// changes result in: the transport, the recorder and its take, the settings, tempo and mix. A
// change older than the newest of its keys is not applied again; a process that missed changes
// takes the others' newer keys (session_peers.js), and a member is told all of it in `state_sync`.
import crypto from 'node:crypto';

export const TRANSPORT = new Set(['play', 'stop', 'rewind', 'set_position']);
const TAKE = new Set(['start_recording', 'stop_recording']);

// A mix action's place in the shared state: the map and the action's value field.
const MIX_MAPS = {
  mute: ['mutedTracks', 'muted'],
  solo: ['soloedTracks', 'solo'],
  arm: ['armedTracks', 'armed'],
  volume: ['trackVolumes', 'volume'],
  pan: ['trackPans', 'pan'],
  input_trim: ['trackInputTrim', 'trim_db'],
  active_take: ['activeTakeIds', 'take_id'],
};

// What a setting changes: the transport (a recording's start and stop also its take), or itself.
export function settingKeys(type) {
  if (TRANSPORT.has(type)) return ['transport'];
  if (TAKE.has(type)) return ['take', 'transport'];
  return [type];
}

export const mixKey = (trackId, action) => `${action.type}:${trackId}`;

// The shared state the project has stored (the members' saves), with its tempo and metre: where a
// session starts from.
export function storedShared(project) {
  let shared = {};
  try {
    const v = project?.shared_state ? JSON.parse(project.shared_state) : {};
    if (v && typeof v === 'object' && !Array.isArray(v)) shared = v;
  } catch {
    // a stored state that is not JSON is no state
  }
  const [n, d] = String(project?.time_sig ?? '').split('/').map(Number);
  if (typeof project?.bpm === 'number' && Number.isInteger(n) && Number.isInteger(d)) {
    shared.tempo = { bpm: project.bpm, numerator: n, denominator: d };
  }
  return shared;
}

// The number of the newest change of `key` applied (0: none this session).
export const seqOf = (s, key) => s.seqs.get(key) ?? 0;

// Whether a change numbered `n` of these keys is newer than what they hold; those it is newer for
// take its number. A change without a number (none could be had) is always applied.
export function newerKeys(s, keys, n) {
  if (typeof n !== 'number') return keys;
  const fresh = keys.filter((k) => n > seqOf(s, k));
  for (const k of fresh) s.seqs.set(k, n);
  if (fresh.length > 0 && n > s.seq) s.seq = n;
  return fresh;
}

// The take a stop ends, as the stop names it: its recorder, track and start.
export const takeRef = (take) => (take
  ? { user_id: take.user_id, track_id: take.setting.track_id, start_frame: take.setting.start_frame }
  : null);

export function sameTake(named, take) {
  return Boolean(take) && named.user_id === take.user_id && named.track_id === take.setting.track_id &&
    named.start_frame === take.setting.start_frame;
}

// A named take as a page sends it, or null when it is not one.
export function checkedTakeRef(v) {
  if (v === null || typeof v !== 'object') return null;
  const { user_id: u, track_id: t, start_frame: f } = v;
  const id = (x) => typeof x === 'string' && x.length > 0 && x.length <= 128;
  return id(u) && id(t) && Number.isSafeInteger(f) && f >= 0 ? { user_id: u, track_id: t, start_frame: f } : null;
}

// A transport state as a page sends it with its press, or null.
export function checkedTransport(v) {
  if (v === null || typeof v !== 'object') return null;
  return typeof v.playing === 'boolean' && Number.isSafeInteger(v.position_frame) && v.position_frame >= 0
    ? { playing: v.playing, position_frame: v.position_frame }
    : null;
}

// The transport a change leaves: what its sender said, else what the change itself says.
export function transportAfter(s, setting, given) {
  if (given) return given;
  switch (setting.type) {
    case 'play': return { playing: true, position_frame: setting.position_frames };
    case 'stop': return { playing: false, position_frame: setting.position_frames };
    case 'rewind': return { playing: s.playing, position_frame: 0 };
    case 'set_position': return { playing: s.playing, position_frame: setting.frame };
    default: return null;
  }
}

export function setTransport(s, playing, frame, at = Date.now()) {
  s.playing = playing;
  s.positionFrame = frame;
  s.positionAt = at;
}

// Where the transport is now, by the project's rate.
export function livePosition(s, now = Date.now()) {
  if (!s.playing) return s.positionFrame;
  return s.positionFrame + Math.max(0, Math.round(((now - s.positionAt) * (s.rate || 48000)) / 1000));
}

// A setting or mix action applied to the session's shared values.
export function applyShared(s, setting) {
  const sh = s.shared;
  switch (setting.type) {
    case 'loop':
      Object.assign(sh, { loopEnabled: setting.enabled, loopStartFrame: setting.start_frame, loopEndFrame: setting.end_frame });
      break;
    case 'punch':
      Object.assign(sh, { punchEnabled: setting.enabled, punchInFrame: setting.in_frame, punchOutFrame: setting.out_frame });
      break;
    case 'click': sh.clickOn = setting.enabled; break;
    case 'count_in': sh.countIn = setting.enabled; break;
    case 'set_tempo': sh.tempo = { bpm: setting.bpm, numerator: setting.numerator, denominator: setting.denominator }; break;
    default:
  }
}

export function applyMix(s, trackId, action) {
  const m = MIX_MAPS[action.type];
  if (!m) return;
  const [map, field] = m;
  const o = s.shared[map] && typeof s.shared[map] === 'object' ? s.shared[map] : (s.shared[map] = {});
  o[trackId] = action[field];
}

// What of the shared values changes of this session set (the rest is the stored state every member
// loaded on opening): the settings and tempo whole, the track maps by the entries changed.
const SETTING_FIELDS = {
  loop: ['loopEnabled', 'loopStartFrame', 'loopEndFrame'],
  punch: ['punchEnabled', 'punchInFrame', 'punchOutFrame'],
  click: ['clickOn'],
  count_in: ['countIn'],
  set_tempo: ['tempo'],
};

export function changedShared(s) {
  const out = {};
  for (const key of s.last.keys()) {
    if (SETTING_FIELDS[key]) {
      for (const f of SETTING_FIELDS[key]) out[f] = s.shared[f];
      continue;
    }
    const at = key.indexOf(':');
    const m = MIX_MAPS[key.slice(0, at)];
    if (!m) continue;
    const track = key.slice(at + 1);
    (out[m[0]] ??= {})[track] = s.shared[m[0]]?.[track];
  }
  return out;
}

// The whole state, as `state_sync` tells it (the first four fields are the original ones).
export function stateSyncPayload(s, participantIds, graceLeft) {
  return {
    controller_id: s.controllerId ?? '',
    participant_ids: participantIds,
    is_playing: s.playing,
    position_frame: s.positionFrame,
    seq: s.seq,
    transport_seq: seqOf(s, 'transport'),
    position_age_ms: Math.max(0, Date.now() - s.positionAt),
    take: takeRef(s.take),
    recorder_away_ms: graceLeft,
    shared: changedShared(s),
  };
}

// What the session holds per key, for another process: [key, seq, value] (the transport with how
// long ago it was set, the take with its recorder; a setting or mix value as its change said it).
export function entries(s) {
  const out = [];
  for (const [key, n] of s.seqs) {
    if (key === 'transport') out.push([key, n, { p: s.playing, f: s.positionFrame, age: Math.max(0, Date.now() - s.positionAt) }]);
    else if (key === 'take') out.push([key, n, { c: s.controllerId, r: s.take }]);
    else if (s.last.has(key)) out.push([key, n, s.last.get(key)]);
  }
  return out;
}

// A short digest of which change each key holds: two processes whose digests differ ask each
// other for their state.
export function digest(s) {
  const text = [...s.seqs].sort(([a], [b]) => (a < b ? -1 : 1)).map(([k, n]) => `${k}=${n}`).join('\n');
  return crypto.createHash('sha256').update(text).digest('hex').slice(0, 16);
}
