// The stand-in server: the API the native half uses (take registration, status update, take
// list, download URLs), presigned object storage, and the optional test control.
import http from 'node:http';
import { pipeline } from 'node:stream/promises';
import fs from 'node:fs';

import { DEFAULT_HOST, MAX_JSON_BODY, PRESIGN_TTL_SECS } from './config.js';
import { openDatabase, remoteTake } from './db.js';
import { loadOrCreateSecret, Presigner } from './presign.js';
import { ObjectStore, contentTypeOfKey } from './storage.js';
import { TestControl, appendBody, entryForJson, playScripted } from './testctl.js';

const STATUS_WORDS = new Set(['pending', 'proxy_ready', 'ready', 'failed']);
const MAX_ID_LENGTH = 256;

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': String(body.length),
  });
  res.end(body);
}

function decodeSegment(seg) {
  try {
    return decodeURIComponent(seg);
  } catch {
    throw new HttpError(400, 'malformed percent-encoding in path');
  }
}

// Which route a request targets, from its raw target. Leading repeated slashes are folded (a base
// URL with a trailing "/" yields "//projects/..."); nothing else is normalised, so an encoded
// "/" or ".." stays inside its segment.
export function matchRoute(method, target) {
  const q = target.indexOf('?');
  const rawPath = (q < 0 ? target : target.slice(0, q)).replace(/^\/+/, '/');
  const query = new URLSearchParams(q < 0 ? '' : target.slice(q + 1));
  const segs = rawPath.split('/').slice(1);
  const n = segs.length;
  if (n === 5 && segs[0] === 'projects' && segs[2] === 'tracks' && segs[4] === 'takes') {
    const params = { projectId: segs[1], trackId: segs[3] };
    if (method === 'POST') return { name: 'register', params, query };
    if (method === 'GET') return { name: 'list', params, query };
  }
  if (n === 3 && segs[0] === 'takes' && segs[2] === 'status' && method === 'PATCH') {
    return { name: 'status', params: { takeId: segs[1] }, query };
  }
  if (n === 3 && segs[0] === 'takes' && segs[2] === 'download-url' && method === 'GET') {
    return { name: 'download-url', params: { takeId: segs[1] }, query };
  }
  if (n === 2 && segs[0] === 'storage') {
    if (method === 'PUT') return { name: 'storage-put', params: { key: segs[1] }, query };
    if (method === 'GET') return { name: 'storage-get', params: { key: segs[1] }, query };
  }
  if (segs[0] === '__test') return { name: 'test-control', params: { rest: segs.slice(1) }, query };
  return { name: 'unknown', params: {}, query };
}

function checkId(what, value) {
  if (typeof value !== 'string' || value.length === 0 || value.length > MAX_ID_LENGTH) {
    throw new HttpError(400, `${what} must be a text of 1 to ${MAX_ID_LENGTH} characters`);
  }
  if (/[\u0000-\u001f\u007f]/.test(value)) {
    throw new HttpError(400, `${what} holds a control character`);
  }
  return value;
}

function isUint(v) {
  return Number.isSafeInteger(v) && v >= 0;
}

async function readBody(req, entry, limit) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    appendBody(entry, chunk);
    size += chunk.length;
    if (size > limit) throw new HttpError(413, 'request body too large');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

async function readJson(req, entry) {
  const buf = await readBody(req, entry, MAX_JSON_BODY);
  try {
    const v = JSON.parse(buf.toString('utf8'));
    if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
    return v;
  } catch {
    throw new HttpError(400, 'body must be one JSON object');
  }
}

export async function startServer({
  dataDir,
  port = 0,
  host = DEFAULT_HOST,
  testControl = false,
  quiet = false,
  publicUrl,
} = {}) {
  if (!dataDir) throw new Error('startServer: dataDir is required');
  const store = openDatabase(dataDir);
  const objects = new ObjectStore(dataDir);
  const secret = loadOrCreateSecret(dataDir);
  const ctl = testControl ? new TestControl() : null;
  let presigner = null;

  // One line per request: method, route and status. Never the target's query (presigned
  // signatures) and never a header (bearer tokens).
  const logLine = (method, route, status) => {
    if (!quiet) process.stderr.write(`[standin] ${method} ${route} ${status}\n`);
  };

  function authorize(req) {
    const h = req.headers.authorization;
    const m = typeof h === 'string' ? /^Bearer (.*)$/s.exec(h) : null;
    if (!m || !store.tokenValid(m[1])) throw new HttpError(401, 'missing or unknown bearer token');
  }

  const handlers = {
    async register(req, res, { projectId, trackId }, _query, entry) {
      authorize(req);
      const project = checkId('project id', decodeSegment(projectId));
      const track = checkId('track id', decodeSegment(trackId));
      const body = await readJson(req, entry);
      const takeId = checkId('take_id', body.take_id);
      if (!Number.isSafeInteger(body.sample_rate) || body.sample_rate < 1 ||
          body.sample_rate > 1_000_000) {
        throw new HttpError(400, 'sample_rate must be an integer from 1 to 1000000');
      }
      if (body.duration_ms !== undefined && body.duration_ms !== null && !isUint(body.duration_ms)) {
        throw new HttpError(400, 'duration_ms must be null or a non-negative integer');
      }
      if (body.start_frame !== undefined && !isUint(body.start_frame)) {
        throw new HttpError(400, 'start_frame must be a non-negative integer');
      }
      const r = store.register(project, track, {
        take_id: takeId,
        sample_rate: body.sample_rate,
        duration_ms: body.duration_ms,
        start_frame: body.start_frame,
      });
      if (r.conflict) throw new HttpError(409, 'take id already registered on another track');
      sendJson(res, r.created ? 201 : 200, {
        take_id: r.row.id,
        opus_upload_url: presigner.url('PUT', r.row.opus_object),
        flac_upload_url: presigner.url('PUT', r.row.flac_object),
      });
      return r.created ? 201 : 200;
    },

    async list(req, res, { projectId, trackId }) {
      authorize(req);
      const rows = store.takesOfTrack(decodeSegment(projectId), decodeSegment(trackId));
      sendJson(res, 200, rows.map(remoteTake));
      return 200;
    },

    async status(req, res, { takeId }, _query, entry) {
      authorize(req);
      const id = decodeSegment(takeId);
      const body = await readJson(req, entry);
      if (typeof body.status !== 'string' || !STATUS_WORDS.has(body.status)) {
        throw new HttpError(400, `status must be one of ${[...STATUS_WORDS].join(', ')}`);
      }
      if (!store.setStatus(id, body.status)) throw new HttpError(404, 'take not found');
      sendJson(res, 200, { id, upload_status: body.status });
      return 200;
    },

    async 'download-url'(req, res, { takeId }, query) {
      authorize(req);
      const row = store.take(decodeSegment(takeId));
      if (!row) throw new HttpError(404, 'take not found');
      const format = query.get('format');
      let key;
      if (format === 'opus') {
        if (!row.has_opus) throw new HttpError(404, 'opus proxy not uploaded');
        key = row.opus_object;
      } else if (format === 'flac') {
        if (!row.has_flac) throw new HttpError(404, 'flac master not uploaded');
        key = row.flac_object;
      } else {
        throw new HttpError(400, 'format must be opus or flac');
      }
      sendJson(res, 200, {
        download_url: presigner.url('GET', key),
        expires_in_secs: PRESIGN_TTL_SECS,
      });
      return 200;
    },

    async 'storage-put'(req, res, { key: rawKey }, query, entry) {
      const key = decodeSegment(rawKey);
      const why = presigner.check('PUT', key, query);
      if (why) throw new HttpError(403, why);
      const w = objects.writer(key);
      req.on('data', (chunk) => appendBody(entry, chunk));
      try {
        await pipeline(req, w.stream);
        await w.commit();
      } catch (e) {
        await w.abort();
        throw e;
      }
      store.objectStored(key);
      res.writeHead(200, { 'content-length': '0' });
      res.end();
      return 200;
    },

    async 'storage-get'(req, res, { key: rawKey }, query) {
      const key = decodeSegment(rawKey);
      const why = presigner.check('GET', key, query);
      if (why) throw new HttpError(403, why);
      const st = objects.stat(key);
      if (!st) throw new HttpError(404, 'no such object');
      res.writeHead(200, {
        'content-type': contentTypeOfKey(key),
        'content-length': String(st.size),
      });
      await pipeline(fs.createReadStream(objects.file(key)), res);
      return 200;
    },

    async unknown() {
      throw new HttpError(404, 'no such route');
    },
  };

  async function testControlRoute(req, res, rest) {
    const [what] = rest;
    if (req.method === 'GET' && what === 'log') {
      sendJson(res, 200, { requests: ctl.log.map(entryForJson) });
    } else if (req.method === 'POST' && what === 'reset') {
      ctl.reset();
      sendJson(res, 200, {});
    } else if (req.method === 'POST' && what === 'script') {
      const body = await readJson(req, null);
      if (typeof body.route !== 'string' || !Array.isArray(body.replies)) {
        throw new HttpError(400, 'script needs route and replies');
      }
      ctl.script(body.route, body.replies);
      sendJson(res, 200, {});
    } else if (req.method === 'POST' && what === 'token') {
      sendJson(res, 200, { token: store.mintToken('test') });
    } else {
      throw new HttpError(404, 'no such test-control route');
    }
  }

  async function handle(req, res) {
    const route = matchRoute(req.method, req.url);
    if (route.name === 'test-control') {
      if (!ctl) {
        logLine(req.method, 'unknown', 404);
        return sendJson(res, 404, { error: 'no such route' });
      }
      try {
        await testControlRoute(req, res, route.params.rest);
      } catch (e) {
        sendJson(res, e.status ?? 500, { error: e.message });
      }
      return;
    }
    const entry = ctl ? ctl.record(req, route.name) : null;
    let status;
    try {
      const scripted = ctl ? ctl.take(route.name) : undefined;
      if (scripted && scripted.action !== 'pass') {
        // Read what the client sends first, so the log holds the whole request.
        await readBody(req, entry, Number.MAX_SAFE_INTEGER).catch(() => {});
        await playScripted(scripted, req, res);
        status = scripted.status ?? scripted.action ?? 200;
      } else {
        status = await handlers[route.name](req, res, route.params, route.query, entry);
      }
    } catch (e) {
      status = e.status ?? 500;
      if (!(e instanceof HttpError) && !quiet) {
        process.stderr.write(`[standin] ${route.name} failed: ${e.message}\n`);
      }
      if (!res.headersSent && !res.destroyed) {
        sendJson(res, status, { error: e instanceof HttpError ? e.message : 'internal error' });
      } else {
        res.destroy();
      }
    }
    logLine(req.method, route.name, status);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => res.destroy());
  });
  server.keepAliveTimeout = 5000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const addr = server.address();
  const url = publicUrl ?? `http://${addr.family === 'IPv6' ? `[${addr.address}]` : addr.address}:${addr.port}`;
  presigner = new Presigner(secret, url, PRESIGN_TTL_SECS);

  return {
    url,
    port: addr.port,
    store,
    server,
    async close() {
      await new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      });
      store.close();
    },
  };
}
