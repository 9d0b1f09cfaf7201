// The stand-in server: the API the page and the native half use, the sign-in service, presigned
// object storage and the optional test control, on Fastify. It listens on loopback unless it is
// given TLS of its own or a reverse proxy in front of it (listen.js).
import crypto from 'node:crypto';
import path from 'node:path';
import Fastify from 'fastify';
import cors from '@fastify/cors';
import websocket from '@fastify/websocket';

import {
  DEFAULT_HOST, DEFAULT_PORT, LIMITS, LOOPBACK_HOST_NAMES, MAINTENANCE_MS, MAX_JSON_BODY, PRESIGN_TTL_SECS, SERVICE_NAME,
  SHELL_ORIGIN, TOKEN_TTL_SECS, defaultDataDir, userDataDir,
} from './config.js';
import { hostAndOriginGuard, hostName, isJsonType, textGuard } from './guards.js';
import { openDatabase } from './db.js';
import { HttpError, unauthorized } from './errors.js';
import { loadOrCreateSecret, Presigner } from './presign.js';
import { openObjects } from './objects/settings.js';
import { TestControl, appendBody, playScripted, testControlRoutes } from './testctl.js';
import { nativeRoutes, sharedSchemas as takeSchemas } from './routes/native.js';
import { storageRoutes } from './routes/storage.js';
import { authRoutes } from './routes/auth.js';
import { profileRoutes, sharedSchemas as profileSchemas } from './routes/profiles.js';
import { inviteRoutes } from './routes/invites.js';
import { projectRoutes, sharedSchemas as projectSchemas } from './routes/projects.js';
import { vaultRoutes, sharedSchemas as vaultSchemas } from './routes/vault.js';
import { sessionRoutes } from './routes/session.js';
import { listenRefusal, publicOrigin } from './listen.js';
import { openBus } from './bus.js';
import { isBusyError } from './store/postgres.js';
import { SessionHub } from './sessions.js';
import { clientLimits } from './clients.js';
import { idSchema } from './schemas.js';

// JSON bodies: only with a JSON content type (a page elsewhere can send text/plain without
// asking first), valid UTF-8 and one JSON value; an empty body is no body.
const utf8 = new TextDecoder('utf-8', { fatal: true });
function parseJsonBody(request, buf, done) {
  appendBody(request.ctlEntry, buf);
  if (buf.length === 0) return done(null, undefined);
  if (!isJsonType(request.headers['content-type'])) {
    return done(new HttpError(415, 'a request body must be JSON, sent as application/json'));
  }
  let textBody;
  try {
    textBody = utf8.decode(buf);
  } catch {
    return done(new HttpError(400, 'body is not valid UTF-8'));
  }
  try {
    done(null, JSON.parse(textBody));
  } catch {
    done(new HttpError(400, 'body must be one JSON value'));
  }
}

// Assembles the server without listening: `app` answers `inject()` as it is; `startServer`
// below (and so `main.js serve`) makes it listen. `baseUrl` is the address the presigned URLs and
// the sign-in service's address name until the server listens. `publicUrl` is the origin the
// clients reach the server by: every URL it hands out names it, and its host and origin are
// allowed. `https` ({ cert, key }) serves TLS; `proxies` are the addresses whose forwarded headers
// (X-Forwarded-For, -Host, -Proto) are believed. On PostgreSQL the session hub speaks with the
// other processes on the same database through its bus (bus.js).
export async function build({
  dataDir,
  testControl = false,
  quiet = false,
  publicUrl,
  now = Date.now,
  tokenTtlSecs = TOKEN_TTL_SECS,
  stateSyncMs,
  allowedOrigins = [],
  // Further names the Host header may carry (as the listen address when it is not 127.0.0.1).
  hostNames = [],
  limits: limitOverrides = {},
  authRate = {},
  log,
  maintenanceMs,
  senderRate,
  maxSendBacklog,
  baseUrl = `http://${DEFAULT_HOST}:${DEFAULT_PORT}`,
  https = null,
  proxies = [],
  // Bucket settings (objects/settings.js s3Settings()); without them objects stay in dataDir.
  s3,
  databaseUrl,
} = {}) {
  const limits = { ...LIMITS, ...limitOverrides };
  const origins = new Set([SHELL_ORIGIN, ...allowedOrigins]);
  const hosts = new Set([...LOOPBACK_HOST_NAMES, ...hostNames.map((h) => hostName(h))]);
  if (publicUrl !== undefined) {
    publicUrl = publicOrigin(publicUrl);
    if (publicUrl instanceof Error) throw publicUrl;
    hosts.add(hostName(new URL(publicUrl).host));
    origins.add(publicUrl);
  }
  const allowed = { hosts, origins };
  if (!dataDir) throw new Error('build: dataDir is required');
  if (testControl) {
    const here = path.resolve(dataDir);
    if (here === path.resolve(defaultDataDir()) || here === path.resolve(userDataDir())) {
      throw new Error('test control refuses the default data folder: give it a folder of its own');
    }
  }
  const store = await openDatabase(dataDir, { now, databaseUrl, log: (line) => { if (!quiet) process.stderr.write(`${line}\n`); } });
  await store.purgeExpired();
  const secret = loadOrCreateSecret(dataDir);
  const presigner = new Presigner(secret, publicUrl ?? baseUrl, PRESIGN_TTL_SECS, () => Math.floor(now() / 1000));
  const objects = openObjects({ dataDir, s3, presigner, ttlSecs: PRESIGN_TTL_SECS, now });
  await objects.prepare();
  const ctl = testControl ? new TestControl() : null;
  const instance = crypto.randomBytes(12).toString('hex');
  const logLine = log ?? ((line) => { if (!quiet) process.stderr.write(`${line}\n`); });
  const bus = databaseUrl ? await openBus(databaseUrl, { log: logLine, instance }) : null;

  const ctx = {
    store,
    dataDir,
    sessions: new SessionHub(store, { log: logLine, stateSyncMs, senderRate, bus, maxSendBacklog }),
    objects,
    ctl,
    quiet,
    tokenTtlSecs,
    authRate,
    presigner,
    limits,
    allowed,
    publicUrl,
    // The signed-in user of a request, or a 401.
    async user(request) {
      if (request.user) return request.user;
      const h = request.headers.authorization;
      const m = typeof h === 'string' ? /^Bearer (.*)$/s.exec(h) : null;
      const rec = m ? await store.tokenRecord(m[1]) : null;
      if (!rec) throw unauthorized();
      const user = rec.user_id ? await store.userById(rec.user_id) : null;
      if (!user) throw unauthorized();
      return { ...user, scaffold: rec.label === 'test-native' };
    },
  };

  // The same time limits with TLS as without (Node's HTTPS server takes the HTTP server's options
  // beside its own), and a TLS handshake must finish as soon as a head.
  const timing = { headersTimeout: limits.headersTimeoutMs, connectionsCheckingInterval: limits.checkIntervalMs };
  const app = Fastify({
    logger: false,
    ...(https ? { https: { ...https, ...timing, handshakeTimeout: limits.headersTimeoutMs } } : {}),
    trustProxy: proxies.length ? proxies : false,
    bodyLimit: MAX_JSON_BODY,
    routerOptions: { ignoreDuplicateSlashes: true, maxParamLength: 1024 },
    ajv: { customOptions: { coerceTypes: false, removeAdditional: true, allErrors: false } },
    forceCloseConnections: true,
    keepAliveTimeout: limits.keepAliveTimeoutMs,
    connectionTimeout: limits.idleTimeoutMs,
    requestTimeout: limits.requestTimeoutMs,
    http: timing,
  });
  app.server.maxConnections = limits.maxConnections;
  clientLimits(app, { limits, proxies, log: logLine });
  app.addHook('onRequest', hostAndOriginGuard(allowed));

  // One line per request: method, route and status. Never the target's query (presigned
  // signatures, socket tokens) and never a header (bearer tokens).
  app.addHook('onResponse', async (request, reply) => {
    if (!quiet) {
      const name = request.routeOptions.config?.name ?? 'unknown';
      process.stderr.write(`[standin] ${request.method} ${name} ${reply.statusCode}\n`);
    }
  });

  let busyLoggedAt = null;
  app.setErrorHandler((err, request, reply) => {
    let status = err instanceof HttpError ? err.status : (err.statusCode ?? 500);
    let message = err.message;
    if (err.validation) {
      status = 400;
      message = err.message; // such as "body/bpm must be number"
    } else if (err.code === 'FST_ERR_CTP_BODY_TOO_LARGE') {
      message = 'request body too large';
    } else if (isBusyError(err)) {
      // Retried by the clients; said once a second at most rather than once a request.
      status = 503;
      message = 'the database is busy; try again';
      reply.header('retry-after', '1');
      if (!quiet && Date.now() - (busyLoggedAt ?? 0) > 1000) {
        busyLoggedAt = Date.now();
        process.stderr.write(`[standin] the database is busy (${err.code}); answering 503\n`);
      }
    } else if (status >= 500 && !(err instanceof HttpError)) {
      // One line: the message and where it was thrown.
      const at = /\n\s+at (.*)/.exec(err.stack ?? '')?.[1] ?? '';
      if (!quiet) process.stderr.write(`[standin] ${request.routeOptions.config?.name} failed: ${err.message}${at ? ` (at ${at})` : ''}\n`);
      message = 'internal error';
    }
    reply.code(status).type('text/plain; charset=utf-8').send(message);
  });
  app.setNotFoundHandler((request, reply) => {
    reply.code(404).type('text/plain; charset=utf-8').send('no such route');
  });

  await app.register(cors, {
    origin: (origin, cb) => cb(null, origin !== undefined && origins.has(origin)),
    methods: ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'],
    allowedHeaders: ['Authorization', 'Content-Type'],
    maxAge: 600,
  });

  if (ctl) {
    // Every request outside /__test/ is logged; a scripted reply replaces the real handler.
    app.addHook('onRequest', async (request, reply) => {
      if (request.raw.url.replace(/^\/+/, '/').startsWith('/__test/')) return;
      const name = request.routeOptions.config?.name ?? 'unknown';
      const h = request.headers.authorization;
      const bearer = typeof h === 'string' ? /^Bearer (.*)$/s.exec(h) : null;
      const authState = h === undefined ? 'none' : (bearer && await store.tokenRecord(bearer[1]) ? 'valid' : 'invalid');
      request.ctlEntry = ctl.record(request.raw, name, authState);
      const scripted = ctl.take(name);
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
    });
    await app.register(async (scope) => testControlRoutes(scope, ctx));
  }

  app.get('/health', {
    config: { name: 'health' },
    schema: {
      response: {
        200: {
          type: 'object',
          properties: { service: { type: 'string' }, instance: { type: 'string' }, test_control: { type: 'boolean' } },
        },
      },
    },
  }, async () => ({ service: SERVICE_NAME, instance, test_control: Boolean(ctl) }));

  await app.register(websocket, { options: { maxPayload: 64 * 1024 } });
  // While running: expired tokens and invitations go, and so do sockets opened with them.
  let sweeping = null;
  // Objects that expired URLs could have put back (a deleted track's takes, photo uploads).
  const purgeObjects = async () => {
    for (const { key } of await store.duePurges(Math.floor(now() / 1000))) {
      await objects.remove(key);
      await store.purged(key);
    }
  };
  const maintenance = setInterval(() => {
    if (sweeping) return;
    sweeping = store.purgeExpired()
      .then(purgeObjects)
      .catch((e) => { if (!quiet) process.stderr.write(`[standin] purging expired rows failed: ${e.message}\n`); })
      .finally(() => { sweeping = null; });
    ctx.sessions.closeExpired();
  }, maintenanceMs ?? MAINTENANCE_MS);
  maintenance.unref();
  app.addHook('onClose', async () => {
    clearInterval(maintenance);
    ctx.sessions.closeAll();
    await sweeping;
    await ctx.sessions.settled();
    await bus?.close();
    await objects.close();
  });
  // A bucket is reached straight by the clients; only the folder store needs routes of its own.
  if (objects.kind === 'folder') await app.register(async (scope) => storageRoutes(scope, ctx));
  await app.register(async (scope) => {
    scope.removeAllContentTypeParsers();
    scope.addContentTypeParser('*', { parseAs: 'buffer', bodyLimit: MAX_JSON_BODY }, parseJsonBody);
    // The caller is known before its body is read: a request without a valid token is answered
    // (and its connection closed) at once, whatever it still has to send.
    scope.addHook('onRoute', (route) => {
      if (!route.websocket) route.handlerTimeout ??= limits.jsonHandlerTimeoutMs;
    });
    scope.addHook('onRequest', async (request, reply) => {
      if (!request.routeOptions.url || request.routeOptions.config?.public) return;
      try {
        request.user = await ctx.user(request);
      } catch (e) {
        reply.header('connection', 'close');
        throw e;
      }
    });
    scope.addHook('preValidation', textGuard);
    // Schemas the areas share, registered once for all of them.
    for (const schema of [idSchema, ...takeSchemas, ...profileSchemas, ...projectSchemas, ...vaultSchemas]) scope.addSchema(schema);
    scope.decorateRequest('user', null);
    scope.decorateRequest('access', null);
    scope.get('/config', {
      config: { name: 'config', public: true },
      schema: { response: { 200: { type: 'object', properties: { auth_url: { type: ['string', 'null'] } } } } },
    }, async () => ({ auth_url: `${ctx.presigner.baseUrl}/auth` }));
    await scope.register(async (s) => authRoutes(s, ctx), { prefix: '/auth' });
    await scope.register(async (s) => nativeRoutes(s, ctx));
    await scope.register(async (s) => profileRoutes(s, ctx));
    await scope.register(async (s) => projectRoutes(s, ctx));
    // Both use the project member check that the projects area sets on ctx.
    await scope.register(async (s) => inviteRoutes(s, ctx));
    await scope.register(async (s) => vaultRoutes(s, ctx));
    await scope.register(async (s) => sessionRoutes(s, ctx));
  });

  // The services every area shares, for plugins that take them from the instance.
  app.decorate('store', store);
  app.decorate('objects', objects);
  app.decorate('presigner', ctx.presigner);
  app.decorate('sessions', ctx.sessions);

  return {
    app,
    ctx,
    store,
    instance,
    async close() {
      const closing = app.close();
      app.server.closeAllConnections();
      await closing;
      await store.close();
    },
  };
}

// Builds the server and makes it listen (on loopback and a free port unless given). `url` is the
// public URL (else the address listened on), `address` the address listened on.
export async function startServer({ port = 0, host = DEFAULT_HOST, publicUrl, https = null, proxies = [], ...options } = {}) {
  const refusal = listenRefusal({ host, tls: https, proxies, publicUrl, testControl: options.testControl });
  if (refusal) throw new Error(refusal);
  const built = await build({ ...options, publicUrl, https, proxies });
  const address = await built.app.listen({ port, host });
  const url = built.ctx.publicUrl ?? address;
  built.ctx.presigner.baseUrl = url;
  return { ...built, url, address, port: built.app.server.address().port };
}
