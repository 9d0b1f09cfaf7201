// Object storage on disk. An object's file is named by the SHA-256 of its key, so no key (which
// holds ids the clients chose) ever becomes part of a path.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export class ObjectStore {
  constructor(dataDir) {
    this.dir = path.join(dataDir, 'objects');
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
  }

  file(key) {
    return path.join(this.dir, crypto.createHash('sha256').update(key, 'utf8').digest('hex'));
  }

  // A write stream into a temporary file; commit() renames it into place, abort() removes it.
  writer(key) {
    const final = this.file(key);
    const tmp = `${final}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.part`;
    const stream = fs.createWriteStream(tmp, { mode: 0o600 });
    return {
      stream,
      commit: () => fs.promises.rename(tmp, final),
      abort: () => fs.promises.rm(tmp, { force: true }),
    };
  }

  stat(key) {
    try {
      const st = fs.statSync(this.file(key));
      return st.isFile() ? st : null;
    } catch {
      return null;
    }
  }
}

export function contentTypeOfKey(key) {
  if (key.endsWith('.opus')) return 'audio/ogg';
  if (key.endsWith('.flac')) return 'audio/flac';
  if (key.endsWith('.wav')) return 'audio/wav';
  return 'application/octet-stream';
}
