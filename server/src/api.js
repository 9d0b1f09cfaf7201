// The JSON API: every area's routes in one scope, with its body parser, the token check before a
// body is read, the text guard and the schemas the areas share.
import { isJsonType, textGuard } from './guards.js';
import { HttpError } from './errors.js';
import { appendBody } from './testctl.js';
import { nativeRoutes, sharedSchemas as takeSchemas } from './routes/native.js';
import { authRoutes } from './routes/auth.js';
import { profileRoutes, sharedSchemas as profileSchemas } from './routes/profiles.js';
import { inviteRoutes } from './routes/invites.js';
import { projectRoutes, sharedSchemas as projectSchemas } from './routes/projects.js';
import { vaultRoutes, sharedSchemas as vaultSchemas } from './routes/vault.js';
import { sessionRoutes } from './routes/session.js';
import { idSchema } from './schemas.js';
import { MAX_JSON_BODY } from './config.js';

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

// Registers the API on `scope` (a plugin scope of its own, so its parser and hooks stay in it).
export async function apiRoutes(scope, ctx) {
  scope.removeAllContentTypeParsers();
  scope.addContentTypeParser('*', { parseAs: 'buffer', bodyLimit: MAX_JSON_BODY }, parseJsonBody);
  // The caller is known before its body is read: a request without a valid token is answered
  // (and its connection closed) at once, whatever it still has to send.
  scope.addHook('onRoute', (route) => {
    if (!route.websocket) route.handlerTimeout ??= ctx.limits.jsonHandlerTimeoutMs;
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
}
