// What one session sender may send: frames and bytes per second, and malformed messages, which
// are dropped and summed per sender in one log line a second rather than one line each, as are
// the changes that could not be taken while the database was away.
// Seconds of live audio a sender may deliver at once: what a stalled link held back and hands on
// when it heals (a page whose link stays down longer opens a new connection).
export const AUDIO_BURST_SECS = 30;

export class SenderLimits {
  constructor(rate, log) {
    this.rate = rate;
    this.log = log;
    this.malformed = new Map(); // user id -> { count, last }
    this.untaken = new Map(); // user id -> { count, last }: changes not taken, the database away
    this.timer = setInterval(() => this.logMalformed(), 1000);
    this.timer.unref?.();
  }

  // Frames and bytes a sender may still send: a bucket of one second's allowance, refilled as
  // time passes. Past it, the sender is closed; its listeners are not held up by it. Live audio has
  // a bucket of its own that holds AUDIO_BURST_SECS of allowance: a link that stalls and heals
  // hands over the seconds it held back at once, which is a late backlog (the hub keeps only its
  // newest frames), not a flood.
  admit(client, bytes, binary = false) {
    const now = Date.now();
    const scale = binary ? AUDIO_BURST_SECS : 1;
    const frames = this.rate.frames * scale;
    const bytesMax = this.rate.bytes * scale;
    const key = binary ? 'audioBudget' : 'budget';
    const b = client[key] ?? { frames, bytes: bytesMax, at: now };
    const dt = (now - b.at) / 1000;
    b.frames = Math.min(frames, b.frames + dt * this.rate.frames) - 1;
    b.bytes = Math.min(bytesMax, b.bytes + dt * this.rate.bytes) - bytes;
    b.at = now;
    client[key] = b;
    if (b.frames >= 0 && b.bytes >= 0 && !client.tooFast) return true;
    // Said once: what it goes on sending while its socket closes is dropped without a word.
    if (!client.tooFast) {
      client.tooFast = true;
      this.log(`[ws] closing ${client.user.id}: sending faster than a session allows`);
      client.socket.close(1008, 'sending too fast');
    }
    return false;
  }

  logMalformed() {
    for (const [userId, m] of this.malformed) {
      this.log(`[ws] dropped ${m.count} malformed message${m.count === 1 ? '' : 's'} from ${userId} in the last second (last: ${m.last})`);
    }
    this.malformed.clear();
    for (const [userId, m] of this.untaken) {
      this.log(`[ws] the database is unavailable: ${m.count} change${m.count === 1 ? '' : 's'} from ${userId} not taken in the last second, the sender told (last: ${m.last})`);
    }
    this.untaken.clear();
  }

  notTaken(client, why) {
    const m = this.untaken.get(client.user.id) ?? { count: 0, last: '' };
    m.count += 1;
    m.last = why;
    this.untaken.set(client.user.id, m);
  }

  drop(client, why) {
    const m = this.malformed.get(client.user.id) ?? { count: 0, last: '' };
    m.count += 1;
    m.last = why;
    this.malformed.set(client.user.id, m);
  }

  close() {
    clearInterval(this.timer);
  }
}
