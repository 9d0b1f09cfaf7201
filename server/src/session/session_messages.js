// What the members of a session send: every text message is checked against the protocol's
// tables, stamped with its sender and relayed; live audio comes only from the member who records.
// Anything malformed is logged and dropped (sender_limits.js sums it). Every change takes its place
// in the project's order before it is applied and told (session_peers.js, session_state.js).
import { isUuid } from '../db.js';
import { LIVE_QUEUE_FRAMES } from './live_queue.js';
import { acknowledge, heardAudio } from './live_watch.js';
import { MIX_ACTIONS, SETTINGS } from '../protocol.js';
import {
  TRANSPORT, applyShared, checkedTakeRef, checkedTransport, sameTake, seqOf, setTransport, settingKeys, takeRef,
  transportAfter,
} from './session_state.js';

// The largest Opus packet is 1275 bytes; a frame is its 4-byte number and one packet.
export const MAX_AUDIO_FRAME = 4 + 1275;

const isText = (v, max = 128) => typeof v === 'string' && v.length > 0 && v.length <= max && v.isWellFormed() &&
  !/\p{Cc}/u.test(v);

// A checked copy of a tagged object (only the keys its type names), or null when it is bad.
function checked(value, table) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const spec = table[value.type];
  if (!spec || !Object.hasOwn(table, value.type)) return null;
  const out = { type: value.type };
  for (const [k, ok] of Object.entries(spec)) {
    if (!ok(value[k])) return null;
    out[k] = value[k];
  }
  return out;
}

// Tracks made here have UUIDs; anything else is no track, without asking the database.
async function knownTrack(store, projectId, trackId) {
  if (!isUuid(trackId)) return false;
  const t = await store.track(trackId);
  return t !== undefined && t.project_id === projectId;
}

// A text frame from a client of the hub.
export async function onText(hub, client, text) {
  const drop = (why) => hub.limits.drop(client, why);
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return drop('not JSON');
  }
  const p = msg?.payload;
  if (msg === null || typeof msg !== 'object' || p === null || typeof p !== 'object') return drop('no payload');
  const s = client.session;
  const { nonce } = p;
  if (nonce !== undefined && !isText(nonce, 64)) return drop('bad nonce');
  const sender = client.user.id;
  if (msg.type === 'mix_state') {
    const action = checked(p.action, MIX_ACTIONS);
    if (!action) return drop('bad mix action');
    if (!await knownTrack(hub.store, s.projectId, p.track_id)) return drop('unknown track');
    const payload = { track_id: p.track_id, action, nonce, user_id: sender };
    await hub.peers.inOrder(s, (n) => hub.peers.tellMix(s, payload, n));
    return undefined;
  }
  if (msg.type === 'session_setting') {
    const setting = checked(p.setting, SETTINGS);
    if (!setting) return drop('bad session setting');
    if (setting.type === 'start_recording' && !await knownTrack(hub.store, s.projectId, setting.track_id)) {
      return drop('unknown track');
    }
    // While one member records, nobody else takes over: the recorder keeps control, and its
    // own stop always ends the recording. A new take's recorder is agreed with the other
    // processes first (one of two starts on two processes is refused), and a start here that
    // came in the meantime has taken it.
    const refuse = () => {
      hub.sendTo(client, 'error', {
        message: 'Another participant is recording; wait until they stop',
        setting: 'start_recording',
      });
    };
    if (setting.type === 'start_recording' && s.controllerId !== sender) {
      if (s.controllerId) return refuse();
      if (!await hub.peers.claimControl(s) || (s.controllerId && s.controllerId !== sender)) return refuse();
    }
    const payload = { setting, nonce, user_id: sender };
    if (setting.type === 'stop_recording') {
      if (s.controllerId && s.controllerId !== sender && (await hub.store.project(s.projectId))?.owner_id !== sender) {
        return drop('stop_recording from neither the recorder nor the owner');
      }
      // A stop names the take it ends: one that names another than the running take (the server
      // ended it already, another's began since) ends nothing here.
      // (A page names its own take by its track and start: its recorder is the sender.)
      const named = checkedTakeRef(p.take && typeof p.take === 'object' ? { user_id: sender, ...p.take } : p.take);
      if (named && !sameTake(named, s.take)) {
        hub.log(`[ws] a stop of a take that no longer runs from ${sender} ended nothing`);
        return undefined;
      }
      payload.take = takeRef(s.take);
      // Where the recorder's transport stopped.
      const t = checkedTransport(p.transport);
      if (t) payload.transport = { playing: false, position_frame: t.position_frame };
    }
    if (TRANSPORT.has(setting.type)) {
      // A position the page reports while it plays, sent before it heard a newer change, is stale.
      if (setting.type === 'set_position' && p.report === true) {
        if (typeof p.after === 'number' && p.after < seqOf(s, 'transport')) return undefined;
        payload.report = true;
      }
      // A report moves the position only: the playing state is the presses' (a report sent as its
      // page's transport stopped must not start anyone's).
      payload.transport = payload.report
        ? { playing: s.playing, position_frame: setting.frame }
        : transportAfter(s, setting, checkedTransport(p.transport));
    }
    await hub.peers.inOrder(s, (n) => hub.peers.tellChange(s, payload, n, sender));
    return undefined;
  }
  return drop(`unknown type ${String(msg.type).slice(0, 32)}`);
}

// What a relayed setting (from here or another process) does to the session's controller,
// transport and shared values, for the keys it is the newest change of (all of them when it has
// no number).
export function applySetting(hub, s, payload, sender, keys = settingKeys(payload.setting.type)) {
  const setting = payload.setting;
  const has = (k) => keys.includes(k);
  if (!TRANSPORT.has(setting.type) && !TAKE_TYPES.has(setting.type)) {
    applyShared(s, setting);
    s.last.set(setting.type, setting);
    return;
  }
  if (TRANSPORT.has(setting.type)) {
    const t = payload.transport ?? transportAfter(s, setting, null);
    if (has('transport')) setTransport(s, t.playing, t.position_frame);
    return;
  }
  switch (setting.type) {
    // A recording runs the transport from its start frame, so the snapshots and state_sync
    // say playing while it lasts: a recorder told "stopped" would stop its transport mid-take.
    case 'start_recording':
      if (has('transport')) setTransport(s, true, setting.start_frame);
      if (!has('take')) return;
      hub.endGrace(s);
      s.controllerId = sender;
      // Told again to whoever joins while the take runs, so that they listen to it too.
      s.take = { setting, user_id: sender };
      hub.broadcast(s, 'control_changed', { controller_id: sender });
      break;
    // The listeners stop their transport when a recording ends; the snapshot follows them, also
    // for a recording whose control was already released.
    case 'stop_recording':
      if (has('transport')) setTransport(s, false, payload.transport?.position_frame ?? s.positionFrame);
      if (!has('take')) return;
      hub.endGrace(s);
      s.take = null;
      hub.peers.releaseControl(s);
      if (s.controllerId) {
        s.controllerId = null;
        hub.broadcast(s, 'control_released', {});
      }
      // A session that stayed only for its recorder's grace ends with the take.
      if (s.clients.size === 0) hub.end(s, sender);
      break;
    default:
  }
}

const TAKE_TYPES = new Set(['start_recording', 'stop_recording']);

// A binary frame: live audio for everyone else in this project's session. A backlog that reaches
// the server at once (a link that stalled and healed) is stale: of what arrives in one turn of
// the event loop only the newest LIVE_QUEUE_FRAMES go on, as the listeners' queues keep theirs
// (the sender rate's `keepFrames`, where it says otherwise).
export function onBinary(hub, client, data) {
  if (data.length < 5 || data.length > MAX_AUDIO_FRAME) return hub.limits.drop(client, 'bad audio frame size');
  acknowledge(hub, client, data.readUInt32BE(0));
  // Live audio comes from the member who records, from nobody else.
  const s = client.session;
  if (s.controllerId !== client.user.id) return undefined;
  // Of the recorder's sockets, the newest that has delivered audio is the one heard: what an older
  // one delivers once its link heals is a stale backlog (its page went on over a fresh socket).
  const from = s.audioFrom;
  if (from && from !== client && from.user.id === client.user.id && from.order > client.order && s.clients.has(from)) {
    return undefined;
  }
  s.audioFrom = client;
  const held = (client.heldAudio ??= []);
  held.push(data);
  if (held.length > (hub.limits.rate.keepFrames ?? LIVE_QUEUE_FRAMES)) held.shift();
  if (held.length === 1) setImmediate(() => relayHeld(hub, client));
  return undefined;
}

function relayHeld(hub, client) {
  const frames = client.heldAudio;
  client.heldAudio = [];
  const s = client.session;
  if (hub.closed || client.removed || s.controllerId !== client.user.id || !s.clients.has(client)) return;
  const shared = hub.peers.sharing(s);
  for (const data of frames) {
    for (const c of s.clients) if (c !== client) hub.sendRaw(c, data, true);
    // Encoded only when it goes out.
    if (shared) hub.peers.share(s, { t: 'audio', d: Buffer.from(data).toString('base64') });
  }
  heardAudio(hub, s);
}
