// The vault: a project's takes as members browse them, and the notes on a take.
import { body, idParam, params, ref, text } from '../schemas.js';
import { limitOf, limitQuery, nullable } from './projects.js';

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

const vaultOut = (k) => ({
  ...k,
  duration_ms: k.duration_ms ?? 0,
  start_frame: k.start_frame ?? 0,
  has_opus: Boolean(k.has_opus),
  has_flac: Boolean(k.has_flac),
});

export function vaultRoutes(app, ctx) {
  const { store } = ctx;
  const pid = params({ projectId: idParam });
  const member = ctx.projectMember;

  app.get('/projects/:projectId/vault', {
    config: { name: 'vault' },
    preHandler: member,
    schema: { params: pid, response: { 200: { type: 'array', items: ref('vault-take') } } },
  }, async (request) => (await store.vaultOf(request.access.project.id)).map(vaultOut));

  app.get('/projects/:projectId/vault/recent', {
    config: { name: 'vault-recent' },
    preHandler: member,
    schema: { params: pid, querystring: limitQuery, response: { 200: { type: 'array', items: ref('vault-take') } } },
  }, async (request) => (await store.vaultOf(request.access.project.id, limitOf(request.query, 10))).map(vaultOut));

  app.patch('/takes/:takeId/notes', {
    config: { name: 'take-notes' },
    preHandler: ctx.takeMember,
    schema: { params: params({ takeId: idParam }), body: body({ notes: text(4000) }, ['notes']) },
  }, async (request, reply) => {
    const { row } = request.access;
    await store.setNotes(row.id, request.body.notes);
    reply.code(204).send();
  });
}

// The reply records of this area that routes refer to by $ref.
export const sharedSchemas = [vaultReply];
