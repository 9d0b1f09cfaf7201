// The sign-in service: sign-up, password sign-in (an access token) and the signed-in user.
import rateLimit from '@fastify/rate-limit';

import { AUTH_RATE, DEVICE_TOKENS_KEPT, DEVICE_TOKEN_TTL_SECS } from '../config.js';
import { Guesses } from '../guesses.js';
import { clientKey } from '../clients.js';
import { hashPassword, verifyPassword } from '../passwords.js';
import { HttpError, badRequest } from '../errors.js';
import { body, text } from '../schemas.js';

const email = { type: 'string', minLength: 3, maxLength: 254, pattern: '^\\s*[^\\s@]+@[^\\s@]+\\s*$' };
const password = text(1024, 6);

export const userReply = {
  type: 'object',
  properties: {
    id: { type: 'string' },
    email: { type: 'string' },
    user_metadata: { type: 'object', properties: { display_name: { type: 'string' } } },
    created_at: { type: 'string' },
  },
};

export function userRecord(row) {
  return {
    id: row.id,
    email: row.email,
    user_metadata: { display_name: row.display_name },
    created_at: row.created_at,
  };
}

const normalEmail = (e) => e.trim().toLowerCase();

export async function authRoutes(app, ctx) {
  const { store } = ctx;
  const rate = { ...AUTH_RATE, ...ctx.authRate };
  const minutes = Math.max(1, Math.round(rate.windowMs / 60000));
  const tooMany = (what) => () => new HttpError(429,
    `Too many ${what}; try again in ${minutes === 1 ? 'a minute' : `${minutes} minutes`}`);
  await app.register(rateLimit, { global: false });
  // A refusal is answered only after a pause: a client that floods waits for each answer, so it
  // sends about one attempt per pause instead of as many as the server can refuse, and the
  // transfers of everyone else keep the server's time.
  const refuse = async (what) => {
    await new Promise((resolve) => { setTimeout(resolve, rate.refusalPauseMs ?? 1000).unref(); });
    throw tooMany(what)();
  };
  // Per address before the body is read; per account once it names one.
  const limiter = (group, what, max, key) => {
    const check = app.createRateLimit({ max, timeWindow: rate.windowMs, keyGenerator: key });
    return async (request) => {
      if ((await check(request)).isExceeded) await refuse(what);
    };
  };
  const perAddress = (group, what) => limiter(group, `${what} from this address`, rate.perAddress,
    (request) => `${group}-address:${clientKey(request.ip)}`);
  // The account a request names (its e-mail address as stored).
  const accountOf = (request) => normalEmail(String(request.body?.email ?? ''));
  const perAccount = (group, what) => limiter(group, `${what} for this account`, rate.perAccount,
    (request) => `${group}-account:${accountOf(request)}`);
  // Sign-in budgets the passwords checked for each account instead, from all addresses together:
  // past the budget they slow down (guesses.js), while the addresses the account has signed in
  // from are not held up.
  const guesses = new Guesses(rate, () => store.now());
  app.addHook('onClose', async () => guesses.close());
  ctx.ownAddress = (user, address) => guesses.signedIn(normalEmail(user.email), address);
  // The owner's app shows the device token it got at an earlier sign-in to this account: it is
  // let past the throttle from wherever it is (a new address, a phone's changing one). A token of
  // another account, expired, unknown or spent by wrong passwords counts as none.
  const guessLimit = async (request) => {
    const device = await store.deviceToken(request.body.device_token);
    if (device && normalEmail(device.email) === accountOf(request)) {
      request.device = device;
      return;
    }
    const wait = guesses.turn(accountOf(request), request.ip);
    if (wait === null) await refuse('sign-in attempts for this account');
    if (wait > 0) await new Promise((resolve) => { setTimeout(resolve, wait); });
  };

  app.post('/signup', {
    config: { name: 'auth-signup', public: true },
    onRequest: perAddress('signup', 'sign-ups'),
    preHandler: perAccount('signup', 'sign-ups'),
    schema: {
      body: body({
        email,
        password,
        data: {
          type: 'object',
          properties: { display_name: text(100) },
          additionalProperties: false,
        },
      }, ['email', 'password']),
      response: { 200: userReply },
    },
  }, async (request) => {
    const b = request.body;
    const address = normalEmail(b.email);
    const displayName = (b.data?.display_name ?? '').trim() || address.split('@')[0];
    const row = await store.createUser({
      email: address,
      passwordHash: await hashPassword(b.password),
      displayName,
    });
    if (!row) throw badRequest('User already registered');
    return userRecord(row);
  });

  app.post('/token', {
    config: { name: 'auth-token', public: true },
    onRequest: perAddress('token', 'sign-in attempts'),
    preHandler: guessLimit,
    schema: {
      querystring: {
        type: 'object',
        properties: { grant_type: { type: 'string', enum: ['password'] } },
        required: ['grant_type'],
      },
      body: body({ email: text(254, 1), password: text(1024, 1), device_token: text(512) }, ['email', 'password']),
      response: {
        200: {
          type: 'object',
          properties: {
            access_token: { type: 'string' },
            token_type: { type: 'string' },
            expires_in: { type: 'integer' },
            expires_at: { type: 'integer' },
            device_token: { type: 'string' },
            user: userReply,
          },
        },
      },
    },
  }, async (request) => {
    const row = await store.userByEmail(normalEmail(request.body.email));
    const ok = await verifyPassword(request.body.password, row?.password_hash ?? null);
    const { device } = request;
    if (!row || !ok) {
      if (device) await store.deviceTokenFailed(device.hash, rate.perAccount);
      throw badRequest('Invalid login credentials');
    }
    ctx.signedIn(request, row);
    const token = await store.mintToken({ label: 'session', userId: row.id, ttlSecs: ctx.tokenTtlSecs });
    // The app keeps its device token; one that came without (or with another's) gets one.
    let deviceToken = request.body.device_token;
    if (device) await store.deviceTokenSucceeded(device.hash);
    else deviceToken = await store.mintDeviceToken(row.id, DEVICE_TOKEN_TTL_SECS, DEVICE_TOKENS_KEPT);
    return {
      access_token: token,
      token_type: 'bearer',
      expires_in: ctx.tokenTtlSecs,
      expires_at: Math.floor(store.now() / 1000) + ctx.tokenTtlSecs,
      device_token: deviceToken,
      user: userRecord(row),
    };
  });

  app.get('/user', {
    config: { name: 'auth-user' },
    schema: { response: { 200: userReply } },
  }, async (request) => userRecord(await ctx.user(request)));
}
