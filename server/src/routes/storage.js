// The folder store's side of the presigned URLs: the PUT and GET that the native half and the
// page make with them, when the objects live in the data folder.
import { pipeline } from 'node:stream/promises';
import fs from 'node:fs';

import { MAX_OBJECT_BYTES, MAX_PHOTO_BYTES, PHOTO_TYPES } from '../config.js';
import { HttpError, forbidden, notFound } from '../errors.js';
import { appendBody } from '../testctl.js';
import { contentTypeOfKey } from '../storage.js';
import { params, ref } from '../schemas.js';

// A transfer that moves fewer than `minTransferBytes` in a window of `minTransferWindowMs` (a
// client that stalls mid-upload or stops reading) is cut, so it holds neither a file nor a
// connection.
function guardTransferRate(request, reply, { minTransferBytes, minTransferWindowMs }) {
  const sock = request.raw.socket;
  if (!sock) return;
  const moved = () => sock.bytesRead + sock.bytesWritten;
  let last = moved();
  const timer = setInterval(() => {
    const now = moved();
    if (now - last < minTransferBytes) {
      clearInterval(timer);
      sock.destroy();
    }
    last = now;
  }, minTransferWindowMs);
  timer.unref();
  reply.raw.once('close', () => clearInterval(timer));
}

// The folder store's side of the presigned URLs.
export function storageRoutes(app, ctx) {
  const { store } = ctx;
  const objects = ctx.objects.disk;

  // A valid URL is not enough for a take's audio: the user it was made out to must still be a
  // member of the take's project, and only the take's recorder uploads it. A take that no longer
  // exists (its track was deleted) has nothing to store or fetch.
  // Answers the { type, size } the URL is bound to, or null.
  async function checkAccess(method, key, query) {
    const { why, user, body } = ctx.presigner.check(method, key, query);
    if (why) throw forbidden(why);
    if (key.startsWith('profiles/')) return body;
    const take = await store.takeOfObject(key);
    if (!take) throw notFound('no such take');
    const project = await store.project(take.project_id);
    if (!user || (project && !await store.member(project.id, user))) {
      throw forbidden('this URL no longer gives access to the take');
    }
    if (method === 'PUT' && take.recorded_by && take.recorded_by !== user) {
      throw forbidden('only the member who recorded this take can upload it');
    }
    return body;
  }
  app.addHook('onRequest', async (request, reply) => guardTransferRate(request, reply, ctx.limits));
  // Object bodies are streamed to disk by the handler, whatever their type.
  app.removeAllContentTypeParsers();
  app.addContentTypeParser('*', (_request, _payload, done) => done(null));

  const keyParams = params({ key: { type: 'string', minLength: 1, maxLength: 2048 } });

  app.put('/storage/:key', {
    config: { name: 'storage-put' },
    schema: { params: keyParams },
  }, async (request, reply) => {
    const { key } = request.params;
    const bound = await checkAccess('PUT', key, request.query);
    const photoOwner = /^profiles\/([0-9a-f-]{36})\/photo-[0-9a-f]+$/.exec(key)?.[1];
    const contentType = request.headers['content-type']?.split(';')[0].trim().toLowerCase();
    if (photoOwner && !PHOTO_TYPES.includes(contentType)) {
      throw new HttpError(415, `a profile photo must be one of ${PHOTO_TYPES.join(', ')}`);
    }
    const limit = photoOwner ? MAX_PHOTO_BYTES : MAX_OBJECT_BYTES;
    const declared = Number(request.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      throw new HttpError(413, `object larger than ${limit} bytes`);
    }
    // A photo's URL is signed for one image, its type and its exact size, as a bucket's is: any
    // other body is refused before a byte is stored.
    if (photoOwner) {
      if (!bound) throw forbidden('this URL is not signed for an image');
      if (contentType !== bound.type.toLowerCase()) throw forbidden(`this URL is signed for ${bound.type} only`);
      if (request.headers['content-length'] === undefined || declared !== bound.size) {
        throw forbidden(`this URL is signed for a body of ${bound.size} bytes only`);
      }
    }
    const w = objects.writer(key, limit);
    request.raw.on('data', (chunk) => appendBody(request.ctlEntry, chunk));
    try {
      await pipeline(request.raw, ...w.streams);
      await w.commit();
    } catch (e) {
      await w.abort();
      throw e;
    }
    await store.objectStored(key, w.size(), contentType);
    if (photoOwner) {
      const replaced = await store.setPhoto(photoOwner, key);
      if (replaced) {
        objects.remove(replaced);
        await store.dropObject(replaced);
      }
    }
    reply.code(200).header('content-length', '0').send();
  });

  app.get('/storage/:key', {
    config: { name: 'storage-get' },
    schema: { params: keyParams },
  }, async (request, reply) => {
    const { key } = request.params;
    await checkAccess('GET', key, request.query);
    const st = objects.stat(key);
    if (!st) throw notFound('no such object');
    const type = key.startsWith('profiles/') ? (await store.object(key))?.content_type : contentTypeOfKey(key);
    reply.header('content-type', type ?? 'application/octet-stream')
      .header('accept-ranges', 'bytes')
      .header('x-content-type-options', 'nosniff');
    // One byte range, as media players ask for ("bytes=a-b", "bytes=a-", "bytes=-n").
    const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? '');
    if (range && (range[1] || range[2]) && st.size > 0) {
      let start = range[1] ? Number(range[1]) : Math.max(0, st.size - Number(range[2]));
      const end = range[1] && range[2] ? Math.min(Number(range[2]), st.size - 1) : st.size - 1;
      if (start > end || start >= st.size) {
        return reply.code(416).header('content-range', `bytes */${st.size}`).send();
      }
      start = Math.max(0, start);
      reply.code(206)
        .header('content-range', `bytes ${start}-${end}/${st.size}`)
        .header('content-length', String(end - start + 1));
      return reply.send(fs.createReadStream(objects.file(key), { start, end }));
    }
    reply.code(200).header('content-length', String(st.size));
    return reply.send(fs.createReadStream(objects.file(key)));
  });
}

// The reply records of this area that routes refer to by $ref.
