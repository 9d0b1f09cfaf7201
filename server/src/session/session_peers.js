// The other processes' part of the sessions here. With a bus (bus.js, several processes on one
// PostgreSQL database) each process holds the sockets that reached it, tells the others what
// happens in its part of a session and hears theirs: presence, changes, live audio and
// announcements cross, so one session spans the processes its members reached. Without a bus
// nothing is sent and nothing is heard.
import { heardAudio } from './live_watch.js';
import { SessionControl } from './session_control.js';
import { applySetting } from './session_messages.js';
import {
  applyMix, digest, entries, livePosition, mixKey, newerKeys, sameTake, setTransport, settingKeys, takeRef,
} from './session_state.js';

// Each process says every HEARTBEAT_MS which sessions it holds and how they stand; one not heard
// of for REMOTE_EXPIRY_MS (killed, cut off) has its members leave the others' sessions. A process
// that opens a session asks the others how it stands and waits HELLO_MS for them before writing
// the session's start into the activity.
export const HEARTBEAT_MS = 2000;
export const REMOTE_EXPIRY_MS = 3 * HEARTBEAT_MS;
export const HELLO_MS = 250;

// NOTIFY's payload limit, with room for the envelope: a session's state goes out in parts below it.
const STATE_PART_BYTES = 6000;

// What other processes may announce to the sessions here.
const ANNOUNCEMENTS = new Set(['tracks_changed', 'take_upload_status_changed']);

// Present users of a session: id -> display name, in the order they came (those here, then those
// on other processes).
export function present(s) {
  const m = localPresent(s);
  for (const r of s.remote.values()) for (const [id, name] of r.users) if (!m.has(id)) m.set(id, name);
  return m;
}

export function localPresent(s) {
  const m = new Map();
  for (const c of s.clients) if (!m.has(c.user.id)) m.set(c.user.id, c.user.display_name);
  return m;
}

// How many members are on other processes.
export function remoteUsers(s) {
  let n = 0;
  for (const r of s.remote.values()) n += r.users.size;
  return n;
}

export class SessionPeers {
  constructor(hub, bus) {
    this.hub = hub;
    this.bus = bus;
    this.control = bus ? new SessionControl(bus) : null;
    if (!bus) return;
    this.heartbeat = setInterval(() => this.beat(), HEARTBEAT_MS);
    this.heartbeat.unref?.();
    // After the bus was cut off, the others may have dropped this process's members.
    bus.onReconnect = () => {
      for (const s of hub.sessions.values()) {
        this.sayJoined(s);
        this.share(s, { t: 'want' });
      }
    };
  }

  // Whether a member here may become the session's recorder (always, without a bus).
  async claimControl(s) {
    return !this.control || this.control.claim(s.projectId);
  }

  // Runs `apply(n)` for a change made here once it has its place `n` in the project's one order:
  // the deployment's database sequence, else (no bus) this process's count; null when the
  // database cannot be asked. The others' numbered changes that arrive meanwhile wait for it: one
  // of them older than it is then not told here, as its member's page already shows this one.
  async inOrder(s, apply) {
    if (!this.control) {
      this.hub.counter = (this.hub.counter ?? 0) + 1;
      return apply(this.hub.counter);
    }
    s.ordering = (s.ordering ?? 0) + 1;
    let n = null;
    try {
      n = await this.control.order();
    } finally {
      s.ordering -= 1;
    }
    try {
      return apply(n);
    } finally {
      if (s.ordering === 0) for (const m of (s.waiting ?? []).splice(0)) this.fromBus(s, m);
    }
  }

  // A setting numbered `n` (made here, or told by another process): applied and told to the
  // members here for the keys it is the newest change of, and relayed when it was made here.
  tellChange(s, payload, n, sender, fromBus = false) {
    const keys = newerKeys(s, settingKeys(payload.setting.type), n);
    if (keys.length === 0) return;
    const told = typeof n === 'number' ? { ...payload, seq: n } : payload;
    this.hub.broadcast(s, 'session_setting', told);
    if (!fromBus) this.relay(s, typeof n === 'number' ? { t: 'set', payload, n } : { t: 'set', payload });
    applySetting(this.hub, s, told, sender, keys);
  }

  tellMix(s, payload, n, fromBus = false) {
    const key = mixKey(payload.track_id, payload.action);
    if (newerKeys(s, [key], n).length === 0) return;
    this.hub.broadcast(s, 'mix_state', typeof n === 'number' ? { ...payload, seq: n } : payload);
    if (!fromBus) this.relay(s, typeof n === 'number' ? { t: 'mix', payload, n } : { t: 'mix', payload });
    applyMix(s, payload.track_id, payload.action);
    s.last.set(key, { track_id: payload.track_id, action: payload.action });
  }

  fromBus(s, m) {
    if (m.t === 'state') this.adoptEntries(s, m.e);
    else if (m.t === 'mix') this.tellMix(s, m.payload, m.n, true);
    else this.tellChange(s, m.payload, m.n, m.payload.user_id, true);
  }

  // The session's state for the others, in parts that each fit the bus.
  shareState(s) {
    const all = entries(s);
    let part = [];
    let size = 0;
    const flush = (last) => {
      this.share(s, { t: 'state', e: part, d: last ? digest(s) : undefined });
      part = [];
      size = 0;
    };
    for (const e of all) {
      const n = JSON.stringify(e).length;
      if (size + n > STATE_PART_BYTES && part.length > 0) flush(false);
      part.push(e);
      size += n;
    }
    flush(true);
  }

  // Another process's keys that are newer than this one's are taken, and the members here told.
  adoptEntries(s, list) {
    if (!Array.isArray(list)) return;
    const hub = this.hub;
    for (const e of list) {
      if (!Array.isArray(e) || typeof e[0] !== 'string' || typeof e[1] !== 'number' || e[2] === null || typeof e[2] !== 'object') continue;
      const [key, n, v] = e;
      if (newerKeys(s, [key], n).length === 0) continue;
      if (key === 'transport') this.adoptTransport(s, n, v);
      else if (key === 'take') this.adoptTake(s, n, v);
      else if (typeof v.track_id === 'string' && v.action) {
        applyMix(s, v.track_id, v.action);
        s.last.set(key, v);
        hub.broadcast(s, 'mix_state', { track_id: v.track_id, action: v.action, seq: n });
      } else if (typeof v.type === 'string') {
        hub.broadcast(s, 'session_setting', { setting: v, seq: n });
        applySetting(hub, s, { setting: v }, null, [key]);
      }
    }
  }

  adoptTransport(s, n, v) {
    if (typeof v.p !== 'boolean' || !Number.isSafeInteger(v.f) || typeof v.age !== 'number') return;
    setTransport(s, v.p, v.f, Date.now() - v.age);
    const f = livePosition(s);
    const setting = v.p ? { type: 'play', position_frames: f } : { type: 'stop', position_frames: f };
    this.hub.broadcast(s, 'session_setting', { setting, transport: { playing: v.p, position_frame: f }, seq: n });
  }

  // The take as the others decided it: one that runs there is listened to here; one that ended
  // there ends here too, for the members here (its recorder's page files it) and for the lock.
  adoptTake(s, n, v) {
    const hub = this.hub;
    const r = v.r && v.r.setting?.type === 'start_recording' && typeof v.r.user_id === 'string' ? v.r : null;
    if (r) {
      if (s.take && sameTake(takeRef(r), s.take)) return;
      s.take = { setting: r.setting, user_id: r.user_id };
      if (s.controllerId !== r.user_id) {
        s.controllerId = r.user_id;
        hub.broadcast(s, 'control_changed', { controller_id: r.user_id });
      }
      if (present(s).has(r.user_id)) hub.endGrace(s);
      for (const c of s.clients) hub.tellTake(s, c);
      return;
    }
    const take = s.take;
    if (take) {
      hub.log(`[ws] the other processes ended the take of ${take.user_id}; ending it here`);
      const payload = { setting: { type: 'stop_recording' }, user_id: take.user_id, take: takeRef(take), seq: n };
      hub.broadcast(s, 'session_setting', payload);
      applySetting(hub, s, payload, take.user_id, ['take']);
    } else if (s.controllerId) {
      applySetting(hub, s, { setting: { type: 'stop_recording' } }, null, ['take']);
    }
  }

  // The session's take ended, or its part here did: a member elsewhere may record.
  releaseControl(s) {
    void this.control?.release(s.projectId);
  }

  // Tells the other processes of this session (none without a bus).
  share(s, msg) {
    this.publish(s.projectId, msg);
  }

  // Tells the other processes of the project's session, whether or not it runs here.
  publish(projectId, msg) {
    this.bus?.publish(projectId, msg);
  }

  // The session's traffic goes out only while another process holds a part of it, or may: until
  // the others have answered, a process that holds one is not known yet. Never without a bus.
  sharing(s) {
    return s.remote.size > 0 || s.fresh;
  }

  relay(s, msg) {
    if (this.sharing(s)) this.share(s, msg);
  }

  // Every member here, told to the others.
  sayJoined(s) {
    for (const [id, name] of localPresent(s)) this.share(s, { t: 'join', u: id, n: name });
  }

  // A session opens here: it listens to the others, asks them how it stands and resolves once they
  // had HELLO_MS to answer (at once without a bus).
  async hello(s) {
    if (!this.bus) return;
    await this.bus.subscribe(s.projectId, (m) => this.onBus(s, m));
    this.share(s, { t: 'want' });
    await new Promise((resolve) => { setTimeout(resolve, HELLO_MS).unref?.(); });
    s.fresh = false;
  }

  // A session ends here.
  bye(s) {
    if (!this.bus) return;
    this.share(s, { t: 'bye' });
    this.bus.unsubscribe(s.projectId);
  }

  // Another process's part of one of the sessions here.
  onBus(s, m) {
    const hub = this.hub;
    if (hub.closed || hub.sessions.get(s.projectId) !== s || typeof m.o !== 'string') return;
    const from = () => {
      let r = s.remote.get(m.o);
      if (!r) s.remote.set(m.o, r = { at: 0, users: new Map() });
      r.at = Date.now();
      return r;
    };
    switch (m.t) {
      case 'join': {
        const was = present(s).has(m.u);
        from().users.set(m.u, m.n);
        hub.back(s, m.u);
        if (!was) hub.broadcast(s, 'participant_joined', { user_id: m.u, display_name: m.n });
        break;
      }
      case 'leave':
        s.remote.get(m.o)?.users.delete(m.u);
        if (!present(s).has(m.u)) hub.gone(s, m.u);
        break;
      case 'bye':
        this.dropRemote(s, m.o);
        break;
      case 'want':
        from();
        this.sayJoined(s);
        this.shareState(s);
        break;
      case 'alive': {
        const known = s.remote.has(m.o);
        from();
        // A process heard of for the first time (its joins came before this one listened), or
        // one that holds other changes than this one (either missed some): they tell each other.
        if (!known || (typeof m.d === 'string' && m.d !== digest(s))) this.share(s, { t: 'want' });
        break;
      }
      case 'state':
        from();
        s.fresh = false;
        if (s.ordering > 0) (s.waiting ??= []).push(m);
        else this.adoptEntries(s, m.e);
        break;
      case 'mix':
      case 'set':
        if (typeof m.n === 'number' && s.ordering > 0) (s.waiting ??= []).push(m);
        else this.fromBus(s, m);
        break;
      case 'audio': {
        const data = Buffer.from(m.d, 'base64');
        for (const c of s.clients) hub.sendRaw(c, data, true);
        heardAudio(hub, s);
        break;
      }
      case 'ann':
        if (ANNOUNCEMENTS.has(m.type)) hub.broadcast(s, m.type, m.payload);
        break;
      case 'removed':
        hub.closeRemoved(s, m.u);
        break;
      default:
    }
  }

  dropRemote(s, instance) {
    const r = s.remote.get(instance);
    if (!r) return;
    s.remote.delete(instance);
    const here = present(s);
    for (const id of r.users.keys()) if (!here.has(id)) this.hub.gone(s, id);
  }

  // Each session here says it is alive; processes not heard of lately are dropped.
  beat() {
    const old = Date.now() - REMOTE_EXPIRY_MS;
    for (const s of this.hub.sessions.values()) {
      this.share(s, { t: 'alive', d: digest(s) });
      for (const [instance, r] of [...s.remote]) if (r.at < old) this.dropRemote(s, instance);
    }
  }

  // At shutdown: the others hear that every session here ends.
  close() {
    clearInterval(this.heartbeat);
    void this.control?.close();
    for (const s of this.hub.sessions.values()) this.share(s, { t: 'bye' });
  }
}
