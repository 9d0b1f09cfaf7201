// Live sessions: one per project while anyone has its session socket open. The hub relays the
// participants' changes and live audio (session_messages.js checks them), keeps who is in control
// and where the transport stands, and tells the page when tracks or takes change. With a bus the
// other processes' parts of a session are joined to the one here (session_peers.js).
import { SENDER_RATE } from '../config.js';
import { ClientQueue } from './live_queue.js';
import { stopWatch } from './live_watch.js';
import { SenderLimits } from './sender_limits.js';
import { newId } from '../db.js';
import { onBinary, onText } from './session_messages.js';
import { SessionPeers, localPresent, present, remoteUsers } from './session_peers.js';
import { livePosition, stateSyncPayload, storedShared, takeRef } from './session_state.js';

// A client that has not taken this much of what was sent to it is dropped rather than let it hold
// the others up (its live audio is bounded on the way, live_queue.js).
export const MAX_SEND_BACKLOG = 1024 * 1024;
export const STATE_SYNC_MS = 5000;
// What a sender whose change could not be taken is told.
export const NOT_TAKEN = 'The server could not take this change: its database is unavailable';
// A recorder whose socket drops mid-take keeps control this long: its take runs on, and once its
// page is back its audio is relayed again. One that does not come back by then has its take ended
// for the others. The session, with its take, outlives its last socket for as long.
export const RECORDER_GRACE_MS = 32_000;

// Longest a timer may wait (setTimeout fires at once past it); later expiries are left to the
// periodic sweep.
const MAX_TIMER_MS = 2 ** 31 - 1;

export class SessionHub {
  constructor(store, {
    log = () => {}, stateSyncMs = STATE_SYNC_MS, senderRate = SENDER_RATE, bus = null, maxSendBacklog = MAX_SEND_BACKLOG,
    recorderGraceMs = RECORDER_GRACE_MS,
  } = {}) {
    this.store = store;
    this.recorderGraceMs = recorderGraceMs;
    this.maxSendBacklog = maxSendBacklog;
    this.log = log;
    this.stateSyncMs = stateSyncMs;
    this.sessions = new Map(); // project id -> session
    // The activity the hub writes, one entry after the other in the order sessions came and went.
    this.writes = Promise.resolve();
    this.limits = new SenderLimits(senderRate, log);
    this.peers = new SessionPeers(this, bus);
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

  // A client joins: `socket` is its WebSocket, `expiresAt` when its token expires (seconds),
  // `project` the project's row (a new session starts from its stored shared state).
  join(projectId, user, socket, expiresAt = null, project = null) {
    let s = this.sessions.get(projectId);
    if (!s) {
      s = {
        id: newId(),
        projectId,
        clients: new Set(),
        controllerId: null,
        take: null,
        playing: false,
        positionFrame: 0,
        positionAt: Date.now(),
        rate: project?.sample_rate ?? 48000,
        // The order: per key the newest change's number, the newest of all, and the values of
        // the settings and mix keys as their changes said them.
        seqs: new Map(),
        seq: 0,
        last: new Map(),
        shared: storedShared(project),
        timer: setInterval(() => this.stateSync(s), this.stateSyncMs),
        // The members on other processes: instance -> { at, users: id -> display name }.
        remote: new Map(),
        // Until the others have said how the session stands (or HELLO_MS has passed).
        fresh: Boolean(this.peers.bus),
      };
      s.timer.unref?.();
      this.sessions.set(projectId, s);
      const hello = this.peers.hello(s);
      // A session that follows the previous one with nothing in between (a reconnection, a page
      // reload) continues its entry in the activity: the previous end is taken back instead of
      // a new start being added, so reconnecting adds no rows. One that already runs on another
      // process has its start written there.
      this.record(async () => {
        await hello;
        if (remoteUsers(s)) return;
        await this.store.startSessionActivity(projectId, user.id, { session_id: s.id });
      });
    }
    clearTimeout(s.linger);
    s.linger = null;
    s.lingered = false;
    // `order`: which of a user's sockets is the newer (session_messages.js hears the newest
    // recorder socket's audio only).
    this.joins = (this.joins ?? 0) + 1;
    const client = { socket, user, session: s, expiresAt, budget: null, order: this.joins };
    if (client.expiresAt !== null) {
      const ms = client.expiresAt * 1000 - this.store.now();
      if (ms <= MAX_TIMER_MS) {
        client.expiryTimer = setTimeout(() => this.expire(client), Math.max(0, ms));
        client.expiryTimer.unref?.();
      }
    }
    const wasPresent = present(s).has(user.id);
    const wasLocal = localPresent(s).has(user.id);
    s.clients.add(client);
    this.back(s, user.id);
    // How long a recorder whose sockets are all gone keeps its take here: its page tries again
    // within that time.
    this.sendTo(client, 'session_started', { recorder_grace_ms: this.recorderGraceMs });
    for (const [id, name] of present(s)) {
      this.sendTo(client, 'participant_joined', { user_id: id, display_name: name });
    }
    if (s.controllerId) this.sendTo(client, 'control_changed', { controller_id: s.controllerId });
    this.sendTo(client, 'transport_snapshot', { playing: s.playing, position_frame: s.positionFrame, seq: s.seqs.get('transport') ?? 0 });
    this.tellTake(s, client);
    // The whole state at once: one who comes back or joins ends on it.
    this.sendTo(client, 'state_sync', this.stateSyncOf(s));
    if (!wasPresent) {
      this.broadcast(s, 'participant_joined', { user_id: user.id, display_name: user.display_name }, client);
    }
    if (!wasLocal) this.peers.share(s, { t: 'join', u: user.id, n: user.display_name });
    return client;
  }

  leave(client) {
    if (this.closed) return;
    clearTimeout(client.expiryTimer);
    const s = client.session;
    if (!s.clients.delete(client)) return;
    if (!localPresent(s).has(client.user.id)) this.peers.share(s, { t: 'leave', u: client.user.id });
    if (!present(s).has(client.user.id)) this.gone(s, client.user.id);
    this.end(s, client.user.id);
  }

  // The take that runs, as its start was relayed, to a client that joined after it began (never to
  // the recorder's own sockets: its take is its own).
  tellTake(s, client) {
    const take = s.take;
    if (!take || take.user_id !== s.controllerId || take.user_id === client.user.id) return;
    this.sendTo(client, 'session_setting', { setting: take.setting, user_id: take.user_id });
  }

  // A user is no longer in the session anywhere. A recorder keeps control for a while: a socket
  // that dropped mid-take comes back as the recorder (its page records on), and its listeners
  // hear it again.
  gone(s, userId) {
    if (s.controllerId === userId && !s.graceTimer) {
      s.graceEnds = Date.now() + this.recorderGraceMs;
      s.graceTimer = setTimeout(() => {
        this.graceOver(s, userId).catch((e) => this.log(`[ws] ending a take for the others failed: ${e.message}`));
      }, this.recorderGraceMs);
      s.graceTimer.unref?.();
    }
    this.broadcast(s, 'participant_left', { user_id: userId });
  }

  // A user is in the session again (here or on another process).
  back(s, userId) {
    if (s.controllerId === userId) this.endGrace(s);
  }

  endGrace(s) {
    clearTimeout(s.graceTimer);
    s.graceTimer = null;
  }

  // The recorder did not come back: its take ends for the others as its own stop would end it,
  // in its place in the order (the other processes too, also one that hears of it only later).
  async graceOver(s, userId) {
    s.graceTimer = null;
    if (this.closed || s.controllerId !== userId || present(s).has(userId)) return;
    this.log(`[ws] ${userId} did not come back to its take; ending it for the others`);
    const setting = { type: 'stop_recording' };
    const payload = { setting, user_id: userId, take: takeRef(s.take), transport: { playing: false, position_frame: livePosition(s) } };
    await this.peers.inOrder(s, (n) => this.peers.tellChange(s, payload, n, userId));
    if (s.clients.size === 0) this.end(s, userId);
  }

  // How long the server still holds the running take for its recorder, whose sockets are all
  // gone (null while it is here or no take runs).
  graceLeft(s) {
    return s.graceTimer && s.graceEnds ? Math.max(0, s.graceEnds - Date.now()) : null;
  }

  stateSyncOf(s) {
    return stateSyncPayload(s, [...present(s).keys()], this.graceLeft(s));
  }

  // The session ends here once its last client here has left. While a take runs (its recorder
  // away or on another process) it stays for the recorder's grace: a member whose socket is
  // replaced, or who comes back, finds the take, its recorder and its grace as they were.
  end(s, lastUserId) {
    if (s.clients.size > 0 || this.sessions.get(s.projectId) !== s) return;
    if (!this.closed && !s.lingered && (s.graceTimer || s.take)) {
      if (!s.linger) {
        s.linger = setTimeout(() => {
          s.linger = null;
          s.lingered = true;
          this.end(s, lastUserId);
        }, this.recorderGraceMs);
        s.linger.unref?.();
      }
      return;
    }
    clearTimeout(s.linger);
    clearInterval(s.timer);
    stopWatch(s);
    this.endGrace(s);
    this.sessions.delete(s.projectId);
    this.peers.releaseControl(s);
    this.peers.bye(s);
    // While members remain on other processes the session goes on there.
    const others = remoteUsers(s);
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

  // A text frame from a client. Anything malformed is logged and dropped.
  onText(client, text) {
    return onText(this, client, text);
  }

  // A change of the client's that could not be taken (the database is away): the sender is told,
  // with the server's state to go back to, and the log says why.
  notTaken(client, text, error) {
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch {
      // told without the details
    }
    const p = msg?.payload && typeof msg.payload === 'object' ? msg.payload : {};
    const of = msg?.type === 'mix_state' ? 'mix_state' : 'session_setting';
    const reply = { of, message: NOT_TAKEN };
    if (typeof p.nonce === 'string' && p.nonce.length <= 64) reply.nonce = p.nonce;
    const kind = (v) => (typeof v?.type === 'string' ? v.type.slice(0, 32) : undefined);
    if (of === 'mix_state') {
      reply.action = kind(p.action);
      if (typeof p.track_id === 'string' && p.track_id.length <= 128) reply.track_id = p.track_id;
    } else {
      reply.setting = kind(p.setting);
    }
    this.limits.notTaken(client, `${of} ${reply.action ?? reply.setting ?? '?'}: ${String(error?.message).slice(0, 120)}`);
    this.sendTo(client, 'not_taken', reply);
    this.stateSyncTo(client);
  }

  // A binary frame: live audio for everyone else in this project's session.
  onBinary(client, data) {
    return onBinary(this, client, data);
  }

  stateSync(s) {
    if (s.clients.size > 0) this.broadcast(s, 'state_sync', this.stateSyncOf(s));
  }

  // The server's state to one client (after a change of its own that could not be taken).
  stateSyncTo(client) {
    this.sendTo(client, 'state_sync', this.stateSyncOf(client.session));
  }

  // An announcement to the project's session, here and on the other processes.
  announce(projectId, type, payload) {
    const s = this.sessions.get(projectId);
    if (s) this.broadcast(s, type, payload);
    this.peers.publish(projectId, { t: 'ann', type, payload });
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
    this.peers.publish(projectId, { t: 'removed', u: userId });
    if (s) this.closeRemoved(s, userId);
  }

  closeRemoved(s, userId) {
    for (const c of [...s.clients]) if (c.user.id === userId) this.closeRemovedClient(c);
  }

  // A client whose user is no longer a member: nothing it sent that is still queued is heard,
  // though the close takes a moment.
  closeRemovedClient(client) {
    client.removed = true;
    client.socket.close(4403, 'removed from the project');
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
    this.peers.close();
    for (const s of this.sessions.values()) {
      clearInterval(s.timer);
      stopWatch(s);
      clearTimeout(s.linger);
      this.endGrace(s);
      for (const c of s.clients) {
        clearTimeout(c.expiryTimer);
        c.socket.terminate();
      }
    }
    this.sessions.clear();
  }
}
