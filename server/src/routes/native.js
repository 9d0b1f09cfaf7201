// The requests the native half makes: take registration, take list, status update and download
// URLs. The folder store's own storage routes are in storage.js.
import { MIN_FLAC_BYTES, MIN_OPUS_BYTES, PRESIGN_TTL_SECS } from '../config.js';
import { isUuid, remoteTake } from '../db.js';
import { HttpError, badRequest, forbidden, notFound } from '../errors.js';
import { contentTypeOfKey } from '../storage.js';
import { learnObject } from '../objects/learn.js';
import { idParam, params, ref } from '../schemas.js';
import { projectAccess } from './access.js';

const STATUS_WORDS = ['pending', 'proxy_ready', 'ready', 'failed'];
// A take's status only moves forward: announced with its proxy, and then with its master, it
// never goes back (the others have fetched it by then); "pending" and "failed" both come first.
const STATUS_STEP = { pending: 0, failed: 0, proxy_ready: 1, ready: 2 };
const STATUSES_UP_TO = (status) => STATUS_WORDS.filter((w) => STATUS_STEP[w] <= STATUS_STEP[status]);

const takeReply = {
  type: 'object',
  $id: 'take',
  properties: {
    id: { type: 'string' },
    track_id: { type: 'string' },
    wav_key: { type: 'string' },
    opus_key: { type: ['string', 'null'] },
    duration_ms: { type: 'integer' },
    sample_rate: { type: 'integer' },
    start_frame: { type: ['integer', 'null'] },
    upload_status: { type: 'string' },
    recorded_at: { type: 'string' },
  },
  required: ['id', 'track_id', 'wav_key', 'opus_key', 'duration_ms', 'sample_rate', 'start_frame',
    'upload_status', 'recorded_at'],
};

// An id the native tests make up (any text) is accepted only on their own project ids; anything
// else must be a UUID. Text that is not well-formed Unicode is refused everywhere.
function checkTakeId(id, scaffold) {
  if (!id.isWellFormed()) throw badRequest('take_id is not well-formed text');
  if (!scaffold && !isUuid(id)) throw badRequest('take_id must be a lower-case hyphenated UUID');
  return id;
}

// Whether a take with this status was announced with its object of `format`: the Opus proxy
// from proxy_ready on, the FLAC master with ready.
const ANNOUNCED_WITH = { opus: ['proxy_ready', 'ready'], flac: ['ready'] };
const announcedWith = (format, status) => ANNOUNCED_WITH[format].includes(status);

export function nativeRoutes(app, ctx) {
  const { store } = ctx;

  // The track a take request names: a track of the project, or on the native tests' project ids
  // any text.
  async function trackOf(access, trackId) {
    if (access.scaffold) {
      if (!trackId.isWellFormed()) throw badRequest('track id is not well-formed text');
      return { id: trackId, name: trackId };
    }
    const track = await store.track(trackId);
    if (!track || track.project_id !== access.project.id) throw notFound('track not found');
    return track;
  }

  // The native half uploads the proxy as audio/ogg and the master as audio/flac: a bucket takes
  // only that type on the URL.
  const uploadUrl = (key, user) => ctx.objects.putUrl(key, { user, contentType: contentTypeOfKey(key) });

  app.post('/projects/:projectId/tracks/:trackId/takes', {
    config: { name: 'register' },
    schema: {
      params: params({ projectId: idParam, trackId: idParam }),
      body: {
        type: 'object',
        properties: {
          take_id: idParam,
          sample_rate: { type: 'integer', minimum: 1, maximum: 1000000 },
          duration_ms: { type: ['integer', 'null'], minimum: 0 },
          start_frame: { type: 'integer', minimum: 0 },
        },
        required: ['take_id', 'sample_rate'],
        additionalProperties: false,
      },
      response: {
        '2xx': {
          type: 'object',
          properties: {
            take_id: { type: 'string' },
            opus_upload_url: { type: 'string' },
            flac_upload_url: { type: 'string' },
          },
        },
      },
    },
  }, async (request, reply) => {
    const user = await ctx.user(request);
    const access = await projectAccess(ctx, user, request.params.projectId);
    const track = await trackOf(access, request.params.trackId);
    const b = request.body;
    const takeId = checkTakeId(b.take_id, access.scaffold);
    // The registration and its activity entry are one transaction.
    const r = await store.transaction(async (s) => {
      const reg = await s.register(request.params.projectId, track.id, {
        take_id: takeId,
        sample_rate: b.sample_rate,
        duration_ms: b.duration_ms,
        start_frame: b.start_frame,
        recorded_by: user.id,
        session_id: ctx.sessions?.current(request.params.projectId) ?? null,
      });
      if (reg.created && !access.scaffold) {
        await s.addActivity(access.project.id, 'take_recorded', user.id,
          { track_name: track.name, track_id: track.id, take_id: reg.row.id });
      }
      return reg;
    });
    // A take is its recorder's: nobody else may register it again (and so get its upload URLs).
    if (r.notRecorder) throw forbidden('Only the member who recorded this take can register it again');
    if (r.conflict) throw new HttpError(409, 'take id already registered on another track');
    reply.code(r.created ? 201 : 200);
    return {
      take_id: r.row.id,
      opus_upload_url: await uploadUrl(r.row.opus_object, user.id),
      flac_upload_url: await uploadUrl(r.row.flac_object, user.id),
    };
  });

  app.get('/projects/:projectId/tracks/:trackId/takes', {
    config: { name: 'list' },
    schema: {
      params: params({ projectId: idParam, trackId: idParam }),
      response: { 200: { type: 'array', items: ref('take') } },
    },
  }, async (request) => {
    const user = await ctx.user(request);
    const access = await projectAccess(ctx, user, request.params.projectId);
    const track = await trackOf(access, request.params.trackId);
    return (await store.takesOfTrack(request.params.projectId, track.id)).map(remoteTake);
  });

  // A take and the caller's access to its project.
  async function takeAccess(request) {
    const user = await ctx.user(request);
    const row = await store.take(request.params.takeId);
    if (!row) throw notFound('take not found');
    const access = await projectAccess(ctx, user, row.project_id);
    return { user, row, access };
  }
  ctx.takeAccess = takeAccess;
  // The take routes check access before their handlers, which find it in request.access.
  const takeMember = async (request) => { request.access = await takeAccess(request); };
  ctx.takeMember = takeMember;

  app.patch('/takes/:takeId/status', {
    config: { name: 'status' },
    preHandler: takeMember,
    schema: {
      params: params({ takeId: idParam }),
      body: {
        type: 'object',
        properties: { status: { type: 'string', enum: STATUS_WORDS } },
        required: ['status'],
        additionalProperties: false,
      },
      response: {
        200: { type: 'object', properties: { id: { type: 'string' }, upload_status: { type: 'string' } } },
      },
    },
  }, async (request) => {
    let { row } = request.access;
    const { user } = request.access;
    if (row.recorded_by && row.recorded_by !== user.id) {
      throw forbidden('Only the member who recorded this take can change its status');
    }
    const { status } = request.body;
    // Straight to a bucket: each object is looked at now and checked (a master that breaks the
    // rules is deleted but does not hold up the proxy's announcement).
    if (ctx.objects.learnsByHead && (status === 'proxy_ready' || status === 'ready')) {
      await learnObject(ctx, row.opus_object, { frozen: announcedWith('opus', row.upload_status) });
      const master = learnObject(ctx, row.flac_object, { frozen: announcedWith('flac', row.upload_status) });
      await (status === 'ready' ? master : master.catch(() => {}));
      row = await store.take(row.id);
    }
    // An object counts only when it can be a file of its kind at all: an empty or cut upload
    // must not be announced as audio the others can fetch.
    const sizeOf = async (key) => (await store.object(key))?.size ?? 0;
    const opusOk = row.has_opus && await sizeOf(row.opus_object) >= MIN_OPUS_BYTES;
    const flacOk = row.has_flac && await sizeOf(row.flac_object) >= MIN_FLAC_BYTES;
    if (status === 'proxy_ready' && !opusOk) {
      throw new HttpError(409, row.has_opus
        ? `the Opus proxy of this take is smaller than any Ogg Opus file (${MIN_OPUS_BYTES} bytes)`
        : 'the Opus proxy of this take has not been uploaded');
    }
    // Ready means the master is there for those who may fetch it.
    if (status === 'ready' && !flacOk) {
      let why = 'the FLAC master of this take has not been uploaded';
      if (!row.has_opus && !row.has_flac) why = 'no audio of this take has been uploaded';
      else if (!opusOk) why = 'the uploaded audio of this take is smaller than any Ogg Opus or FLAC file';
      else if (row.has_flac) why = `the FLAC master of this take is smaller than any FLAC file (${MIN_FLAC_BYTES} bytes)`;
      throw new HttpError(409, why);
    }
    // Checked and set at once: of two requests at the same time, a later status is never undone.
    // A take that is further on already stays so and says so (an upload run again after a crash
    // marks its proxy again, which is true and changes nothing).
    if (!await store.setStatus(row.id, status, STATUSES_UP_TO(status))) {
      return { id: row.id, upload_status: (await store.take(row.id))?.upload_status ?? status };
    }
    ctx.sessions?.takeStatusChanged(row.project_id, row.id, row.track_id, status);
    return { id: row.id, upload_status: status };
  });

  app.get('/takes/:takeId/download-url', {
    config: { name: 'download-url' },
    preHandler: takeMember,
    schema: {
      params: params({ takeId: idParam }),
      querystring: {
        type: 'object',
        properties: { format: { type: 'string', maxLength: 64 } },
        additionalProperties: true,
      },
      response: {
        200: {
          type: 'object',
          properties: { download_url: { type: 'string' }, expires_in_secs: { type: 'integer' } },
        },
      },
    },
  }, async (request) => {
    let { row } = request.access;
    const { access, user } = request.access;
    const { format } = request.query;
    if (format === 'flac') {
      const allowed = access.role === 'owner' || Boolean(access.project?.allow_collaborator_flac);
      if (!allowed) {
        throw forbidden('Only the project owner may download FLAC masters of this project');
      }
    } else if (format !== 'opus') {
      throw badRequest('format must be opus or flac');
    }
    const [has, key] = format === 'opus' ? ['has_opus', row.opus_object] : ['has_flac', row.flac_object];
    // An upload straight to a bucket is known once asked for, and looked at again each time: it
    // must still be the object its take was announced with.
    if (ctx.objects.learnsByHead) {
      await learnObject(ctx, key, { frozen: announcedWith(format, row.upload_status) });
      row = await store.take(row.id);
    }
    if (!row[has]) throw notFound(format === 'opus' ? 'opus proxy not uploaded' : 'flac master not uploaded');
    const url = await ctx.objects.getUrl(key, { user: user.id, contentType: contentTypeOfKey(key) });
    return { download_url: url, expires_in_secs: PRESIGN_TTL_SECS };
  });
}

export const sharedSchemas = [takeReply];
