// One WebSocket per open session: JSON text frames for presence, transport and mix changes, binary
// frames for live audio. An unplanned close is retried for as long as the session stays open:
// five quick tries (1, 2, 4, 8, 16 s), then one every RETRY_CAP_MS, each try given up when it has
// not opened within CONNECT_TIMEOUT_MS (a link that drops what is sent never answers a try).
// `maxDelay` bounds the wait further (the session keeps it under the server's hold on a running
// take), and `retryNow` tries at once (Retry Now, the server answering again). The URL carries
// the access token, so neither the URL nor the token is ever logged.
//
// While live audio comes in, a socket that goes silent well past the stream's rate (nothing at
// all for LIVE_SILENCE_MS) is given up for a fresh one at once: after an outage TCP's resend
// backoff would otherwise decide when the audio returns, seconds after the link is back. A fresh
// one that has not opened within that time either is replaced again, for as long as the stream
// was heard within STREAM_MEMORY_MS; one that opens is kept until the stream comes (the hold-up
// is then on the sender's side). While the recorder's audio stops coming the server says so a
// few times a second ("live_quiet"), so a healthy socket is never silent that long: a recorder
// whose page stands still costs its listeners no fresh socket.
//
// The recorder's side: the server tells which of its frames arrived last ("live_ack"). Once it
// has, a socket on which a frame has gone unacknowledged for ACK_WAIT_MS while live audio goes
// out is given up for a fresh one in the same way (replaced again while a fresh one does not
// open), so that the audio is back soon after the link returns rather than when TCP's resend
// backoff next tries. A server that sends no acknowledgements is never second-guessed.

export type WsStatus = "connected" | "reconnecting" | "disconnected";

// The part of a WebSocket the connection uses (a browser WebSocket, or a fake in tests).
export interface SocketLike {
  readonly readyState: number;
  // Bytes sent and not yet on the network (a browser's WebSocket has it; fakes may not).
  readonly bufferedAmount?: number;
  binaryType: string;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string | Uint8Array): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;
// The quick tries, after which every try waits RETRY_CAP_MS.
export const MAX_RECONNECT_ATTEMPTS = 5;
export const RETRY_CAP_MS = 5000;
export const CONNECT_TIMEOUT_MS = 10_000;
export const LIVE_SILENCE_MS = 1000;
export const STREAM_MEMORY_MS = 30_000;
// Longer than the listener's silence: a loaded server may be slow to answer, and the fresh
// sockets' pace (LIVE_SILENCE_MS), not this, decides how soon the audio is back after an outage.
export const ACK_WAIT_MS = 1500;
const WATCH_MS = 250;
// Frames waiting for their acknowledgement that are kept (about 5 s of them).
const UNACKED_KEPT = 256;

const frameSeq = (b: Uint8Array) => ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
// Serial order of frame numbers (wrapping at 2^32).
const notAfter = (seq: number, acked: number) => ((seq - acked) | 0) <= 0;

let socketFactory: SocketFactory = (url) => new WebSocket(url) as unknown as SocketLike;

// Tests hand in a fake socket; null restores the browser's WebSocket.
export function setSocketFactory(fn: SocketFactory | null): void {
  socketFactory = fn ?? ((url) => new WebSocket(url) as unknown as SocketLike);
}

// "http..." becomes "ws..." (so https is reached over wss).
export function sessionSocketUrl(apiBase: string, projectId: string, token: string): string {
  const base = apiBase.replace(/^http/, "ws").replace(/\/+$/, "");
  return `${base}/ws/sessions/${encodeURIComponent(projectId)}?token=${encodeURIComponent(token)}`;
}

type MessageHandler = (msg: Record<string, unknown>) => void;
type BinaryHandler = (bytes: Uint8Array) => void;
type StatusHandler = (status: WsStatus) => void;

export class SessionConnection {
  readonly projectId: string;
  private readonly token: string;
  private readonly apiBase: string;
  private ws: SocketLike | null = null;
  private messageHandlers: MessageHandler[] = [];
  private binaryHandlers: BinaryHandler[] = [];
  private statusHandlers: StatusHandler[] = [];
  reconnectAttempts = 0;
  readonly maxReconnectAttempts = MAX_RECONNECT_ATTEMPTS;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private openTimer: ReturnType<typeof setTimeout> | null = null;
  // When the next try is due (ms since the epoch), while one waits.
  nextTryAt: number | null = null;
  // The longest wait before a try, asked anew at each close (none: the schedule's own).
  maxDelay: () => number = () => Infinity;
  closed = false;
  // The silence watch: when the current socket was made or last heard anything, when live audio
  // last came, and whether the current socket replaced a silent one and has heard the server.
  private watch: ReturnType<typeof setInterval> | null = null;
  private heardAt = 0;
  private watchedAt = 0;
  private streamAt = -Infinity;
  private renewed = false;
  private heardSinceRenew = false;
  // The recorder's side: live audio sent on the current socket and not yet acknowledged (number,
  // when sent), whether the server acknowledges at all, when the page last had audio to send,
  // and when a page that stood still came back (its frames' wait starts over then).
  private unacked: Array<[number, number]> = [];
  private acks = false;
  private liveOutAt = -Infinity;
  private stoodAt = -Infinity;
  // Sockets given up for silence, for the tests and the bench.
  renewals = 0;

  constructor(projectId: string, token: string, apiBase: string) {
    this.projectId = projectId;
    this.token = token;
    this.apiBase = apiBase;
  }

  connect(): void {
    this.closed = false;
    this.clearTimers();
    let ws: SocketLike;
    try {
      ws = socketFactory(sessionSocketUrl(this.apiBase, this.projectId, this.token));
    } catch (e) {
      console.error("[ws] could not open the session socket:", e instanceof Error ? e.name : "error");
      this.scheduleReconnect();
      return;
    }
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    this.openTimer = setTimeout(() => {
      this.openTimer = null;
      if (this.ws !== ws || ws.readyState === OPEN) return;
      console.warn(`[ws] the session socket did not open within ${CONNECT_TIMEOUT_MS} ms: trying again`);
      this.ws = null;
      this.drop(ws);
      if (!this.closed) this.scheduleReconnect();
    }, CONNECT_TIMEOUT_MS);
    this.heardAt = Date.now();
    this.heardSinceRenew = false;
    this.unacked = [];
    if (!this.watch) {
      this.watchedAt = Date.now();
      this.watch = setInterval(() => this.checkSilence(), WATCH_MS);
    }
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.clearTimers();
      // Open: the link to the server carries again.
      this.heardAt = Date.now();
      this.heardSinceRenew = true;
      this.reconnectAttempts = 0;
      this.emitStatus("connected");
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      const data = ev.data;
      this.heardAt = Date.now();
      this.heardSinceRenew = true;
      if (typeof data !== "string") {
        this.streamAt = this.heardAt;
        this.renewed = false;
      }
      if (typeof data === "string") {
        let msg: unknown;
        try {
          msg = JSON.parse(data);
        } catch {
          console.warn("Failed to parse WS message:", data);
          return;
        }
        if (msg === null || typeof msg !== "object" || Array.isArray(msg)) return;
        const m = msg as Record<string, unknown>;
        if (m.type === "live_ack") this.acknowledged(m.payload);
        for (const h of [...this.messageHandlers]) h(m);
        return;
      }
      const bytes =
        data instanceof Uint8Array ? data : data instanceof ArrayBuffer ? new Uint8Array(data) : null;
      if (!bytes) return;
      for (const h of [...this.binaryHandlers]) h(bytes);
    };
    ws.onerror = () => {
      if (this.ws !== ws) return;
      try {
        ws.close();
      } catch {
        // closing a broken socket
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.closed) {
        this.emitStatus("disconnected");
        return;
      }
      this.scheduleReconnect();
    };
  }

  // The take whose live audio came in has ended: the quiet that follows is no silence of the link.
  streamEnded(): void {
    this.streamAt = -Infinity;
  }

  // The recorder's page has a live-audio frame to send (sent or dropped as stale). After a pause
  // (a take that ended, the page standing still) what went unacknowledged before it is no sign
  // of this socket's health.
  noteLiveOut(): void {
    const now = Date.now();
    if (now - this.liveOutAt > LIVE_SILENCE_MS) this.unacked = [];
    this.liveOutAt = now;
  }

  private acknowledged(payload: unknown): void {
    const seq = (payload as { sequence?: unknown } | null)?.sequence;
    if (!Number.isInteger(seq) || (seq as number) < 0 || (seq as number) > 0xffffffff) return;
    this.acks = true;
    this.renewed = false;
    let n = 0;
    while (n < this.unacked.length && notAfter(this.unacked[n][0], seq as number)) n++;
    this.unacked.splice(0, n);
  }

  private checkSilence(): void {
    const now = Date.now();
    // A watch that comes late means this page itself stood still (what arrived meanwhile waits
    // behind this timer): that is not the socket's silence.
    const stood = now - this.watchedAt > 2 * WATCH_MS;
    this.watchedAt = now;
    if (stood) {
      this.heardAt = Math.max(this.heardAt, now - WATCH_MS);
      this.stoodAt = now;
    }
    if (this.closed || !this.ws) return;
    const silent = now - this.heardAt >= LIVE_SILENCE_MS;
    if (now - this.streamAt <= STREAM_MEMORY_MS && silent && !(this.renewed && this.heardSinceRenew)) {
      this.renew(`nothing received for ${now - this.heardAt} ms while live audio came in`);
      return;
    }
    if (!this.acks || now - this.liveOutAt > LIVE_SILENCE_MS) return;
    if (this.renewed && !this.heardSinceRenew) {
      if (silent) this.renew(`a fresh socket did not open within ${now - this.heardAt} ms while live audio went out`);
      return;
    }
    const oldest = this.unacked[0];
    if (oldest && now - Math.max(oldest[1], this.stoodAt) >= ACK_WAIT_MS) {
      this.renew(`live audio sent ${now - oldest[1]} ms ago not acknowledged`);
    }
  }

  private renew(why: string): void {
    const old = this.ws;
    this.ws = null;
    try {
      old?.close();
    } catch {
      // a socket already broken
    }
    this.renewed = true;
    this.renewals += 1;
    console.warn(`[ws] ${why}: a fresh socket`);
    this.emitStatus("reconnecting");
    this.connect();
  }

  // The wait before try number `attempt` (0 for the first after a close).
  static retryDelay(attempt: number): number {
    return attempt < MAX_RECONNECT_ATTEMPTS ? 1000 * 2 ** attempt : RETRY_CAP_MS;
  }

  private scheduleReconnect(): void {
    const delay = Math.max(0, Math.min(SessionConnection.retryDelay(this.reconnectAttempts), this.maxDelay()));
    this.reconnectAttempts += 1;
    this.nextTryAt = Date.now() + delay;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      if (!this.closed) this.connect();
    }, delay);
    this.emitStatus("reconnecting");
  }

  // A try at once, when no socket is open or opening (one under way is left to finish).
  retryNow(): boolean {
    if (this.closed || this.ws) return false;
    console.log("[ws] trying the session socket again now");
    this.connect();
    return true;
  }

  private clearTimers(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    if (this.openTimer) clearTimeout(this.openTimer);
    this.reconnectTimer = null;
    this.openTimer = null;
    this.nextTryAt = null;
  }

  private drop(ws: SocketLike): void {
    try {
      ws.close();
    } catch {
      // a socket already broken
    }
  }

  isOpen(): boolean {
    return this.ws !== null && this.ws.readyState === OPEN;
  }

  send(obj: unknown): boolean {
    if (!this.ws || this.ws.readyState !== OPEN) {
      console.warn("[ws] send skipped — not connected");
      return false;
    }
    try {
      this.ws.send(JSON.stringify(obj));
      return true;
    } catch {
      console.warn("[ws] send failed");
      return false;
    }
  }

  // Bytes handed to the socket and not yet sent (0 without one).
  bufferedAmount(): number {
    return this.ws?.bufferedAmount ?? 0;
  }

  sendBinary(bytes: Uint8Array): boolean {
    if (!this.ws || this.ws.readyState !== OPEN) return false;
    try {
      this.ws.send(bytes);
      if (bytes.length >= 4) {
        this.unacked.push([frameSeq(bytes), Date.now()]);
        if (this.unacked.length > UNACKED_KEPT) this.unacked.shift();
      }
      return true;
    } catch {
      console.warn("[ws] sendBinary failed");
      return false;
    }
  }

  onMessage(h: MessageHandler): void {
    this.messageHandlers.push(h);
  }
  onStatusChange(h: StatusHandler): void {
    this.statusHandlers.push(h);
  }
  onBinaryMessage(h: BinaryHandler): void {
    this.binaryHandlers.push(h);
  }
  offBinaryMessage(h: BinaryHandler): void {
    this.binaryHandlers = this.binaryHandlers.filter((x) => x !== h);
  }

  close(): void {
    this.closed = true;
    this.clearTimers();
    if (this.watch) clearInterval(this.watch);
    this.watch = null;
    this.messageHandlers = [];
    this.binaryHandlers = [];
    const ws = this.ws;
    if (ws) {
      try {
        ws.close();
      } catch {
        // already closing
      }
      // The socket's own close event may come late or never; the page's final status is now.
      this.ws = null;
    }
    this.emitStatus("disconnected");
  }

  private emitStatus(s: WsStatus): void {
    for (const h of [...this.statusHandlers]) h(s);
  }
}
