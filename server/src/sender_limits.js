// What one session sender may send: frames and bytes per second, and malformed messages, which
// are dropped and summed per sender in one log line a second rather than one line each.
export class SenderLimits {
  constructor(rate, log) {
    this.rate = rate;
    this.log = log;
    this.malformed = new Map(); // user id -> { count, last }
    this.timer = setInterval(() => this.logMalformed(), 1000);
    this.timer.unref?.();
  }

  // Frames and bytes a sender may still send: a bucket of one second's allowance, refilled as
  // time passes. Past it, the sender is closed; its listeners are not held up by it.
  admit(client, bytes) {
    const now = Date.now();
    const { frames, bytes: bytesPerSec } = this.rate;
    const b = client.budget ?? { frames, bytes: bytesPerSec, at: now };
    const dt = (now - b.at) / 1000;
    b.frames = Math.min(frames, b.frames + dt * frames) - 1;
    b.bytes = Math.min(bytesPerSec, b.bytes + dt * bytesPerSec) - bytes;
    b.at = now;
    client.budget = b;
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
