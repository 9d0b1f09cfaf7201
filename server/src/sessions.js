// Live sessions: one per project while anyone has its session socket open. The hub relays the
// participants' changes and live audio, keeps who is in control and where the transport stands,
// and tells the page when tracks or takes change. With a bus (bus.js, several processes on one
// PostgreSQL database) each process holds the sockets that reached it, tells the others what
// happens in its part of the session and hears theirs: presence, changes, live audio and
// announcements cross, so one session spans the processes its members reached.
import { SENDER_RATE } from './config.js';
import { ClientQueue } from './live_queue.js';
import { SenderLimits } from './sender_limits.js';
import { isUuid, newId } from './db.js';
import { MIX_ACTIONS, SETTINGS } from './protocol.js';

// The largest Opus packet is 1275 bytes; a frame is its 4-byte number and one packet.
export const MAX_AUDIO_FRAME = 4 + 1275;
// A client that has not taken this much of what was sent to it is dropped rather than let it hold
// the others up (its live audio is bounded on the way, live_queue.js).
export const MAX_SEND_BACKLOG = 1024 * 1024;
export const STATE_SYNC_MS = 5000;
// With a bus: each process says every HEARTBEAT_MS which sessions it holds and how they stand; one
// not heard of for REMOTE_EXPIRY_MS (killed, cut off) has its members leave the others' sessions.
// A process that opens a session asks the others how it stands and waits HELLO_MS for them
// before writing the session's start into the activity.
export const HEARTBEAT_MS = 2000;
export const REMOTE_EXPIRY_MS = 3 * HEARTBEAT_MS;
export const HELLO_MS = 250;

// What other processes may announce to the sessions here.
const ANNOUNCEMENTS = new Set(['tracks_changed', 'take_upload_status_changed']);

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

// Longest a timer may wait (setTimeout fires at once past it); later expiries are left to the
// periodic sweep.
const MAX_TIMER_MS = 2 ** 31 - 1;

export class SessionHub {
  constructor(store, {
    log = () => {}, stateSyncMs = STATE_SYNC_MS, senderRate = SENDER_RATE, bus = null, maxSendBacklog = MAX_SEND_BACKLOG,
  } = {}) {
    this.store = store;
    this.maxSendBacklog = maxSendBacklog;
    this.log = log;
    this.stateSyncMs = stateSyncMs;
    this.sessions = new Map(); // project id -> session
    // The activity the hub writes, one entry after the other in the order sessions came and went.
    this.writes = Promise.resolve();
    this.limits = new SenderLimits(senderRate, log);
    this.bus = bus;
    if (bus) {
      this.heartbeat = setInterval(() => this.beat(), HEARTBEAT_MS);
      this.heartbeat.unref?.();
      // After the bus was cut off, the others may have dropped this process's members.
      bus.onReconnect = () => {
        for (const s of this.sessions.values()) {
          for (const [id, name] of this.localPresent(s)) this.share(s, { t: 'join', u: id, n: name });
          this.share(s, { t: 'want' });
        }
      };
    }
  }

  // Tells the other processes of this session (none without a bus).
  share(s, msg) {
    this.bus?.publish(s.projectId, msg);
  }

  // The session's traffic goes out only while another process holds a part of it, or may: until
  // the others have answered, a process that holds one is not known yet.
  relay(s, msg) {
    if (s.remote.size || s.fresh) this.share(s, msg);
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
        // The members on other processes: instance -> { at, users: id -> display name }.
        remote: new Map(),
        // Until the others have said how the session stands (or HELLO_MS has passed).
        fresh: Boolean(this.bus),
      };
      s.timer.unref?.();
      this.sessions.set(projectId, s);
      let hello = Promise.resolve();
      if (this.bus) {
        hello = this.bus.subscribe(projectId, (m) => this.onBus(s, m))
          .then(() => {
            this.share(s, { t: 'want' });
            return new Promise((resolve) => { setTimeout(resolve, HELLO_MS).unref?.(); });
          })
          .then(() => { s.fresh = false; });
      }
      // A session that follows the previous one with nothing in between (a reconnection, a page
      // reload) continues its entry in the activity: the previous end is taken back instead of
      // a new start being added, so reconnecting adds no rows. One that already runs on another
      // process has its start written there.
      this.record(async () => {
        await hello;
        if (this.remoteUsers(s)) return;
        await this.store.startSessionActivity(projectId, user.id, { session_id: s.id });
      });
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
    const wasLocal = this.localPresent(s).has(user.id);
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
    if (!wasLocal) this.share(s, { t: 'join', u: user.id, n: user.display_name });
    return client;
  }

  leave(client) {
    if (this.closed) return;
    clearTimeout(client.expiryTimer);
    const s = client.session;
    if (!s.clients.delete(client)) return;
    if (!this.localPresent(s).has(client.user.id)) this.share(s, { t: 'leave', u: client.user.id });
    if (!this.present(s).has(client.user.id)) this.gone(s, client.user.id);
    if (s.clients.size === 0) this.end(s, client.user.id);
  }

  // A user is no longer in the session anywhere.
  gone(s, userId) {
    if (s.controllerId === userId) {
      s.controllerId = null;
      this.broadcast(s, 'control_released', {});
    }
    this.broadcast(s, 'participant_left', { user_id: userId });
  }

  end(s, lastUserId) {
    if (s.clients.size > 0 || this.sessions.get(s.projectId) !== s) return;
    clearInterval(s.timer);
    this.sessions.delete(s.projectId);
    if (this.bus) {
      this.share(s, { t: 'bye' });
      this.bus.unsubscribe(s.projectId);
    }
    // While members remain on other processes the session goes on there.
    const others = this.remoteUsers(s);
    this.record(async () => {
      if (others) return;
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

  // Present users: id -> display name, in the order they came (those here, then those on other
  // processes).
  present(s) {
    const m = this.localPresent(s);
    for (const r of s.remote.values()) for (const [id, name] of r.users) if (!m.has(id)) m.set(id, name);
    return m;
  }

  localPresent(s) {
    const m = new Map();
    for (const c of s.clients) if (!m.has(c.user.id)) m.set(c.user.id, c.user.display_name);
    return m;
  }

  // How many members are on other processes.
  remoteUsers(s) {
    let n = 0;
    for (const r of s.remote.values()) n += r.users.size;
    return n;
  }

  // Another process's part of one of the sessions here.
  onBus(s, m) {
    if (this.closed || this.sessions.get(s.projectId) !== s || typeof m.o !== 'string') return;
    const from = () => {
      let r = s.remote.get(m.o);
      if (!r) s.remote.set(m.o, r = { at: 0, users: new Map() });
      r.at = Date.now();
      return r;
    };
    switch (m.t) {
      case 'join': {
        const was = this.present(s).has(m.u);
        from().users.set(m.u, m.n);
        if (!was) this.broadcast(s, 'participant_joined', { user_id: m.u, display_name: m.n });
        break;
      }
      case 'leave':
        s.remote.get(m.o)?.users.delete(m.u);
        if (!this.present(s).has(m.u)) this.gone(s, m.u);
        break;
      case 'bye':
        this.dropRemote(s, m.o);
        break;
      case 'want':
        from();
        for (const [id, name] of this.localPresent(s)) this.share(s, { t: 'join', u: id, n: name });
        this.share(s, { t: 'state', c: s.controllerId, p: s.playing, f: s.positionFrame });
        break;
      case 'alive':
      case 'state': {
        const known = s.remote.has(m.o);
        from();
        // A process heard of for the first time (its joins came before this one listened).
        if (!known && m.t === 'alive') this.share(s, { t: 'want' });
        if (s.fresh) this.adopt(s, m);
        break;
      }
      case 'mix':
        this.broadcast(s, 'mix_state', m.payload);
        break;
      case 'set':
        this.broadcast(s, 'session_setting', m.payload);
        this.applySetting(s, m.payload.setting, m.payload.user_id);
        break;
      case 'audio': {
        const data = Buffer.from(m.d, 'base64');
        for (const c of s.clients) this.sendRaw(c, data, true);
        break;
      }
      case 'ann':
        if (ANNOUNCEMENTS.has(m.type)) this.broadcast(s, m.type, m.payload);
        break;
      case 'removed':
        this.closeRemoved(s, m.u);
        break;
      default:
    }
  }

  // How the session stands on the processes that held it first.
  adopt(s, m) {
    s.fresh = false;
    if (typeof m.c === 'string' && m.c !== s.controllerId) {
      s.controllerId = m.c;
      this.broadcast(s, 'control_changed', { controller_id: m.c });
    }
    if (typeof m.p === 'boolean' && Number.isSafeInteger(m.f) && (m.p !== s.playing || m.f !== s.positionFrame)) {
      s.playing = m.p;
      s.positionFrame = m.f;
      this.broadcast(s, 'transport_snapshot', { playing: s.playing, position_frame: s.positionFrame });
    }
  }

  dropRemote(s, instance) {
    const r = s.remote.get(instance);
    if (!r) return;
    s.remote.delete(instance);
    const here = this.present(s);
    for (const id of r.users.keys()) if (!here.has(id)) this.gone(s, id);
  }

  // With a bus: each session here says it is alive; processes not heard of lately are dropped.
  beat() {
    const old = Date.now() - REMOTE_EXPIRY_MS;
    for (const s of this.sessions.values()) {
      this.share(s, { t: 'alive', c: s.controllerId, p: s.playing, f: s.positionFrame });
      for (const [instance, r] of [...s.remote]) if (r.at < old) this.dropRemote(s, instance);
    }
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
      const payload = { track_id: p.track_id, action, nonce, user_id: sender };
      this.broadcast(s, 'mix_state', payload);
      this.relay(s, { t: 'mix', payload });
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
      const payload = { setting, nonce, user_id: sender };
      this.broadcast(s, 'session_setting', payload);
      this.relay(s, { t: 'set', payload });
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
    if (this.bus) this.relay(client.session, { t: 'audio', d: Buffer.from(data).toString('base64') });
  }

  // Tracks made here have UUIDs; anything else is no track, without asking the database.
  async knownTrack(projectId, trackId) {
    if (!isUuid(trackId)) return false;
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

  // An announcement to the project's session, here and on the other processes.
  announce(projectId, type, payload) {
    const s = this.sessions.get(projectId);
    if (s) this.broadcast(s, type, payload);
    this.bus?.publish(projectId, { t: 'ann', type, payload });
  }

  tracksChanged(projectId) {
    this.announce(projectId, 'tracks_changed', {});
  }

  takeStatusChanged(projectId, takeId, trackId, status) {
    this.announce(projectId, 'take_upload_status_changed', { take_id: takeId, track_id: trackId, status });
  }

  // A member removed from the project leaves its session at once, on every process.
  memberRemoved(projectId, userId) {
    const s = this.sessions.get(projectId);
    this.bus?.publish(projectId, { t: 'removed', u: userId });
    if (s) this.closeRemoved(s, userId);
  }

  closeRemoved(s, userId) {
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
    client.queue ??= new ClientQueue(client.socket, {
      maxBacklog: this.maxSendBacklog,
      onCut: () => this.log(`[ws] dropping ${client.user.id}: send backlog over ${this.maxSendBacklog} bytes`),
    });
    client.queue.send(data, binary);
  }

  // At shutdown: every socket is cut and nothing more is written.
  closeAll() {
    this.closed = true;
    this.limits.close();
    clearInterval(this.heartbeat);
    for (const s of this.sessions.values()) {
      this.share(s, { t: 'bye' });
      clearInterval(s.timer);
      for (const c of s.clients) {
        clearTimeout(c.expiryTimer);
        c.socket.terminate();
      }
    }
    this.sessions.clear();
  }
}
