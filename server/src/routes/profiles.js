// Profiles: the signed-in user's own (read, update, photo upload) and other users' public ones.
import crypto from 'node:crypto';

import { MAX_PHOTO_BYTES, PHOTO_TYPES, PHOTO_UPLOAD_TTL_SECS } from '../config.js';
import { PROFILE_LIST_FIELDS, PROFILE_TEXT_FIELDS, isUuid, profileOf } from '../db.js';
import { HttpError, badRequest, notFound } from '../errors.js';
import { body, idParam, params, ref, text } from '../schemas.js';
import { adoptUploadedPhoto, photoUploadKey } from '../objects/learn.js';

const CLEARED_WHEN_LEFT_OUT = PROFILE_TEXT_FIELDS.filter((k) => k !== 'display_name' && k !== 'accent_color');

const tagList = { type: 'array', maxItems: 32, items: text(64, 1) };
const nullable = { type: ['string', 'null'] };

export const profileReply = {
  type: 'object',
  $id: 'profile',
  properties: {
    id: { type: 'string' },
    display_name: { type: 'string' },
    accent_color: nullable,
    photo_url: nullable,
    full_legal_name: nullable,
    location: nullable,
    bio: nullable,
    primary_instrument: nullable,
    additional_instruments: { type: 'array', items: { type: 'string' } },
    roles: { type: 'array', items: { type: 'string' } },
    ipn: nullable,
    isni: nullable,
    ipi: nullable,
    created_at: { type: 'string' },
  },
};

const updateBody = body({
  display_name: text(100, 1),
  accent_color: { type: 'string', pattern: '^#[0-9a-fA-F]{6}$' },
  full_legal_name: text(200),
  location: text(200),
  bio: text(2000),
  primary_instrument: text(64),
  additional_instruments: tagList,
  roles: tagList,
  ipn: text(64),
  isni: text(64),
  ipi: text(64),
});

export function profileRoutes(app, ctx) {
  const { store } = ctx;
  // The photo's address: a presigned GET of its object, fetched without authorisation.
  const photoUrl = async (row) => (row.photo_key ? ctx.objects.getUrl(row.photo_key) : null);
  ctx.photoUrl = photoUrl;
  const reply = async (row) => ({ ...profileOf(row), photo_url: await photoUrl(row) });

  // A photo put straight into a bucket becomes the user's when they next read their profile, as
  // the page does after an upload.
  app.get('/profile', {
    config: { name: 'profile-get' },
    schema: { response: { 200: ref('profile') } },
  }, async (request) => reply(await adoptUploadedPhoto(ctx, await ctx.user(request))));

  app.patch('/profile', {
    config: { name: 'profile-update' },
    schema: { body: updateBody, response: { 200: ref('profile') } },
  }, async (request) => {
    const user = await ctx.user(request);
    const fields = {};
    for (const k of [...PROFILE_TEXT_FIELDS, ...PROFILE_LIST_FIELDS]) {
      if (request.body?.[k] !== undefined) fields[k] = request.body[k];
    }
    // The edit screen sends its whole form and leaves a text field the user emptied out of it:
    // an optional text left out is cleared. The name, the colour and the lists are kept.
    for (const k of CLEARED_WHEN_LEFT_OUT) {
      if (fields[k] === undefined) fields[k] = null;
    }
    if (fields.display_name !== undefined) {
      fields.display_name = fields.display_name.trim();
      if (!fields.display_name) throw badRequest('display_name must not be blank');
    }
    await store.updateProfile(user.id, fields);
    return reply(await store.userById(user.id));
  });

  // The page says what it will put (its type and size): the URL is made out for that image only,
  // and the store refuses any other body.
  app.post('/profile/photo-upload-url', {
    config: { name: 'profile-photo-url' },
    schema: {
      body: {
        type: ['object', 'null'],
        properties: { content_type: text(100, 1), size: { type: 'integer', minimum: 0 } },
        additionalProperties: false,
      },
      response: {
        200: { type: 'object', properties: { upload_url: { type: 'string' }, photo_key: { type: 'string' } } },
      },
    },
  }, async (request) => {
    const user = await ctx.user(request);
    const { content_type: contentType, size } = request.body ?? {};
    // Without them the URL could be signed for nothing but the key: any body of any type.
    if (contentType === undefined || size === undefined) throw badRequest('give the image\'s content_type and size');
    if (size > MAX_PHOTO_BYTES) throw new HttpError(413, `a profile photo may be at most ${MAX_PHOTO_BYTES} bytes`);
    if (!PHOTO_TYPES.includes(contentType.toLowerCase())) {
      throw new HttpError(415, `a profile photo must be one of ${PHOTO_TYPES.join(', ')}`);
    }
    const key = `profiles/${user.id}/photo-${crypto.randomBytes(8).toString('hex')}`;
    await photoUploadKey(ctx, user, key);
    const url = await ctx.objects.putUrl(key, { ttlSecs: PHOTO_UPLOAD_TTL_SECS, contentType, contentLength: size });
    return { upload_url: url, photo_key: key };
  });

  async function otherUser(request) {
    await ctx.user(request);
    const { userId } = request.params;
    const row = isUuid(userId) ? await store.userById(userId) : undefined;
    if (!row) throw notFound('user not found');
    return row;
  }

  app.get('/profiles/:userId', {
    config: { name: 'profile-view' },
    schema: { params: params({ userId: idParam }), response: { 200: ref('profile') } },
  }, async (request) => reply(await otherUser(request)));

  // The projects a user is credited on, as far as the caller shares them.
  app.get('/profiles/:userId/credits', {
    config: { name: 'profile-credits' },
    schema: {
      params: params({ userId: idParam }),
      response: {
        200: {
          type: 'object',
          properties: {
            projects: {
              type: 'array',
              items: {
                type: 'object',
                properties: {
                  project_id: { type: 'string' },
                  project_name: { type: 'string' },
                  role: { type: 'string' },
                  take_count: { type: 'integer' },
                  session_count: { type: 'integer' },
                },
              },
            },
          },
        },
      },
    },
  }, async (request) => {
    const viewer = await ctx.user(request);
    const row = await otherUser(request);
    return { projects: await store.creditsOf(row.id, viewer.id) };
  });
}

// The reply records of this area that routes refer to by $ref.
export const sharedSchemas = [profileReply];
