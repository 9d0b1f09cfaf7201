// The Fastify instance and its connection handling: time limits (the same with TLS), the
// connection caps per client (clients.js), the host and origin guard, CORS, one log line per
// request, and the error replies (a status with a plain-text message the page shows as it is).
import Fastify from 'fastify';
import cors from '@fastify/cors';

import { MAX_JSON_BODY } from './config.js';
import { hostAndOriginGuard } from './guards.js';
import { HttpError } from './errors.js';
import { isBusyError } from './store/postgres.js';
import { clientLimits } from './clients.js';

// `allowed` is { hosts, origins }; `https` ({ cert, key }) serves TLS; `proxies` are the addresses
// whose forwarded headers are believed.
export async function createHttpServer({ limits, allowed, https, proxies, quiet, log }) {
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
  app.decorate('clients', clientLimits(app, { limits, proxies, log }));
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
    origin: (origin, cb) => cb(null, origin !== undefined && allowed.origins.has(origin)),
    methods: ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'],
    allowedHeaders: ['Authorization', 'Content-Type'],
    maxAge: 600,
  });
  return app;
}
