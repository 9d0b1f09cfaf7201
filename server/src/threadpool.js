// libuv's thread pool serves file reads and writes and password hashing alike. It is sized for
// both before anything uses it: hashing may hold at most PASSWORD_HASHING_SLOTS of it (see
// passwords.js), the rest stays free for object storage.
import { THREADPOOL_SIZE } from './config.js';

process.env.UV_THREADPOOL_SIZE ??= String(THREADPOOL_SIZE);
