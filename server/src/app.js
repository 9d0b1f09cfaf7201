// The stand-in server: the API the page and the native half use, the sign-in service, presigned
// object storage and the optional test control, on Fastify. It listens on loopback unless it is
// given TLS of its own or a reverse proxy in front of it (listen.js).
import crypto from 'node:crypto';
import path from 'node:path';
import websocket from '@fastify/websocket';

import {
  DEFAULT_HOST, DEFAULT_PORT, LIMITS, LOOPBACK_HOST_NAMES, MAINTENANCE_MS, PRESIGN_TTL_SECS, SERVICE_NAME,
  SHELL_ORIGIN, TOKEN_TTL_SECS, defaultDataDir, userDataDir,
} from './config.js';
import { bearerToken, hostName } from './guards.js';
import { openDatabase } from './db.js';
import { unauthorized } from './errors.js';
import { loadOrCreateSecret, Presigner } from './presign.js';
import { openObjects } from './objects/settings.js';
import { TestControl, testControlHook, testControlRoutes } from './testctl.js';
import { storageRoutes } from './routes/storage.js';
import { listenRefusal, publicOrigin } from './listen.js';
import { openBus } from './session/bus.js';
import { SessionHub } from './session/sessions.js';
import { createHttpServer } from './http_server.js';
import { apiRoutes } from './api.js';

// Assembles the server without listening: `app` answers `inject()` as it is; `startServer`
// below (and so `main.js serve`) makes it listen. `baseUrl` is the address the presigned URLs and
// the sign-in service's address name until the server listens. `publicUrl` is the origin the
// clients reach the server by: every URL it hands out names it, and its host and origin are
// allowed. `https` ({ cert, key }) serves TLS; `proxies` are the addresses whose forwarded headers
// (X-Forwarded-For, -Host, -Proto) are believed. On PostgreSQL the session hub speaks with the
// other processes on the same database through its bus (session/bus.js).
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
  recorderGraceMs,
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
    sessions: new SessionHub(store, { log: logLine, stateSyncMs, senderRate, bus, maxSendBacklog, recorderGraceMs }),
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
      const token = bearerToken(request.headers.authorization);
      const rec = token !== null ? await store.tokenRecord(token) : null;
      if (!rec) throw unauthorized();
      const user = rec.user_id ? await store.userById(rec.user_id) : null;
      if (!user) throw unauthorized();
      ctx.signedIn(request, user);
      return { ...user, scaffold: rec.label === 'test-native' };
    },
    // A request that showed a valid sign-in: its client is kept a share of the connections (as
    // far as the user's account has room in it), and its address counts as the user's own for
    // the sign-in guesses (routes/auth.js).
    signedIn(request, user) {
      app.clients.signedIn(request.ip, user.id);
      ctx.ownAddress?.(user, request.ip);
    },
  };

  const app = await createHttpServer({ limits, allowed, https, proxies, quiet, log: logLine });

  if (ctl) {
    app.addHook('onRequest', testControlHook(ctl, store, quiet));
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
  await app.register(async (scope) => apiRoutes(scope, ctx));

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
