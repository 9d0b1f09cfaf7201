// Where the objects live: the data folder unless a bucket is named, by a `serve` option or the
// environment. Credentials come from the standard AWS variables or from a JSON file
// {"access_key_id", "secret_access_key", "session_token"?} that only its owner may read; they are
// never written anywhere, logged or shown.
import fs from 'node:fs';

import { FolderObjects } from './folder.js';
import { S3Objects } from './s3.js';

const TRUE_WORDS = new Set(['1', 'true', 'yes']);

function readCredentialsFile(file) {
  let st;
  try {
    st = fs.statSync(file);
  } catch (e) {
    throw new Error(`the S3 credentials file ${file} cannot be read: ${e.code ?? e.message}`);
  }
  if (!st.isFile()) throw new Error(`the S3 credentials file ${file} is not a file`);
  if (st.mode & 0o077) {
    throw new Error(`the S3 credentials file ${file} must be readable by its owner only (chmod 600 it)`);
  }
  let parsed;
  try {
    parsed = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    // Never the parser's message: it may quote the file's text.
    throw new Error(`the S3 credentials file ${file} is not one JSON object`);
  }
  const { access_key_id: accessKeyId, secret_access_key: secretAccessKey, session_token: sessionToken } = parsed ?? {};
  if (typeof accessKeyId !== 'string' || !accessKeyId || typeof secretAccessKey !== 'string' || !secretAccessKey ||
      (sessionToken !== undefined && typeof sessionToken !== 'string')) {
    throw new Error(`the S3 credentials file ${file} needs the texts access_key_id and secret_access_key`);
  }
  return sessionToken ? { accessKeyId, secretAccessKey, sessionToken } : { accessKeyId, secretAccessKey };
}

// The bucket settings from `serve` options ({ s3Endpoint, s3Region, s3Bucket, s3ForcePathStyle,
// s3Credentials }) over the environment (SORVANE_S3_ENDPOINT, SORVANE_S3_REGION or AWS_REGION,
// SORVANE_S3_BUCKET, SORVANE_S3_FORCE_PATH_STYLE, SORVANE_S3_CREDENTIALS); null when no bucket
// is named. Throws, naming what is wrong, when a bucket is named without usable credentials.
export function s3Settings(options = {}, env = process.env) {
  const bucket = options.s3Bucket ?? env.SORVANE_S3_BUCKET;
  if (!bucket) return null;
  const endpoint = options.s3Endpoint ?? env.SORVANE_S3_ENDPOINT;
  if (endpoint) {
    let url;
    try {
      url = new URL(endpoint);
    } catch {
      throw new Error('the S3 endpoint must be an http or https URL');
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('the S3 endpoint must be an http or https URL');
    if (url.username || url.password) throw new Error('the S3 endpoint must not hold credentials');
  }
  const region = options.s3Region ?? env.SORVANE_S3_REGION ?? env.AWS_REGION ?? 'us-east-1';
  const forcePathStyle = options.s3ForcePathStyle ?? TRUE_WORDS.has(String(env.SORVANE_S3_FORCE_PATH_STYLE ?? '').toLowerCase());
  const file = options.s3Credentials ?? env.SORVANE_S3_CREDENTIALS;
  let credentials;
  if (file) {
    credentials = readCredentialsFile(file);
  } else if (env.AWS_ACCESS_KEY_ID && env.AWS_SECRET_ACCESS_KEY) {
    credentials = { accessKeyId: env.AWS_ACCESS_KEY_ID, secretAccessKey: env.AWS_SECRET_ACCESS_KEY };
    if (env.AWS_SESSION_TOKEN) credentials.sessionToken = env.AWS_SESSION_TOKEN;
  } else {
    throw new Error('the S3 bucket needs credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, ' +
      'or a credentials file (--s3-credentials or SORVANE_S3_CREDENTIALS)');
  }
  return { endpoint: endpoint || undefined, region, bucket, forcePathStyle: Boolean(forcePathStyle), credentials };
}

// The object store of a server: the bucket when `s3` settings are given, else the data folder.
export function openObjects({ dataDir, s3, presigner, ttlSecs, now }) {
  return s3 ? new S3Objects(s3, { ttlSecs, now }) : new FolderObjects(dataDir, presigner);
}
