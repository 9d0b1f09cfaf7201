// What a bucket holds, told to the store. Uploads to a bucket never pass through this server, so
// the objects table learns of them when it matters: when a take is marked as having audio, when
// a download URL is asked for, and when a user reads their own profile after a photo upload. The
// folder store's PUT route records its objects itself; there these do nothing.
import { MAX_PHOTO_BYTES, PHOTO_TYPES } from '../config.js';

// Records the object under `key` with its size and type when the bucket has it.
export async function learnObject(ctx, key) {
  if (!ctx.objects.learnsByHead) return;
  const found = await ctx.objects.head(key);
  if (found) await ctx.store.objectStored(key, found.size, found.contentType);
}

// Hands out the key of a new photo upload. With a bucket the server will not see the upload
// arrive, so it remembers the key; an earlier upload that was never looked at goes.
export async function photoUploadKey(ctx, user, key) {
  if (!ctx.objects.learnsByHead) return;
  if (user.photo_upload_key && user.photo_upload_key !== user.photo_key) await ctx.objects.remove(user.photo_upload_key);
  await ctx.store.setPhotoUpload(user.id, key);
}

// The photo uploaded straight to a bucket becomes the user's photo when it is an image of an
// accepted type and size (the one it replaces is deleted); anything else is deleted. An upload
// that has not arrived yet stays expected. Answers the user's row, changed or not.
export async function adoptUploadedPhoto(ctx, user) {
  const key = user.photo_upload_key;
  if (!ctx.objects.learnsByHead || !key) return user;
  const found = await ctx.objects.head(key);
  if (!found) return user;
  const type = found.contentType?.split(';')[0].trim().toLowerCase();
  if (found.size <= MAX_PHOTO_BYTES && PHOTO_TYPES.includes(type)) {
    await ctx.store.objectStored(key, found.size, type);
    const replaced = await ctx.store.setPhoto(user.id, key);
    if (replaced) {
      await ctx.objects.remove(replaced);
      await ctx.store.dropObject(replaced);
    }
  } else {
    await ctx.objects.remove(key);
  }
  await ctx.store.setPhotoUpload(user.id, null);
  return ctx.store.userById(user.id);
}
