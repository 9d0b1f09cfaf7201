// The socket hop alone, through the shaped link: a recorder sends one live-audio frame (4-byte
// number + 320 bytes, 128 kbit/s Opus's size) every 20 ms to the stand-in's session socket, a
// listener on the same side of the link receives them, and every arrival is written down. The
// recorder drops a frame its socket could not send in time, as the page does. Runs in the
// participants' namespace (net.sh exec c); the server is the one at URL.
//
//   node socket_trace.mjs URL SECONDS OUT.trace [--cut-at S --cut-ms MS --cut-cmd CMD]
//     [--reconnect] [--deadline S]
//
// --reconnect: after the heal, once a frame the recorder sent after it has arrived (its backlog
// is through) or 10 s have passed, the recorder's socket is replaced by a fresh one (as its page
// does when its socket dies), which goes on sending. --renew: the recorder renews its socket as
// its page does (ui/src/session/connection.ts): once a frame it sent has waited 1.5 s for the
// server's "live_ack", for a fresh one, replaced again while one has not opened within 1 s. --deadline: how long after the last frame is
// sent it may take to arrive (20 s); past it the trace ends early.
//
// OUT.trace: "# packet_ms 20", then one line per arrival "SEQ MS", in arrival order: MS is when
// frame SEQ would have arrived had it left exactly when due (SEQ x 20 ms after frame 0), that
// is SEQ x 20 plus its own socket hop, and never before the frame ahead of it (the socket keeps
// the order); so the trace holds the link and the stand-in, not this process's timer. Cut lines
// "# cut MS" / "# heal MS".
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../server/package.json'));
const WebSocket = require('ws');

const [url, secondsText, out, ...rest] = process.argv.slice(2);
const opt = (k) => {
  const i = rest.indexOf(k);
  return i >= 0 ? rest[i + 1] : undefined;
};
const seconds = Number(secondsText);
const cutAt = opt('--cut-at') === undefined ? null : Number(opt('--cut-at'));
const cutMs = Number(opt('--cut-ms') ?? 2000);
const cutCmd = opt('--cut-cmd');
const reconnect = rest.includes('--reconnect');
const renew = rest.includes('--renew');
// The page's figures (connection.ts): ACK_WAIT_MS and LIVE_SILENCE_MS.
const ACK_WAIT_MS = 1500;
const OPEN_WAIT_MS = 1000;
const deadlineMs = Number(opt('--deadline') ?? 20) * 1000;
// The page's rule (ui/src/session/liveSend.ts): a frame is dropped while the socket still holds
// this many frames' worth unsent.
const SEND_BACKLOG_FRAMES = 10;

async function call(token, method, route, body) {
  const r = await fetch(url + route, {
    method,
    headers: { ...(token ? { authorization: `Bearer ${token}` } : {}), ...(body ? { 'content-type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : undefined;
}
async function user(name) {
  const email = `${name}-${process.pid}-${Math.random().toString(36).slice(2)}@example.test`;
  await call(null, 'POST', '/auth/signup', { email, password: 'secret-pw', data: { display_name: name } });
  return (await call(null, 'POST', '/auth/token?grant_type=password', { email, password: 'secret-pw' })).access_token;
}
function socket(projectId, token) {
  const ws = new WebSocket(`${url.replace(/^http/, 'ws')}/ws/sessions/${projectId}?token=${token}`);
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

const owner = await user('Rec');
const member = await user('Lis');
const p = await call(owner, 'POST', '/projects', { name: 'Wan', sample_rate: 48000, bpm: 120, time_sig: '4/4' });
const code = (await call(owner, 'POST', `/projects/${p.id}/invites`, {})).short_code;
await call(member, 'POST', `/invites/${code}/accept`);
const track = await call(owner, 'POST', `/projects/${p.id}/tracks`, { name: 'Gtr' });
let rec = await socket(p.id, owner);
let lis = await socket(p.id, member);
const controlled = new Promise((resolve) => lis.on('message', (d, binary) => {
  if (!binary && JSON.parse(d.toString()).type === 'control_changed') resolve();
}));
rec.send(JSON.stringify({ type: 'session_setting', payload: { setting: { type: 'start_recording', track_id: track.id, start_frame: 0 }, nonce: 'wan-1' } }));
await controlled;

const lines = ['# packet_ms 20'];
const t0 = performance.now() + 100;
const sentAt = new Map();
let dropped = 0;
let lastMs = -Infinity;
let lastSent = -1;
let lastArrived = -1;
let sending = true;
// The last frame sent arrives last (the socket keeps the order, and the stand-in keeps the newest
// frames when it drops any): the trace is whole then.
let whole = () => {};
const arrivedAll = new Promise((resolve) => (whole = resolve));
// A socket the server closes (its sender limit, a restart) ends the trace: nothing more comes, and
// the trace says why it ended early.
let closed = null;
const ended = new Set(); // sockets this process ended itself
const watch = (who, ws) => {
  ws.on('close', (code, reason) => {
    if (ended.has(ws)) return;
    closed ??= `${who} closed ${code} ${reason.toString() || '-'}`;
    whole();
  });
  ws.on('error', () => {});
};
watch('recorder', rec);
watch('listener', lis);
// The recorder's reconnect: armed at the heal, done once a frame sent after it has arrived.
let healedAt = null; // the first frame sent after the heal
let reconnectAt = null;
let replacing = false;
const replaceRecorder = () => {
  if (replacing || !reconnect) return;
  replacing = true;
  // The old socket goes first (the page's died), then a fresh one opens; what is due meanwhile
  // is dropped at the sender.
  ended.add(rec);
  rec.terminate();
  rec = null;
  socket(p.id, owner).then((fresh) => {
    rec = fresh;
    watch('recorder (reconnected)', fresh);
    reconnectAt = lastSent + 1;
    lines.push(`# reconnect ${(reconnectAt * 20).toFixed(2)} seq ${reconnectAt}`);
  }, (e) => {
    closed ??= `recorder could not reconnect: ${e.message}`;
    whole();
  });
};
// --renew: what the recorder sent and the server has not acknowledged yet ([seq, ms]).
let unacked = [];
let acks = false;
let opening = null; // a fresh recorder socket not yet open, and when it was made
const hearAcks = (ws) => ws.on('message', (d, binary) => {
  if (binary) return;
  const m = JSON.parse(d.toString());
  if (m.type !== 'live_ack') return;
  acks = true;
  unacked = unacked.filter(([q]) => q > m.payload.sequence);
});
const freshRecorder = () => {
  if (rec) {
    ended.add(rec);
    rec.terminate();
  }
  rec = null;
  unacked = [];
  const ws = new WebSocket(`${url.replace(/^http/, 'ws')}/ws/sessions/${p.id}?token=${owner}`);
  ws.on('error', () => {});
  ws.once('open', () => {
    if (opening?.ws !== ws) return;
    opening = null;
    rec = ws;
    watch('recorder (renewed)', ws);
    hearAcks(ws);
  });
  opening = { ws, at: performance.now() };
  lines.push(`# renew ${(performance.now() - t0).toFixed(2)}`);
};
const renewWatch = renew
  ? setInterval(() => {
    const now = performance.now();
    if (opening) {
      if (now - opening.at < OPEN_WAIT_MS) return;
      ended.add(opening.ws);
      opening.ws.terminate();
      opening = null;
      freshRecorder();
    } else if (acks && unacked.length && now - unacked[0][1] >= ACK_WAIT_MS) {
      freshRecorder();
    }
  }, 250)
  : null;
if (renew) hearAcks(rec);
// --listener-renew: the listener gives up a socket that has heard nothing at all for 1 s while
// the stream comes, for a fresh one, replaced again while one has not opened within 1 s, as its
// page does (connection.ts).
const listenerRenew = rest.includes('--listener-renew');
let heardAt = performance.now();
let lisOpening = null;
const freshListener = () => {
  if (lis) {
    ended.add(lis);
    lis.terminate();
  }
  lis = null;
  const ws = new WebSocket(`${url.replace(/^http/, 'ws')}/ws/sessions/${p.id}?token=${member}`);
  ws.on('error', () => {});
  ws.on('message', (d, binary) => {
    if (lisOpening?.ws === ws || lis !== ws) return;
    arrival(d, binary);
  });
  ws.once('open', () => {
    if (lisOpening?.ws !== ws) return;
    lisOpening = null;
    lis = ws;
    heardAt = performance.now();
    watch('listener (renewed)', ws);
  });
  lisOpening = { ws, at: performance.now() };
  lines.push(`# listener renew ${(performance.now() - t0).toFixed(2)}`);
};
const listenerWatch = listenerRenew
  ? setInterval(() => {
    const now = performance.now();
    if (lisOpening) {
      if (now - lisOpening.at < OPEN_WAIT_MS) return;
      ended.add(lisOpening.ws);
      lisOpening.ws.terminate();
      lisOpening = null;
      freshListener();
    } else if (lastArrived >= 0 && now - heardAt >= OPEN_WAIT_MS) {
      freshListener();
    }
  }, 250)
  : null;
const arrival = (d, binary) => {
  heardAt = performance.now();
  if (!binary || d.length < 5) return;
  const seq = d.readUInt32BE(0);
  const hop = performance.now() - sentAt.get(seq);
  lastMs = Math.max(lastMs, seq * 20 + hop);
  lines.push(`${seq} ${lastMs.toFixed(2)}`);
  lastArrived = seq;
  if (healedAt !== null && seq >= healedAt) replaceRecorder();
  if (!sending && seq === lastSent) whole();
};
lis.on('message', (d, binary) => lis && arrival(d, binary));
const total = Math.round((seconds * 1000) / 20);
const frame = Buffer.alloc(4 + 320);
for (let seq = 0; seq < total && !closed; seq++) {
  const due = t0 + seq * 20;
  const wait = due - performance.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  if (cutAt !== null && seq === Math.round((cutAt * 1000) / 20) && cutCmd) {
    // In a process of its own, so that the frames keep their time meanwhile.
    lines.push(`# cut ${(seq * 20).toFixed(2)}`);
    execFile('sh', ['-c', `${cutCmd} cut`], (err) => err && console.error(`cut: ${err.message}`));
    setTimeout(() => {
      lines.push(`# heal ${(seq * 20 + cutMs).toFixed(2)}`);
      execFile('sh', ['-c', `${cutCmd} heal`], (err) => err && console.error(`heal: ${err.message}`));
      healedAt = lastSent + 1;
      setTimeout(replaceRecorder, 10_000);
    }, cutMs);
  }
  frame.writeUInt32BE(seq, 0);
  for (let i = 4; i < frame.length; i++) frame[i] = (seq * 31 + i) & 0xff;
  if (!rec || rec.bufferedAmount > SEND_BACKLOG_FRAMES * frame.length) {
    dropped += 1;
    continue;
  }
  sentAt.set(seq, performance.now());
  rec.send(Buffer.from(frame));
  if (renew) unacked.push([seq, performance.now()]);
  lastSent = seq;
}
sending = false;
if (lastArrived === lastSent) whole();
const late = setTimeout(() => {
  closed ??= `the last frame sent (${lastSent}) had not arrived ${deadlineMs / 1000} s later`;
  whole();
}, deadlineMs);
await arrivedAll;
clearTimeout(late);
if (renewWatch) clearInterval(renewWatch);
if (opening) opening.ws.terminate();
if (listenerWatch) clearInterval(listenerWatch);
if (lisOpening) lisOpening.ws.terminate();
lines.push(`# sent ${lastSent + 1} of ${total} dropped_at_sender ${dropped}`);
if (closed) lines.push(`# ended early: ${closed}`);
fs.writeFileSync(out, `${lines.join('\n')}\n`);
for (const ws of [rec, lis]) {
  if (!ws) continue;
  ended.add(ws);
  ws.terminate();
}
const arrivals = lines.filter((l) => !l.startsWith('#')).length;
console.log(`socket trace: ${arrivals} arrivals of ${total}, ${dropped} dropped at the sender${closed ? `, ended early: ${closed}` : ''} -> ${out}`);
process.exitCode = closed ? 1 : 0;
