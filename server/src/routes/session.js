// The session socket, the shared session state and talkback room tokens.
import fs from 'node:fs';
import path from 'node:path';
import { AccessToken, RoomServiceClient } from 'livekit-server-sdk';

import { MEMBER_RECHECK_MS, TALKBACK_TOKEN_TTL_SECS } from '../config.js';

import { isUuid, tighten } from '../db.js';
import { HttpError } from '../errors.js';
import { SHARED_KEYS, sharedStateSchema } from '../protocol.js';
import { hostOrOriginRefusal } from '../guards.js';
import { idParam, params } from '../schemas.js';

export { sharedStateSchema };

// The talkback room server: LIVEKIT_URL, LIVEKIT_API_KEY and LIVEKIT_API_SECRET in the
// environment, else "livekit.json" ({"url","api_key","api_secret"}) in the data folder; or none.
// A file that is there but cannot be used is told to `log` with the reason (once per reason):
// unreadable by the server's user or not its own, not JSON, or without the three texts.
const toldWhy = new Set();
export function livekitConfig(dataDir, env = process.env, log = () => {}) {
  if (env.LIVEKIT_URL && env.LIVEKIT_API_KEY && env.LIVEKIT_API_SECRET) {
    return { url: env.LIVEKIT_URL, apiKey: env.LIVEKIT_API_KEY, apiSecret: env.LIVEKIT_API_SECRET };
  }
  const file = path.join(dataDir, 'livekit.json');
  const unusable = (why) => {
    const line = `[standin] ${file} is not used for talkback: ${why}`;
    if (!toldWhy.has(line)) {
      toldWhy.add(line);
      log(line);
    }
    return null;
  };
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    return unusable(e.code === 'EACCES' ? 'the server\'s user cannot read it (it must own it, mode 600)' : `it cannot be read (${e.code})`);
  }
  try {
    tighten(file, 0o600);
  } catch (e) {
    // Someone else's file that others may read: its secret is not kept private, so not used.
    return unusable(`it must belong to the server's user, which could not make it private (${e.code})`);
  }
  let c;
  try {
    c = JSON.parse(text);
  } catch {
    return unusable('it is not one JSON object');
  }
  if (typeof c?.url !== 'string' || typeof c.api_key !== 'string' || typeof c.api_secret !== 'string') {
    return unusable('it needs the texts url, api_key and api_secret');
  }
  return { url: c.url, apiKey: c.api_key, apiSecret: c.api_secret };
}

export function sessionRoutes(app, ctx) {
  const { store } = ctx;

  // A removed member is taken out of the project's talkback room at once (when a room server is
  // configured and reachable; its token was short-lived anyway).
  ctx.talkbackRemoved = (projectId, userId) => {
    const cfg = livekitConfig(ctx.dataDir, process.env, ctx.sessions.log);
    if (!cfg) return;
    const host = cfg.url.replace(/^ws/, 'http');
    new RoomServiceClient(host, cfg.apiKey, cfg.apiSecret)
      .removeParticipant(`project-${projectId}`, userId)
      .catch(() => {}); // not in the room, or no room server: nothing to end
  };
  const pid = params({ projectId: idParam });

  app.get('/projects/:projectId/shared-state', {
    config: { name: 'shared-state-get' },
    preHandler: ctx.projectMember,
    schema: { params: pid, response: { 200: sharedStateSchema } },
  }, async (request) => {
    const a = request.access;
    return a.project.shared_state ? JSON.parse(a.project.shared_state) : {};
  });

  app.put('/projects/:projectId/shared-state', {
    config: { name: 'shared-state-put' },
    preHandler: ctx.projectMember,
    schema: { params: pid, body: { ...sharedStateSchema, required: SHARED_KEYS } },
  }, async (request, reply) => {
    const a = request.access;
    await store.setSharedState(a.project.id, request.body);
    reply.code(204).send();
  });

  app.post('/projects/:projectId/livekit-token', {
    config: { name: 'livekit-token' },
    preHandler: ctx.projectMember,
    schema: {
      params: pid,
      response: { 200: { type: 'object', properties: { url: { type: 'string' }, token: { type: 'string' } } } },
    },
  }, async (request) => {
    const a = request.access;
    const cfg = livekitConfig(ctx.dataDir, process.env, ctx.sessions.log);
    if (!cfg) throw new HttpError(503, 'LiveKit is not configured on this server');
    const at = new AccessToken(cfg.apiKey, cfg.apiSecret, {
      identity: a.user.id,
      name: a.user.display_name,
      ttl: TALKBACK_TOKEN_TTL_SECS,
    });
    at.addGrant({ roomJoin: true, room: `project-${a.project.id}`, canPublish: true, canSubscribe: true });
    return { url: cfg.url, token: await at.toJwt() };
  });

  // The session socket: /ws/sessions/{projectId}?token=. A bad token or a non-member gets the
  // socket closed with a code and a reason.
  app.get('/ws/sessions/:projectId', {
    websocket: true,
    config: { name: 'session-socket', public: true, websocket: true },
    schema: {
      params: pid,
      querystring: { type: 'object', properties: { token: { type: 'string', maxLength: 512 } } },
    },
  }, (socket, request) => {
    const refuse = (code, reason) => socket.close(code, reason);
    const refusal = hostOrOriginRefusal(request, ctx.allowed);
    if (refusal) return refuse(4000 + refusal.status, refusal.message);
    // The listeners are there from the start: what arrives while the caller is being checked
    // waits for the check.
    const early = [];
    let onMessage = (data, isBinary) => early.push([data, isBinary]);
    let client = null;
    let gone = false;
    // The socket's messages are handled one at a time in the order they came, and its leaving
    // after the last of them, as if nothing waited for the database.
    let chain = Promise.resolve();
    socket.on('message', (data, isBinary) => onMessage(data, isBinary));
    socket.on('close', () => {
      gone = true;
      if (client) {
        chain = chain.then(() => ctx.sessions.leave(client))
          .catch((e) => ctx.sessions.log(`[ws] leaving the session failed: ${e.message}`));
      }
    });
    socket.on('error', () => socket.terminate());

    const { projectId } = request.params;
    const admitted = async () => {
      // The caller and the project are looked up at the same time.
      const caller = store.tokenRecord(request.query.token ?? '')
        .then(async (rec) => ({ rec, user: rec?.user_id ? await store.userById(rec.user_id) : undefined }));
      const found = isUuid(projectId) ? store.project(projectId) : Promise.resolve(undefined);
      found.catch(() => {}); // answered below, after the caller
      const { rec, user } = await caller;
      if (!user) return refuse(4401, 'missing, unknown or expired access token');
      ctx.signedIn(request, user);
      const project = await found;
      if (!project) return refuse(4404, 'project not found');
      if (!await store.member(project.id, user.id)) return refuse(4403, 'You are not a member of this project');
      if (gone || ctx.sessions.closed) return undefined;

      const joined = ctx.sessions.join(project.id, user, socket, rec.expires_at ?? null, project);
      client = joined;
      // A member removed meanwhile is no longer heard. A removal closes the member's sockets at
      // once (on every process, through the bus); each text message asks the database again, and
      // live audio, 50 frames a second that must not wait for it, has it asked in the background
      // at most every MEMBER_RECHECK_MS.
      let checkedAt = Date.now();
      let checking = false;
      const removed = () => ctx.sessions.closeRemovedClient(joined);
      const recheck = () => {
        if (checking || Date.now() - checkedAt < MEMBER_RECHECK_MS) return;
        checking = true;
        store.member(project.id, user.id).then((m) => {
          if (!m) removed();
        }, (e) => {
          ctx.sessions.log(`[ws] checking the membership of ${user.id} failed: ${e.message}`);
        }).finally(() => {
          checking = false;
          checkedAt = Date.now();
        });
      };
      const handle = async (data, isBinary) => {
        if (ctx.sessions.closed || joined.removed) return;
        if (isBinary) {
          recheck();
          ctx.sessions.onBinary(joined, data);
          return;
        }
        const text = data.toString('utf8');
        // A change that cannot be checked or put in order (the database is away) is not taken,
        // and its sender is told so.
        let member;
        try {
          member = await store.member(project.id, user.id);
        } catch (e) {
          return ctx.sessions.notTaken(joined, text, e);
        }
        if (!member) return removed();
        try {
          await ctx.sessions.onText(joined, text);
        } catch (e) {
          ctx.sessions.notTaken(joined, text, e);
        }
      };
      // The rate is counted as messages arrive.
      onMessage = (data, isBinary) => {
        if (ctx.sessions.closed) return;
        if (!ctx.sessions.limits.admit(joined, data.length, isBinary)) return;
        // Failures are summed with the malformed messages: one line a second, not one each.
        chain = chain.then(() => handle(data, isBinary)).catch((e) => {
          ctx.sessions.limits.drop(joined, `failed: ${String(e.message).slice(0, 120)}`);
        });
      };
      for (const [data, isBinary] of early.splice(0)) onMessage(data, isBinary);
      return undefined;
    };
    // Each socket is checked on its own, at once: many members joining together wait for the
    // database side by side, not one behind the other.
    admitted().catch((e) => {
      ctx.sessions.log(`[ws] opening a session socket failed: ${e.message}`);
      refuse(1011, 'internal error');
    });
    return undefined;
  });
}
