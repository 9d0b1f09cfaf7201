// What the hub sends one client, in order. Live audio that the client's connection cannot take in
// time is stale: a listener wants the newest audio, not a backlog that plays seconds late. So a
// message goes to the socket only while nothing of ours is still unsent there (the system's send
// buffer took the rest); otherwise it waits here until our pending write is done, and of the audio
// waiting only the newest LIVE_QUEUE_FRAMES stay (about 300 ms of 20 ms packets): the oldest go
// first. Text messages wait in the same line, in order, and are never dropped.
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
    this.pending = 0; // writes of ours not yet complete
    this.draining = false; // waiting for the underlying socket's 'drain'
  }

  send(data, binary) {
    const ws = this.socket;
    if (ws.readyState !== 1) return;
    if (this.items.length === 0 && this.free()) {
      this.write(data, binary);
      return;
    }
    this.items.push({ data, binary });
    this.untaken += data.length;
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

  // Whether a message may go now: the socket holds nothing unsent, or what it holds is not ours.
  // A completion does not always find the socket empty (a TLS socket still holds its encrypted
  // copy then, and the library's own frames such as pings have no completion here), so once our
  // writes are done a message goes, unless the underlying socket is over its high-water mark: then
  // it waits for that socket's 'drain', which always comes.
  free() {
    if (this.draining) return false;
    if (this.socket.bufferedAmount === 0) return true;
    if (this.pending > 0) return false;
    const raw = this.socket._socket;
    if (!raw?.writableNeedDrain) return true;
    this.draining = true;
    raw.once('drain', () => {
      this.draining = false;
      this.flush();
    });
    return false;
  }

  // Each write's completion lets the next waiting one go.
  write(data, binary) {
    this.pending += 1;
    this.socket.send(data, { binary }, () => {
      this.pending -= 1;
      this.flush();
    });
  }

  flush() {
    if (this.socket.readyState !== 1) return;
    while (this.items.length > 0 && this.socket.readyState === 1 && this.free()) {
      const { data, binary } = this.items.shift();
      if (binary) this.audioWaiting -= 1;
      this.write(data, binary);
    }
    if (this.items.length === 0) this.untaken = 0;
  }
}
