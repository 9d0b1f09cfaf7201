// Projects, tracks, members, activity and messages, invitations, the vault and take notes.
// Every project route checks membership: a non-member gets 403, an unknown project 404.
import crypto from 'node:crypto';

import { INVITE_TTL_SECS } from '../config.js';
import { isUuid } from '../db.js';
import { badRequest, forbidden, notFound } from '../errors.js';
import { body, idParam, params, ref, text } from '../schemas.js';
import { projectAccess, requireOwner } from './access.js';

const nullable = { type: ['string', 'null'] };
const timeSig = { type: 'string', pattern: '^[1-9][0-9]?/[1-9][0-9]?$' };
const bpm = { type: 'number', minimum: 20, maximum: 999 };
const sampleRate = { type: 'integer', enum: [44100, 48000, 88200, 96000] };

const projectReply = {
  type: 'object',
  $id: 'project',
  properties: {
    id: { type: 'string' },
    name: { type: 'string' },
    bpm: { type: 'number' },
    time_sig: { type: 'string' },
    sample_rate: { type: 'integer' },
    owner_id: { type: 'string' },
    description: nullable,
    genre: nullable,
    key_signature: nullable,
    allow_collaborator_flac: { type: 'boolean' },
    created_at: { type: 'string' },
  },
};
const trackReply = {
  type: 'object',
  $id: 'track',
  properties: { id: { type: 'string' }, project_id: { type: 'string' }, name: { type: 'string' }, created_at: { type: 'string' } },
};
const memberReply = {
  type: 'object',
  $id: 'member',
  properties: {
    user_id: { type: 'string' },
    display_name: { type: 'string' },
    accent_color: nullable,
    photo_url: nullable,
    primary_instrument: nullable,
    role: { type: 'string' },
    joined_at: { type: 'string' },
  },
};
const activityReply = {
  type: 'object',
  $id: 'activity-event',
  properties: {
    id: { type: 'integer' },
    event_type: { type: 'string' },
    payload: { type: 'object', additionalProperties: true },
    user_id: nullable,
    user_name: nullable,
    user_accent_color: nullable,
    created_at: { type: 'string' },
  },
};
const vaultReply = {
  type: 'object',
  $id: 'vault-take',
  properties: {
    id: { type: 'string' },
    session_id: nullable,
    track_id: { type: 'string' },
    track_name: nullable,
    recorded_at: { type: 'string' },
    recorded_by: nullable,
    recorded_by_name: nullable,
    recorded_by_accent_color: nullable,
    duration_ms: { type: 'integer' },
    sample_rate: { type: 'integer' },
    start_frame: { type: 'integer' },
    comp_pass: { type: 'integer' },
    notes: { type: 'string' },
    has_opus: { type: 'boolean' },
    has_flac: { type: 'boolean' },
    upload_status: { type: 'string' },
  },
};

const limitQuery = {
  type: 'object',
  properties: { limit: { type: 'string', pattern: '^[0-9]{1,4}$' } },
  additionalProperties: true,
};

const projectOut = (p) => ({ ...p, allow_collaborator_flac: Boolean(p.allow_collaborator_flac) });
const vaultOut = (k) => ({
  ...k,
  duration_ms: k.duration_ms ?? 0,
  start_frame: k.start_frame ?? 0,
  has_opus: Boolean(k.has_opus),
  has_flac: Boolean(k.has_flac),
});
const limitOf = (q, dflt) => Math.min(Math.max(q.limit === undefined ? dflt : Number(q.limit), 1), 500);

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

export function projectRoutes(app, ctx) {
  const { store } = ctx;
  const pid = params({ projectId: idParam });

  // The caller and its access to the project of the route.
  function access(request) {
    const user = ctx.user(request);
    const { projectId } = request.params;
    if (!isUuid(projectId)) throw notFound('project not found');
    const a = projectAccess(ctx, { ...user, scaffold: false }, projectId);
    return { user, ...a };
  }
  ctx.projectAccessOf = access;

  function trackAccess(request) {
    const user = ctx.user(request);
    const track = isUuid(request.params.trackId) ? store.track(request.params.trackId) : undefined;
    if (!track) throw notFound('track not found');
    const a = projectAccess(ctx, { ...user, scaffold: false }, track.project_id);
    return { user, track, ...a };
  }
  // Access checks run before the handlers, which find the caller's access in request.access.
  const member = async (request) => { request.access = access(request); };
  const trackMember = async (request) => { request.access = trackAccess(request); };
  ctx.projectMember = member;


  app.get('/projects', {
    config: { name: 'projects-list' },
    schema: { response: { 200: { type: 'array', items: ref('project') } } },
  }, async (request) => store.projectsOf(ctx.user(request).id).map(projectOut));

  app.post('/projects', {
    config: { name: 'projects-create' },
    schema: {
      body: body({
        name: text(200, 1),
        sample_rate: sampleRate,
        bpm,
        time_sig: timeSig,
        description: text(2000),
        genre: text(100),
        key_signature: text(32),
      }, ['name']),
      response: { 201: ref('project') },
    },
  }, async (request, reply) => {
    const user = ctx.user(request);
    const b = request.body;
    const name = b.name.trim();
    if (!name) throw badRequest('name must not be blank');
    const p = store.createProject(user.id, {
      ...b, name, sample_rate: b.sample_rate ?? 48000, bpm: b.bpm ?? 120, time_sig: b.time_sig ?? '4/4',
    });
    reply.code(201);
    return projectOut(p);
  });

  app.get('/projects/:projectId', {
    config: { name: 'project-get' },
    preHandler: member,
    schema: { params: pid, response: { 200: ref('project') } },
  }, async (request) => projectOut(request.access.project));

  app.patch('/projects/:projectId', {
    config: { name: 'project-update' },
    preHandler: member,
    schema: {
      params: pid,
      body: body({
        bpm,
        time_sig: timeSig,
        name: text(200, 1),
        description: text(2000),
        genre: text(100),
        key_signature: text(32),
        allow_collaborator_flac: { type: 'boolean' },
      }),
      response: { 200: ref('project') },
    },
  }, async (request) => {
    const a = request.access;
    const b = request.body ?? {};
    // Tempo and metre are part of the session every member drives; the rest are the owner's.
    const ownerOnly = ['name', 'description', 'genre', 'key_signature', 'allow_collaborator_flac'];
    if (ownerOnly.some((k) => b[k] !== undefined)) requireOwner(a, 'change the project settings');
    const p = store.updateProject(a.project.id, b);
    return projectOut(p);
  });

  // ---- tracks ----

  app.get('/projects/:projectId/tracks', {
    config: { name: 'tracks-list' },
    preHandler: member,
    schema: { params: pid, response: { 200: { type: 'array', items: ref('track') } } },
  }, async (request) => store.tracksOf(request.access.project.id));

  app.post('/projects/:projectId/tracks', {
    config: { name: 'tracks-create' },
    preHandler: member,
    schema: { params: pid, body: body({ name: text(200) }), response: { 201: ref('track') } },
  }, async (request, reply) => {
    const a = request.access;
    const name = (request.body?.name ?? '').trim() || `Track ${store.tracksOf(a.project.id).length + 1}`;
    const t = store.createTrack(a.project.id, name, a.user.id);
    ctx.sessions?.tracksChanged(a.project.id);
    reply.code(201);
    return t;
  });

  const tid = params({ trackId: idParam });
  app.patch('/tracks/:trackId', {
    config: { name: 'track-rename' },
    preHandler: trackMember,
    schema: { params: tid, body: body({ name: text(200, 1) }, ['name']), response: { 200: ref('track') } },
  }, async (request) => {
    const a = request.access;
    const name = request.body.name.trim();
    if (!name) throw badRequest('name must not be blank');
    const t = store.renameTrack(a.track.id, name);
    ctx.sessions?.tracksChanged(a.project.id);
    return t;
  });

  app.delete('/tracks/:trackId', {
    config: { name: 'track-delete' },
    preHandler: trackMember,
    schema: { params: tid },
  }, async (request, reply) => {
    const a = request.access;
    // A member may take back a track of their own that holds nothing yet (an import that failed
    // after its track was created); everything else is the owner's to delete.
    const ownEmpty = a.track.created_by === a.user.id && !store.trackHasTakes(a.track.id);
    if (!ownEmpty) requireOwner(a, 'delete tracks');
    for (const key of store.deleteTrack(a.track.id)) ctx.objects.remove(key);
    ctx.sessions?.tracksChanged(a.project.id);
    reply.code(204).send();
  });

  // ---- members ----

  const memberOut = (m) => ({
    user_id: m.id,
    display_name: m.display_name,
    accent_color: m.accent_color ?? null,
    photo_url: ctx.photoUrl(m),
    primary_instrument: m.primary_instrument ?? null,
    role: m.role,
    joined_at: m.joined_at,
  });

  app.get('/projects/:projectId/members', {
    config: { name: 'members-list' },
    preHandler: member,
    schema: { params: pid, response: { 200: { type: 'array', items: ref('member') } } },
  }, async (request) => store.membersOf(request.access.project.id).map(memberOut));

  app.delete('/projects/:projectId/members/:userId', {
    config: { name: 'member-remove' },
    preHandler: member,
    schema: { params: params({ projectId: idParam, userId: idParam }) },
  }, async (request, reply) => {
    const a = request.access;
    requireOwner(a, 'remove members');
    const { userId } = request.params;
    if (userId === a.project.owner_id) throw badRequest('The project owner cannot be removed');
    if (!isUuid(userId) || !store.removeMember(a.project.id, userId)) throw notFound('member not found');
    store.addActivity(a.project.id, 'member_removed', userId, { removed_by: a.user.id });
    ctx.sessions?.memberRemoved(a.project.id, userId);
    ctx.talkbackRemoved?.(a.project.id, userId);
    reply.code(204).send();
  });

  // ---- activity and messages ----

  const activityOut = (e) => ({
    id: e.seq,
    event_type: e.event_type,
    payload: JSON.parse(e.payload),
    user_id: e.user_id,
    user_name: e.user_name ?? null,
    user_accent_color: e.user_accent_color ?? null,
    created_at: e.created_at,
  });

  app.get('/projects/:projectId/activity', {
    config: { name: 'activity-list' },
    preHandler: member,
    schema: { params: pid, querystring: limitQuery, response: { 200: { type: 'array', items: ref('activity-event') } } },
  }, async (request) => store.activityOf(request.access.project.id, limitOf(request.query, 50)).map(activityOut));

  app.post('/projects/:projectId/messages', {
    config: { name: 'message-post' },
    preHandler: member,
    schema: { params: pid, body: body({ text: text(4000, 1) }, ['text']) },
  }, async (request, reply) => {
    const a = request.access;
    const t = request.body.text.trim();
    if (!t) throw badRequest('text must not be blank');
    store.addActivity(a.project.id, 'message', a.user.id, { text: t });
    reply.code(204).send();
  });

  // ---- invitations ----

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
    store.createInvite(a.project.id, a.user.id, code, token, expires);
    reply.code(201);
    return { short_code: code, token, expires_at: new Date(expires * 1000).toISOString() };
  });

  const inviteParams = params({ token: { type: 'string', minLength: 1, maxLength: 128 } });
  // Unknown and expired codes get the same answer.
  const liveInvite = (token) => {
    const inv = store.invite(token);
    if (!inv || !store.project(inv.project_id)) throw notFound('This invite is invalid or has expired.');
    return inv;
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
    const inv = liveInvite(request.params.token);
    return {
      invited_by: store.userById(inv.invited_by)?.display_name ?? 'Someone',
      project_name: store.project(inv.project_id).name,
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
    const user = ctx.user(request);
    const inv = liveInvite(request.params.token);
    // Removal outlives the invitations made before it; the owner may invite them again.
    const removed = store.removedAt(inv.project_id, user.id);
    if (removed !== undefined && Date.parse(inv.created_at) <= removed &&
        !store.member(inv.project_id, user.id)) {
      throw forbidden('You were removed from this project; ask its owner for a new invitation');
    }
    const joined = store.addMember(inv.project_id, user.id);
    if (joined) store.addActivity(inv.project_id, 'member_joined', user.id, {});
    return { project_id: inv.project_id, joined };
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

  // ---- vault and notes ----

  app.get('/projects/:projectId/vault', {
    config: { name: 'vault' },
    preHandler: member,
    schema: { params: pid, response: { 200: { type: 'array', items: ref('vault-take') } } },
  }, async (request) => store.vaultOf(request.access.project.id).map(vaultOut));

  app.get('/projects/:projectId/vault/recent', {
    config: { name: 'vault-recent' },
    preHandler: member,
    schema: { params: pid, querystring: limitQuery, response: { 200: { type: 'array', items: ref('vault-take') } } },
  }, async (request) => store.vaultOf(request.access.project.id, limitOf(request.query, 10)).map(vaultOut));

  app.patch('/takes/:takeId/notes', {
    config: { name: 'take-notes' },
    preHandler: ctx.takeMember,
    schema: { params: params({ takeId: idParam }), body: body({ notes: text(4000) }, ['notes']) },
  }, async (request, reply) => {
    const { row } = request.access;
    store.setNotes(row.id, request.body.notes);
    reply.code(204).send();
  });

}

// The reply records of this area that routes refer to by $ref.
export const sharedSchemas = [projectReply, trackReply, memberReply, vaultReply, activityReply];
