// What the hub sends one client, in order. Live audio that the client's connection cannot take in
// time is stale: a listener wants the newest audio, not a backlog that plays seconds late. So a
// message goes to the socket only while the socket has nothing of its own still unsent (the
// system's send buffer took the rest); otherwise it waits here until the socket's pending write
// is done, and of the audio waiting only the newest LIVE_QUEUE_FRAMES stay (about 300 ms of 20 ms
// packets): the oldest go first. Text messages wait in the same line, in order, and are never
// dropped.
//
// A client that takes nothing at all still goes: once what it has not taken since its queue was
// last empty (dropped audio, waiting messages, the socket's own buffer) passes `maxBacklog`
// bytes, the socket is cut.
export const LIVE_QUEUE_FRAMES = 15;

export class ClientQueue {
  constructor(socket, { maxBacklog, onCut = () => {}, liveFrames = LIVE_QUEUE_FRAMES } = {}) {
    this.socket = socket;
    this.maxBacklog = maxBacklog;
    this.onCut = onCut;
    this.liveFrames = liveFrames;
    this.items = []; // { data, binary }
    this.audioWaiting = 0;
    this.untaken = 0; // bytes dropped or waiting since the queue was last empty
    this.retry = null;
  }

  send(data, binary) {
    const ws = this.socket;
    if (ws.readyState !== 1) return;
    if (this.items.length === 0 && ws.bufferedAmount === 0) {
      this.write(data, binary);
      return;
    }
    this.items.push({ data, binary });
    this.untaken += data.length;
    this.armRetry();
    if (binary) {
      this.audioWaiting += 1;
      if (this.audioWaiting > this.liveFrames) this.dropOldestAudio();
    }
    if (this.untaken + ws.bufferedAmount > this.maxBacklog) {
      this.onCut();
      ws.terminate();
      this.items = [];
    }
  }

  dropOldestAudio() {
    const i = this.items.findIndex((it) => it.binary);
    this.items.splice(i, 1);
    this.audioWaiting -= 1;
  }

  // Each write's completion lets the waiting ones go on.
  write(data, binary) {
    this.socket.send(data, { binary }, () => this.flush());
  }

  // A write's completion does not always find the socket empty (a TLS socket still holds its
  // encrypted copy then, and the library's own frames such as pings have no callback here): while
  // messages wait, look again shortly, so nothing waits for a completion that never comes.
  armRetry() {
    if (this.retry || this.socket.readyState !== 1) return;
    this.retry = setTimeout(() => {
      this.retry = null;
      this.flush();
    }, 2);
    this.retry.unref?.();
  }

  flush() {
    const ws = this.socket;
    while (this.items.length > 0 && ws.readyState === 1 && ws.bufferedAmount === 0) {
      const { data, binary } = this.items.shift();
      if (binary) this.audioWaiting -= 1;
      this.write(data, binary);
    }
    if (this.items.length === 0) this.untaken = 0;
    else this.armRetry();
  }
}
