// Test control: scripted replies per route and a log of the raw requests. Only present when the
// server is started with --test-control; the routes live under /__test/. Its tokens live in memory
// only and die with the process.
import crypto from 'node:crypto';

import { LOG_BODY_PREVIEW } from './config.js';
import { HttpError } from './errors.js';
import { bearerToken } from './guards.js';
import { hashPassword } from './passwords.js';

export class TestControl {
  constructor() {
    this.scripts = new Map(); // route name -> queue of replies
    this.log = [];
    this.seq = 0;
  }

  reset() {
    this.scripts.clear();
    this.log = [];
  }

  script(route, replies) {
    const q = this.scripts.get(route) ?? [];
    q.push(...replies);
    this.scripts.set(route, q);
  }

  // The next scripted reply of a route, or undefined when none is queued.
  take(route) {
    const q = this.scripts.get(route);
    if (!q || q.length === 0) return undefined;
    return q.shift();
  }

  // Starts the log entry of a request; the body preview is filled while it is read.
  // The log never holds a credential: a bearer token shows as "[redacted]" (its scheme stays, and
  // `auth` tells whether it was a valid token), and so do token and signature values in the query.
  record(req, route, authState = 'none') {
    const headers = [];
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i];
      let value = req.rawHeaders[i + 1];
      if (/^(authorization|proxy-authorization|cookie)$/i.test(name)) value = redactCredential(value);
      headers.push([name, value]);
    }
    const entry = {
      seq: ++this.seq,
      method: req.method,
      target: redactTarget(req.url),
      route,
      auth: authState,
      headers,
      body: '',
      body_length: 0,
    };
    entry.chunks = [];
    entry.kept = 0;
    // Sign-in bodies carry passwords: only their length is kept.
    entry.secretBody = route === 'auth-signup' || route === 'auth-token';
    this.log.push(entry);
    return entry;
  }
}

export function redactCredential(value) {
  const m = /^(\S+)(\s+)(.+)$/s.exec(value);
  if (m) return `${m[1]}${m[2]}[redacted]`;
  return /^(bearer|basic)$/i.test(value) ? value : '[redacted]';
}

export function redactTarget(target) {
  return target.replace(/([?&](?:token|access_token|signature)=)[^&#]*/gi, '$1[redacted]');
}

export function appendBody(entry, chunk) {
  if (!entry) return;
  entry.body_length += chunk.length;
  if (!entry.secretBody && entry.kept < LOG_BODY_PREVIEW) {
    const part = chunk.subarray(0, LOG_BODY_PREVIEW - entry.kept);
    entry.chunks.push(part);
    entry.kept += part.length;
  }
}

export function entryForJson(entry) {
  const { chunks, kept, secretBody, ...rest } = entry;
  return { ...rest, body: secretBody ? '[redacted]' : Buffer.concat(chunks).toString('utf8') };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Plays one scripted reply. Forms:
//   { status, body, headers }                    a plain reply (body text, default "";
//                                                body_base64 for bytes)
//   { action: 'close' }                          the connection is closed before any reply
//   { action: 'stall', ms, then? }               nothing for ms (default: until the client
//                                                gives up), then the reply `then` or a close
//   { action: 'truncate', status, body, declared_length }
//                                                Content-Length promises more than is sent,
//                                                then the connection is closed
//   { action: 'slow', status, chunks: [...], delay_ms }
//                                                a chunked body, one piece per delay
//                                                (chunks_base64 for bytes)
//   { action: 'pass' }                           the route's real handler answers
export async function playScripted(reply, req, res) {
  const action = reply.action ?? 'reply';
  const headers = { 'content-type': 'application/json', ...(reply.headers ?? {}) };
  const status = reply.status ?? 200;
  switch (action) {
    case 'close':
      req.socket.destroy();
      return;
    case 'stall': {
      const closed = new Promise((r) => req.socket.once('close', r));
      await Promise.race([reply.ms === undefined ? closed : sleep(reply.ms), closed]);
      if (req.socket.destroyed) return;
      if (reply.then) return playScripted(reply.then, req, res);
      req.socket.destroy();
      return;
    }
    case 'truncate': {
      const body = Buffer.from(reply.body ?? '', 'utf8');
      const declared = reply.declared_length ?? body.length + 100;
      res.writeHead(status, { ...headers, 'content-length': String(declared) });
      res.write(body);
      // Give the bytes a moment to leave before the connection is cut.
      await sleep(20);
      req.socket.destroy();
      return;
    }
    case 'slow': {
      res.writeHead(status, headers);
      const pieces = reply.chunks_base64 !== undefined
        ? reply.chunks_base64.map((c) => Buffer.from(c, 'base64'))
        : (reply.chunks ?? []);
      for (const piece of pieces) {
        if (req.socket.destroyed) return;
        res.write(piece);
        await sleep(reply.delay_ms ?? 50);
      }
      res.end();
      return;
    }
    case 'reply': {
      const body = reply.body_base64 !== undefined
        ? Buffer.from(reply.body_base64, 'base64')
        : Buffer.from(reply.body ?? '', 'utf8');
      res.writeHead(status, { ...headers, 'content-length': String(body.length) });
      res.end(body);
      return;
    }
    default:
      throw new Error(`unknown scripted action ${action}`);
  }
}

const NATIVE_TEST_EMAIL = 'native-tests@standin.invalid';

// The user behind the tokens the native tests mint: besides being a normal user, it may use the
// take routes on project ids that name no project, as the native tests do.
async function nativeTestUser(store) {
  const found = await store.userByEmail(NATIVE_TEST_EMAIL);
  if (found) return found;
  return (await store.createUser({
    email: NATIVE_TEST_EMAIL,
    passwordHash: await hashPassword(crypto.randomBytes(24).toString('hex')),
    displayName: 'Native tests',
  })) ?? store.userByEmail(NATIVE_TEST_EMAIL);
}

function parseLoose(_request, buf, done) {
  if (buf.length === 0) return done(null, undefined);
  try {
    done(null, JSON.parse(buf.toString('utf8')));
  } catch {
    done(new HttpError(400, 'body must be one JSON value'));
  }
}

// The onRequest hook of test control: every request outside /__test/ is logged, and a scripted
// reply replaces the real handler.
export function testControlHook(ctl, store, quiet) {
  return async (request, reply) => {
    if (request.raw.url.replace(/^\/+/, '/').startsWith('/__test/')) return;
    const name = request.routeOptions.config?.name ?? 'unknown';
    // Taken before the token's lookup: lookups of requests in flight together may end out of
    // order (a database pool), and a scripted reply belongs to the request that came first.
    const scripted = ctl.take(name);
    const h = request.headers.authorization;
    const token = bearerToken(h);
    const authState = h === undefined ? 'none' : (token !== null && await store.tokenRecord(token) ? 'valid' : 'invalid');
    request.ctlEntry = ctl.record(request.raw, name, authState);
    if (scripted && scripted.action !== 'pass') {
      // Read what the client sends first, so the log holds the whole request.
      try {
        for await (const chunk of request.raw) appendBody(request.ctlEntry, chunk);
      } catch { /* the client went away */ }
      reply.hijack();
      await playScripted(scripted, request.raw, reply.raw).catch(() => request.raw.socket.destroy());
      if (!quiet) {
        process.stderr.write(`[standin] ${request.method} ${name} ${scripted.status ?? scripted.action ?? 200} (scripted)\n`);
      }
    }
  };
}

export function testControlRoutes(app, ctx) {
  const { ctl, store } = ctx;
  app.removeAllContentTypeParsers();
  app.addContentTypeParser('*', { parseAs: 'buffer' }, parseLoose);

  app.get('/__test/log', async () => ({ requests: ctl.log.map(entryForJson) }));
  app.post('/__test/reset', async () => {
    ctl.reset();
    return {};
  });
  app.post('/__test/script', {
    schema: {
      body: {
        type: 'object',
        properties: { route: { type: 'string', maxLength: 64 }, replies: { type: 'array', maxItems: 1000 } },
        required: ['route', 'replies'],
      },
    },
  }, async (request) => {
    ctl.script(request.body.route, request.body.replies);
    return {};
  });
  // A token for the native tests' user, or, given an e-mail, for that user; `ttl_secs` (0 or more)
  // makes it expire, so an expired token is easy to make.
  app.post('/__test/token', {
    schema: {
      body: {
        type: ['object', 'null'],
        properties: {
          email: { type: 'string', maxLength: 254 },
          ttl_secs: { type: 'integer', minimum: 0, maximum: 100000000 },
        },
        additionalProperties: false,
      },
    },
  }, async (request) => {
    const b = request.body ?? {};
    const user = b.email === undefined ? await nativeTestUser(store)
      : await store.userByEmail(b.email.trim().toLowerCase());
    if (!user) throw new HttpError(404, 'no user with that e-mail');
    const token = await store.mintToken({
      label: b.email === undefined ? 'test-native' : 'test',
      userId: user.id,
      ttlSecs: b.ttl_secs ?? null,
      memory: true,
    });
    return { token, user_id: user.id };
  });
}
