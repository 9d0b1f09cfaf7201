// Invitations: made by a member, looked up and accepted by their code, and the link page a
// browser is shown.
import crypto from 'node:crypto';

import { INVITE_TTL_SECS } from '../config.js';
import { forbidden, notFound } from '../errors.js';
import { idParam, params } from '../schemas.js';

// Invitation codes: 8 characters from 32 letters and digits without look-alikes, from the
// system's random source (nothing about the project or the time goes into them).
const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
export function newInviteCode() {
  const bytes = crypto.randomBytes(8);
  return [...bytes].map((b) => CODE_ALPHABET[b & 31]).join('');
}

const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const joinPage = (code) => `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Join a project on Sorvane</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#121318;color:#e6e7ec;font:15px/1.5 system-ui,sans-serif}
main{width:420px;max-width:calc(100vw - 32px);background:#1c1e25;border:1px solid #2c2f39;border-radius:12px;padding:28px;box-sizing:border-box}
h1{margin:0 0 16px;font-size:20px}
.code{font:600 28px/1.2 ui-monospace,monospace;letter-spacing:4px;color:#acc7ff;word-break:break-all;margin:12px 0 20px}
p{margin:0 0 10px;color:#b4b7c2}
</style></head>
<body><main>
<h1>Sorvane</h1>
<p>You have been invited to join a project. Open this code in the Sorvane app:</p>
<div class="code">${code}</div>
<p>In the app, choose Join Project on the home screen and enter the code (or paste this link).</p>
</main></body></html>
`;

export function inviteRoutes(app, ctx) {
  const { store } = ctx;
  const pid = params({ projectId: idParam });
  const member = ctx.projectMember;

  app.post('/projects/:projectId/invites', {
    config: { name: 'invite-create' },
    preHandler: member,
    schema: {
      params: pid,
      body: { type: ['object', 'null'], additionalProperties: false },
      response: {
        201: {
          type: 'object',
          properties: { short_code: { type: 'string' }, token: { type: 'string' }, expires_at: { type: 'string' } },
        },
      },
    },
  }, async (request, reply) => {
    const a = request.access;
    const code = newInviteCode();
    const token = crypto.randomBytes(24).toString('base64url');
    const expires = Math.floor(store.now() / 1000) + INVITE_TTL_SECS;
    await store.createInvite(a.project.id, a.user.id, code, token, expires);
    reply.code(201);
    return { short_code: code, token, expires_at: new Date(expires * 1000).toISOString() };
  });

  const inviteParams = params({ token: { type: 'string', minLength: 1, maxLength: 128 } });
  // Unknown and expired codes get the same answer.
  const liveInvite = async (s, token) => {
    const inv = await s.invite(token);
    const project = inv && await s.project(inv.project_id);
    if (!project) throw notFound('This invite is invalid or has expired.');
    return { inv, project };
  };

  app.get('/invites/:token', {
    config: { name: 'invite-lookup', public: true },
    schema: {
      params: inviteParams,
      response: {
        200: {
          type: 'object',
          properties: { invited_by: { type: 'string' }, project_name: { type: 'string' }, expires_at: { type: 'string' } },
        },
      },
    },
  }, async (request) => {
    const { inv, project } = await liveInvite(store, request.params.token);
    return {
      invited_by: (await store.userById(inv.invited_by))?.display_name ?? 'Someone',
      project_name: project.name,
      expires_at: new Date(inv.expires_at * 1000).toISOString(),
    };
  });

  app.post('/invites/:token/accept', {
    config: { name: 'invite-accept' },
    schema: {
      params: inviteParams,
      response: { 200: { type: 'object', properties: { project_id: { type: 'string' }, joined: { type: 'boolean' } } } },
    },
  }, async (request) => {
    const user = await ctx.user(request);
    // One transaction: the removal check, the membership and its activity entry stand or fall
    // together, also when the same invitation is accepted twice at once.
    return store.transaction(async (s) => {
      const { inv, project } = await liveInvite(s, request.params.token);
      // A removed member comes back only through an invitation the owner made after the
      // removal: neither an older one nor one from another member lets them in.
      const removed = await s.removedAt(inv.project_id, user.id);
      if (removed !== undefined && (Date.parse(inv.created_at) <= removed || inv.invited_by !== project.owner_id) &&
          !await s.member(inv.project_id, user.id)) {
        throw forbidden('You were removed from this project; ask its owner for a new invitation');
      }
      const joined = await s.addMember(inv.project_id, user.id);
      if (joined) await s.addActivity(inv.project_id, 'member_joined', user.id, {});
      return { project_id: inv.project_id, joined };
    });
  });

  // The link the invitation dialog shares. A browser that opens it learns how to use the code;
  // the code itself is only accepted through the API, by a signed-in member of the app.
  app.get('/join/:code', {
    config: { name: 'join-page', public: true },
    schema: { params: params({ code: { type: 'string', minLength: 1, maxLength: 128 } }) },
  }, async (request, reply) => {
    const code = escapeHtml(request.params.code);
    reply
      .type('text/html; charset=utf-8')
      .header('content-security-policy', "default-src 'none'; style-src 'unsafe-inline'")
      .header('cache-control', 'no-store');
    return joinPage(code);
  });
}
