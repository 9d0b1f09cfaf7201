// Live sessions: one per project while anyone has its session socket open. The hub relays the
// participants' changes and live audio, keeps who is in control and where the transport stands,
// and tells the page when tracks or takes change.
import { SENDER_RATE } from './config.js';
import { SenderLimits } from './sender_limits.js';
import { newId } from './db.js';
import { MIX_ACTIONS, SETTINGS } from './protocol.js';

// The largest Opus packet is 1275 bytes; a frame is its 4-byte number and one packet.
export const MAX_AUDIO_FRAME = 4 + 1275;
// A client whose unsent data passes this is dropped rather than let it hold the others up.
export const MAX_SEND_BACKLOG = 1024 * 1024;
export const STATE_SYNC_MS = 5000;

const isText = (v, max = 128) => typeof v === 'string' && v.length > 0 && v.length <= max && v.isWellFormed();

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

// Longest a timer may wait (setTimeout fires at once past it); later expiries are left to the
// periodic sweep.
const MAX_TIMER_MS = 2 ** 31 - 1;

export class SessionHub {
  constructor(store, { log = () => {}, stateSyncMs = STATE_SYNC_MS, senderRate = SENDER_RATE } = {}) {
    this.store = store;
    this.log = log;
    this.stateSyncMs = stateSyncMs;
    this.sessions = new Map(); // project id -> session
    // The activity the hub writes, one entry after the other in the order sessions came and went.
    this.writes = Promise.resolve();
    this.limits = new SenderLimits(senderRate, log);
  }

  record(fn) {
    this.writes = this.writes.then(fn).catch((e) => this.log(`[ws] writing session activity failed: ${e.message}`));
  }

  // Resolves once the activity written so far is in the database.
  settled() {
    return this.writes;
  }

  // The id of the project's running session, or null.
  current(projectId) {
    return this.sessions.get(projectId)?.id ?? null;
  }

  // A client joins: `send` writes a JSON message, `socket` is its WebSocket.
  join(projectId, user, socket, expiresAt = null) {
    let s = this.sessions.get(projectId);
    if (!s) {
      s = {
        id: newId(),
        projectId,
        clients: new Set(),
        controllerId: null,
        playing: false,
        positionFrame: 0,
        timer: setInterval(() => this.stateSync(s), this.stateSyncMs),
      };
      s.timer.unref?.();
      this.sessions.set(projectId, s);
      // A session that follows the previous one with nothing in between (a reconnection, a page
      // reload) continues its entry in the activity: the previous end is taken back instead of
      // a new start being added, so reconnecting adds no rows.
      this.record(() => this.store.startSessionActivity(projectId, user.id, { session_id: s.id }));
    }
    const client = { socket, user, session: s, expiresAt: expiresAt ?? null, budget: null };
    if (client.expiresAt !== null) {
      const ms = client.expiresAt * 1000 - this.store.now();
      if (ms <= MAX_TIMER_MS) {
        client.expiryTimer = setTimeout(() => this.expire(client), Math.max(0, ms));
        client.expiryTimer.unref?.();
      }
    }
    const wasPresent = this.present(s).has(user.id);
    s.clients.add(client);
    this.sendTo(client, 'session_started', {});
    for (const [id, name] of this.present(s)) {
      this.sendTo(client, 'participant_joined', { user_id: id, display_name: name });
    }
    if (s.controllerId) this.sendTo(client, 'control_changed', { controller_id: s.controllerId });
    this.sendTo(client, 'transport_snapshot', { playing: s.playing, position_frame: s.positionFrame });
    if (!wasPresent) {
      this.broadcast(s, 'participant_joined', { user_id: user.id, display_name: user.display_name }, client);
    }
    return client;
  }

  leave(client) {
    if (this.closed) return;
    clearTimeout(client.expiryTimer);
    const s = client.session;
    if (!s.clients.delete(client)) return;
    if (!this.present(s).has(client.user.id)) {
      if (s.controllerId === client.user.id) {
        s.controllerId = null;
        this.broadcast(s, 'control_released', {});
      }
      this.broadcast(s, 'participant_left', { user_id: client.user.id });
    }
    if (s.clients.size === 0) this.end(s, client.user.id);
  }

  end(s, lastUserId) {
    if (s.clients.size > 0 || this.sessions.get(s.projectId) !== s) return;
    clearInterval(s.timer);
    this.sessions.delete(s.projectId);
    this.record(async () => {
      if (await this.store.project(s.projectId)) {
        await this.store.addActivity(s.projectId, 'session_ended', lastUserId, { session_id: s.id });
      }
    });
  }

  // A client whose access token has expired is closed.
  expire(client) {
    if (client.session.clients.has(client)) client.socket.close(4401, 'access token expired');
  }

  // Closes every socket whose token has expired by now (for expiries too far off for a timer,
  // and clocks that jump).
  closeExpired() {
    const secs = this.store.now() / 1000;
    for (const s of this.sessions.values()) {
      for (const c of [...s.clients]) if (c.expiresAt !== null && c.expiresAt <= secs) this.expire(c);
    }
  }

  // Present users: id -> display name, in the order they came.
  present(s) {
    const m = new Map();
    for (const c of s.clients) if (!m.has(c.user.id)) m.set(c.user.id, c.user.display_name);
    return m;
  }

  // A text frame from a client. Anything malformed is logged and dropped.
  async onText(client, text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return this.limits.drop(client, 'not JSON');
    }
    const p = msg?.payload;
    if (msg === null || typeof msg !== 'object' || p === null || typeof p !== 'object') {
      return this.limits.drop(client, 'no payload');
    }
    const s = client.session;
    const nonce = p.nonce === undefined ? undefined : p.nonce;
    if (nonce !== undefined && !isText(nonce, 64)) return this.limits.drop(client, 'bad nonce');
    const sender = client.user.id;
    if (msg.type === 'mix_state') {
      const action = checked(p.action, MIX_ACTIONS);
      if (!action) return this.limits.drop(client, 'bad mix action');
      if (!await this.knownTrack(s.projectId, p.track_id)) return this.limits.drop(client, 'unknown track');
      this.broadcast(s, 'mix_state', { track_id: p.track_id, action, nonce, user_id: sender });
      return;
    }
    if (msg.type === 'session_setting') {
      const setting = checked(p.setting, SETTINGS);
      if (!setting) return this.limits.drop(client, 'bad session setting');
      if (setting.type === 'start_recording' && !await this.knownTrack(s.projectId, setting.track_id)) {
        return this.limits.drop(client, 'unknown track');
      }
      // While one member records, nobody else takes over: the recorder keeps control, and its
      // own stop always ends the recording.
      if (setting.type === 'start_recording' && s.controllerId && s.controllerId !== sender) {
        this.sendTo(client, 'error', {
          message: 'Another participant is recording; wait until they stop',
          setting: 'start_recording',
        });
        return;
      }
      if (setting.type === 'stop_recording' && s.controllerId && s.controllerId !== sender &&
          (await this.store.project(s.projectId))?.owner_id !== sender) {
        return this.limits.drop(client, 'stop_recording from neither the recorder nor the owner');
      }
      this.broadcast(s, 'session_setting', { setting, nonce, user_id: sender });
      this.applySetting(s, setting, sender);
      return;
    }
    return this.limits.drop(client, `unknown type ${String(msg.type).slice(0, 32)}`);
  }

  applySetting(s, setting, sender) {
    switch (setting.type) {
      case 'play': s.playing = true; s.positionFrame = setting.position_frames; break;
      case 'stop': s.playing = false; s.positionFrame = setting.position_frames; break;
      case 'rewind': s.positionFrame = 0; break;
      case 'set_position': s.positionFrame = setting.frame; break;
      // A recording runs the transport from its start frame, so the snapshots and state_sync
      // say playing while it lasts: a recorder told "stopped" would stop its transport mid-take.
      case 'start_recording':
        s.controllerId = sender;
        s.playing = true;
        s.positionFrame = setting.start_frame;
        this.broadcast(s, 'control_changed', { controller_id: sender });
        break;
      // The listeners stop their transport when a recording ends; the snapshot follows them.
      case 'stop_recording':
        if (s.controllerId) {
          s.playing = false;
          s.controllerId = null;
          this.broadcast(s, 'control_released', {});
        }
        break;
      default:
    }
  }

  // A binary frame: live audio for everyone else in this project's session.
  onBinary(client, data) {
    if (data.length < 5 || data.length > MAX_AUDIO_FRAME) return this.limits.drop(client, 'bad audio frame size');
    // Live audio comes from the member who records, from nobody else.
    if (client.session.controllerId !== client.user.id) return undefined;
    for (const c of client.session.clients) {
      if (c !== client) this.sendRaw(c, data, true);
    }
  }

  async knownTrack(projectId, trackId) {
    if (!isText(trackId)) return false;
    const t = await this.store.track(trackId);
    return t !== undefined && t.project_id === projectId;
  }


  stateSync(s) {
    this.broadcast(s, 'state_sync', {
      controller_id: s.controllerId ?? '',
      participant_ids: [...this.present(s).keys()],
      is_playing: s.playing,
      position_frame: s.positionFrame,
    });
  }

  tracksChanged(projectId) {
    const s = this.sessions.get(projectId);
    if (s) this.broadcast(s, 'tracks_changed', {});
  }

  takeStatusChanged(projectId, takeId, trackId, status) {
    const s = this.sessions.get(projectId);
    if (s) this.broadcast(s, 'take_upload_status_changed', { take_id: takeId, track_id: trackId, status });
  }

  // A member removed from the project leaves its session at once.
  memberRemoved(projectId, userId) {
    const s = this.sessions.get(projectId);
    if (!s) return;
    for (const c of [...s.clients]) {
      if (c.user.id === userId) {
        // Nothing it sent that is still queued is heard, though the close takes a moment.
        c.removed = true;
        c.socket.close(4403, 'removed from the project');
      }
    }
  }

  sendTo(client, type, payload) {
    this.sendRaw(client, JSON.stringify({ type, payload }), false);
  }

  broadcast(s, type, payload, except = null) {
    const text = JSON.stringify({ type, payload });
    for (const c of s.clients) if (c !== except) this.sendRaw(c, text, false);
  }

  sendRaw(client, data, binary) {
    const ws = client.socket;
    if (ws.readyState !== 1) return;
    if (ws.bufferedAmount > MAX_SEND_BACKLOG) {
      this.log(`[ws] dropping ${client.user.id}: send backlog over ${MAX_SEND_BACKLOG} bytes`);
      ws.terminate();
      return;
    }
    ws.send(data, { binary });
  }

  // At shutdown: every socket is cut and nothing more is written.
  closeAll() {
    this.closed = true;
    this.limits.close();
    for (const s of this.sessions.values()) {
      clearInterval(s.timer);
      for (const c of s.clients) {
        clearTimeout(c.expiryTimer);
        c.socket.terminate();
      }
    }
    this.sessions.clear();
  }
}
