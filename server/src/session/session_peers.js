// The other processes' part of the sessions here. With a bus (bus.js, several processes on one
// PostgreSQL database) each process holds the sockets that reached it, tells the others what
// happens in its part of a session and hears theirs: presence, changes, live audio and
// announcements cross, so one session spans the processes its members reached. Without a bus
// nothing is sent and nothing is heard.
import { heardAudio } from './live_watch.js';
import { SessionControl } from './session_control.js';
import { applySetting } from './session_messages.js';

// Each process says every HEARTBEAT_MS which sessions it holds and how they stand; one not heard
// of for REMOTE_EXPIRY_MS (killed, cut off) has its members leave the others' sessions. A process
// that opens a session asks the others how it stands and waits HELLO_MS for them before writing
// the session's start into the activity.
export const HEARTBEAT_MS = 2000;
export const REMOTE_EXPIRY_MS = 3 * HEARTBEAT_MS;
export const HELLO_MS = 250;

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

  // Runs `apply(n)` for a transport change made here once it has its place `n` in the
  // deployment's one order (null: no other process holds part of the session, or there is no
  // database to ask). The others' numbered changes that arrive meanwhile wait for it: one of
  // them older than it is then not told here, as its member's page already shows this one.
  async inOrder(s, apply) {
    if (!this.control || !this.sharing(s)) return apply(null);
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
      if (s.ordering === 0) for (const m of (s.waiting ?? []).splice(0)) this.setFromBus(s, m);
    }
  }

  setFromBus(s, m) {
    if (!this.newer(s, m.n)) return;
    this.hub.broadcast(s, 'session_setting', m.payload);
    applySetting(this.hub, s, m.payload.setting, m.payload.user_id);
  }

  // Whether a transport change numbered `n` is newer than the last one applied here (and so is
  // applied and told); one without a number always is.
  newer(s, n) {
    if (typeof n !== 'number') return true;
    if (n <= (s.lastOrder ?? 0)) return false;
    s.lastOrder = n;
    return true;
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
        this.share(s, { t: 'state', c: s.controllerId, p: s.playing, f: s.positionFrame, r: s.take });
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
        hub.broadcast(s, 'mix_state', m.payload);
        break;
      case 'set':
        if (typeof m.n === 'number' && s.ordering > 0) (s.waiting ??= []).push(m);
        else this.setFromBus(s, m);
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

  // How the session stands on the processes that held it first.
  adopt(s, m) {
    const hub = this.hub;
    s.fresh = false;
    if (typeof m.c === 'string' && m.c !== s.controllerId) {
      s.controllerId = m.c;
      hub.broadcast(s, 'control_changed', { controller_id: m.c });
    }
    // A take that began before this process held the session: its members here listen to it.
    const r = m.r;
    if (!s.take && r && r.user_id === s.controllerId && r.setting?.type === 'start_recording') {
      s.take = { setting: r.setting, user_id: r.user_id };
      for (const c of s.clients) hub.tellTake(s, c);
    }
    if (typeof m.p === 'boolean' && Number.isSafeInteger(m.f) && (m.p !== s.playing || m.f !== s.positionFrame)) {
      s.playing = m.p;
      s.positionFrame = m.f;
      hub.broadcast(s, 'transport_snapshot', { playing: s.playing, position_frame: s.positionFrame });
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
      this.share(s, { t: 'alive', c: s.controllerId, p: s.playing, f: s.positionFrame, r: s.take });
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
