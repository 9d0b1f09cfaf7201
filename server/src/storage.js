// Object storage on disk. An object's file is named by the SHA-256 of its key, so no key (which
// holds ids the clients chose) ever becomes part of a path.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { Transform } from 'node:stream';

import { HttpError } from './errors.js';

async function syncPath(p) {
  const fh = await fs.promises.open(p, 'r');
  try {
    await fh.sync();
  } finally {
    await fh.close();
  }
}

export class ObjectStore {
  constructor(dataDir) {
    this.dir = path.join(dataDir, 'objects');
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    fs.chmodSync(this.dir, 0o700);
  }

  file(key) {
    return path.join(this.dir, crypto.createHash('sha256').update(key, 'utf8').digest('hex'));
  }

  // Removes the temporary files of uploads that a stopped process left behind.
  removeLeftovers() {
    let removed = 0;
    for (const name of fs.readdirSync(this.dir)) {
      if (name.endsWith('.part')) {
        fs.rmSync(path.join(this.dir, name), { force: true });
        removed += 1;
      }
    }
    return removed;
  }

  // A write stream into a temporary file that refuses more than `limit` bytes; commit() renames it
  // into place, abort() removes it.
  writer(key, limit) {
    const final = this.file(key);
    const tmp = `${final}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.part`;
    let size = 0;
    const counter = new Transform({
      transform(chunk, _enc, cb) {
        size += chunk.length;
        if (size > limit) cb(new HttpError(413, `object larger than ${limit} bytes`));
        else cb(null, chunk);
      },
    });
    const file = fs.createWriteStream(tmp, { mode: 0o600 });
    return {
      streams: [counter, file],
      size: () => size,
      // The data reaches the disk before the name does, and the name before the record that
      // says the object exists: after a power cut an object is whole or absent, never empty.
      commit: async () => {
        await syncPath(tmp);
        await fs.promises.rename(tmp, final);
        await syncPath(this.dir);
      },
      abort: () => fs.promises.rm(tmp, { force: true }),
    };
  }

  remove(key) {
    fs.rmSync(this.file(key), { force: true });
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
