// What a bucket holds, told to the store. Uploads to a bucket never pass through this server, so
// the objects table learns of them when it matters: when a take is marked as having audio, when
// a download URL is asked for, and when a user reads their own profile after a photo upload. The
// folder store's PUT route records (and checks) its objects itself; there these do nothing.
import { MAX_PHOTO_BYTES, PHOTO_TYPES, PHOTO_UPLOAD_TTL_SECS } from '../config.js';
import { HttpError } from '../errors.js';
import { contentTypeOfKey } from '../storage.js';

const essence = (type) => (typeof type === 'string' ? type.split(';')[0].trim().toLowerCase() : null);
const nameOf = (key) => (key.endsWith('.flac') ? 'the FLAC master of this take' : 'the Opus proxy of this take');

// Records the take object under `key` with its size, type and tag when the bucket has it, once it
// is checked: of its key's type, at most the largest take object (2 GiB), and, once its take was announced with
// it (`frozen`), the very object that was then (a recorder's upload URL stays valid a while). An
// object that breaks these is deleted and counts no more, and the refusal is thrown.
export async function learnObject(ctx, key, { frozen = false } = {}) {
  if (!ctx.objects.learnsByHead) return;
  const found = await ctx.objects.head(key);
  if (!found) return;
  const type = essence(found.contentType);
  const want = contentTypeOfKey(key);
  const was = await ctx.store.object(key);
  const max = ctx.limits.maxObjectBytes;
  let refusal = null;
  if (found.size > max) {
    refusal = new HttpError(413, `${nameOf(key)} is larger than ${max} bytes; it was deleted`);
  } else if (type !== want) {
    refusal = new HttpError(415, `${nameOf(key)} was stored as ${type ?? 'no type'}, not ${want}; it was deleted`);
  } else if (frozen && was?.etag && found.etag !== was.etag) {
    refusal = new HttpError(409, `${nameOf(key)} was replaced after it was marked ready; it was deleted`);
  }
  if (refusal) {
    await ctx.objects.remove(key);
    await ctx.store.forgetObject(key);
    throw refusal;
  }
  if (!was || was.etag !== found.etag || was.size !== found.size) await ctx.store.objectStored(key, found.size, type, found.etag);
}

// Hands out the key of a new photo upload. With a bucket the server will not see the upload
// arrive, so it remembers the key; an earlier upload that was never looked at goes, and this one
// goes too once its URL has expired unless a read of the profile has adopted it by then (the
// adoption copies it, so the copy is what stays).
export async function photoUploadKey(ctx, user, key) {
  if (!ctx.objects.learnsByHead) return;
  if (user.photo_upload_key && user.photo_upload_key !== user.photo_key) await ctx.objects.remove(user.photo_upload_key);
  await ctx.store.setPhotoUpload(user.id, key);
  await ctx.store.schedulePurge([key], PHOTO_UPLOAD_TTL_SECS);
}

// The photo uploaded straight to a bucket becomes the user's photo when it is an image of an
// accepted type and size. What every member is then given is a copy the server makes, with the
// checked type, which no upload URL can write; the upload itself is deleted (and once more when
// its URL has expired), and so is the photo it replaces. Anything else is deleted. An upload that
// has not arrived yet stays expected. Answers the user's row, changed or not.
//
// Reads of the profile at once (the page and its account menu read it together after an upload)
// each come here with the same upload, and the first to have copied it deletes it: an upload gone
// while its copy is there was taken by a read beside this one, and this one answers with that
// copy too. Which read makes it the photo is settled in the store (adoptPhoto), once.
export async function adoptUploadedPhoto(ctx, user) {
  const key = user.photo_upload_key;
  if (!ctx.objects.learnsByHead || !key) return user;
  const copyKey = key.replace(/\/photo-([^/]+)$/, '/shown-$1');
  const fits = (object) => object.size <= MAX_PHOTO_BYTES && PHOTO_TYPES.includes(essence(object.contentType));
  const found = await ctx.objects.head(key);
  if (found && fits(found)) await ctx.objects.copy(key, copyKey, essence(found.contentType));
  const copied = await ctx.objects.head(copyKey);
  if (!found && !copied) return user;
  // The upload may have been replaced between the look and the copy: the copy is checked too.
  const shown = copied && (!found || fits(found)) && fits(copied)
    ? { key: copyKey, size: copied.size, contentType: essence(copied.contentType) } : null;
  await ctx.objects.remove(key);
  await ctx.store.schedulePurge([key], PHOTO_UPLOAD_TTL_SECS);
  const { photoKey, replaced } = await ctx.store.adoptPhoto(user.id, key, shown);
  // Once adoptPhoto has settled this upload, a copy that is not the photo never will be.
  if (copied && photoKey !== copyKey) await ctx.objects.remove(copyKey);
  if (replaced) {
    await ctx.objects.remove(replaced);
    await ctx.store.dropObject(replaced);
  }
  return ctx.store.userById(user.id);
}
