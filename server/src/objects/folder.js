// Objects in the data folder, reached through this server's own /storage/ routes with URLs it
// signs itself. The PUT route records each stored object as it arrives, so nothing needs to ask
// the folder afterwards whether an upload happened.
import { ObjectStore } from '../storage.js';

export class FolderObjects {
  constructor(dataDir, presigner) {
    this.kind = 'folder';
    // The uploads land through the server itself, which records them: no need to look.
    this.learnsByHead = false;
    this.disk = new ObjectStore(dataDir);
    this.presigner = presigner;
  }

  // Removes the temporary files of uploads that a stopped process left behind.
  async prepare() {
    this.disk.removeLeftovers();
  }

  // With a content type and a length the URL is signed for that body only (a photo), which the
  // PUT route holds it to; a take's audio is served by its key's type whatever the upload said.
  async putUrl(key, { user = '', ttlSecs, contentType, contentLength } = {}) {
    const body = contentType !== undefined && contentLength !== undefined ? { type: contentType, size: contentLength } : null;
    return this.presigner.url('PUT', key, user, ttlSecs, body);
  }

  async getUrl(key, { user = '' } = {}) {
    return this.presigner.url('GET', key, user);
  }

  async head(key) {
    const st = this.disk.stat(key);
    return st ? { size: st.size } : null;
  }

  async remove(key) {
    this.disk.remove(key);
  }

  async close() {}
}
