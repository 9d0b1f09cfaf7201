// Projects, tracks, members, activity and messages (invitations and the vault stand beside).
// Every project route checks membership: a non-member gets 403, an unknown project 404.

import { PRESIGN_TTL_SECS } from '../config.js';
import { isUuid } from '../db.js';
import { badRequest, notFound } from '../errors.js';
import { body, idParam, params, ref, text } from '../schemas.js';
import { projectAccess, requireOwner } from './access.js';

export const nullable = { type: ['string', 'null'] };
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

export const limitQuery = {
  type: 'object',
  properties: { limit: { type: 'string', pattern: '^[0-9]{1,4}$' } },
  additionalProperties: true,
};

const projectOut = (p) => ({ ...p, allow_collaborator_flac: Boolean(p.allow_collaborator_flac) });
export const limitOf = (q, dflt) => Math.min(Math.max(q.limit === undefined ? dflt : Number(q.limit), 1), 500);


export function projectRoutes(app, ctx) {
  const { store } = ctx;
  const pid = params({ projectId: idParam });

  // The caller and its access to the project of the route.
  async function access(request) {
    const user = await ctx.user(request);
    const { projectId } = request.params;
    if (!isUuid(projectId)) throw notFound('project not found');
    const a = await projectAccess(ctx, { ...user, scaffold: false }, projectId);
    return { user, ...a };
  }
  ctx.projectAccessOf = access;

  async function trackAccess(request) {
    const user = await ctx.user(request);
    const track = isUuid(request.params.trackId) ? await store.track(request.params.trackId) : undefined;
    if (!track) throw notFound('track not found');
    const a = await projectAccess(ctx, { ...user, scaffold: false }, track.project_id);
    return { user, track, ...a };
  }
  // Access checks run before the handlers, which find the caller's access in request.access.
  const member = async (request) => { request.access = await access(request); };
  const trackMember = async (request) => { request.access = await trackAccess(request); };
  ctx.projectMember = member;


  app.get('/projects', {
    config: { name: 'projects-list' },
    schema: { response: { 200: { type: 'array', items: ref('project') } } },
  }, async (request) => (await store.projectsOf((await ctx.user(request)).id)).map(projectOut));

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
    const user = await ctx.user(request);
    const b = request.body;
    const name = b.name.trim();
    if (!name) throw badRequest('name must not be blank');
    const p = await store.createProject(user.id, {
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
    const p = await store.updateProject(a.project.id, b);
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
    const name = (request.body?.name ?? '').trim() || `Track ${(await store.tracksOf(a.project.id)).length + 1}`;
    const t = await store.createTrack(a.project.id, name, a.user.id);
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
    const t = await store.renameTrack(a.track.id, name);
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
    const ownEmpty = a.track.created_by === a.user.id && !await store.trackHasTakes(a.track.id);
    if (!ownEmpty) requireOwner(a, 'delete tracks');
    const keys = await store.deleteTrack(a.track.id);
    for (const key of keys) await ctx.objects.remove(key);
    // A bucket takes uploads with the URLs handed out until they expire: what they put back then
    // is deleted once more.
    if (ctx.objects.learnsByHead) await store.schedulePurge(keys, PRESIGN_TTL_SECS);
    ctx.sessions?.tracksChanged(a.project.id);
    reply.code(204).send();
  });

  // ---- members ----

  const memberOut = async (m) => ({
    user_id: m.id,
    display_name: m.display_name,
    accent_color: m.accent_color ?? null,
    photo_url: await ctx.photoUrl(m),
    primary_instrument: m.primary_instrument ?? null,
    role: m.role,
    joined_at: m.joined_at,
  });

  app.get('/projects/:projectId/members', {
    config: { name: 'members-list' },
    preHandler: member,
    schema: { params: pid, response: { 200: { type: 'array', items: ref('member') } } },
  }, async (request) => Promise.all((await store.membersOf(request.access.project.id)).map(memberOut)));

  app.delete('/projects/:projectId/members/:userId', {
    config: { name: 'member-remove' },
    preHandler: member,
    schema: { params: params({ projectId: idParam, userId: idParam }) },
  }, async (request, reply) => {
    const a = request.access;
    requireOwner(a, 'remove members');
    const { userId } = request.params;
    if (userId === a.project.owner_id) throw badRequest('The project owner cannot be removed');
    if (!isUuid(userId) || !await store.removeMember(a.project.id, userId, { removed_by: a.user.id })) {
      throw notFound('member not found');
    }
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
  }, async (request) => (await store.activityOf(request.access.project.id, limitOf(request.query, 50))).map(activityOut));

  app.post('/projects/:projectId/messages', {
    config: { name: 'message-post' },
    preHandler: member,
    schema: { params: pid, body: body({ text: text(4000, 1) }, ['text']) },
  }, async (request, reply) => {
    const a = request.access;
    const t = request.body.text.trim();
    if (!t) throw badRequest('text must not be blank');
    await store.addActivity(a.project.id, 'message', a.user.id, { text: t });
    reply.code(204).send();
  });

}

// The reply records of this area that routes refer to by $ref.
export const sharedSchemas = [projectReply, trackReply, memberReply, activityReply];
