// Objects in an S3-compatible bucket. The clients put and get them straight at the bucket with
// URLs presigned here; the server itself only asks for an object's size and type (HEAD) and
// deletes objects.
import {
  CopyObjectCommand, DeleteObjectCommand, GetObjectCommand, HeadObjectCommand, PutObjectCommand, S3Client,
} from '@aws-sdk/client-s3';
import { getSignedUrl } from '@aws-sdk/s3-request-presigner';

export class S3Objects {
  // `settings`: { endpoint?, region, bucket, forcePathStyle, credentials: { accessKeyId,
  // secretAccessKey, sessionToken? } }; `ttlSecs` how long a presigned URL is valid; `now` the
  // clock the signatures are dated by (milliseconds).
  constructor(settings, { ttlSecs, now = Date.now } = {}) {
    this.kind = 's3';
    // Uploads go to the bucket without passing here: what was stored is learnt by asking.
    this.learnsByHead = true;
    this.bucket = settings.bucket;
    this.ttlSecs = ttlSecs;
    this.now = now;
    this.client = new S3Client({
      endpoint: settings.endpoint || undefined,
      region: settings.region,
      forcePathStyle: Boolean(settings.forcePathStyle),
      credentials: settings.credentials,
      // A presigned PUT must not carry a checksum of an empty body that the real body then fails,
      // and stores without the newer checksums must be reachable at all.
      requestChecksumCalculation: 'WHEN_REQUIRED',
      responseChecksumValidation: 'WHEN_REQUIRED',
      maxAttempts: 3,
    });
  }

  // The bucket is tried once at start (a small object written and deleted again, with the rights
  // the server needs anyway), so that a wrong secret or a missing bucket stops the server with one
  // line rather than failing every upload later.
  async prepare() {
    const Key = `.sorvane-start-check/${process.pid}-${Date.now()}`;
    try {
      await this.client.send(new PutObjectCommand({ Bucket: this.bucket, Key, Body: 'ok', ContentType: 'text/plain' }));
      await this.client.send(new DeleteObjectCommand({ Bucket: this.bucket, Key }));
    } catch (e) {
      const status = e.$metadata?.httpStatusCode;
      const why = e.name === 'NoSuchBucket' || status === 404 ? 'it does not exist'
        : status === 403 || status === 401 ? `access is denied (${e.name}: check the credentials and their rights on the bucket)`
          : status ? `the store answered ${status}` : `the store is not reached (${e.code ?? e.cause?.code ?? e.name})`;
      this.client.destroy();
      throw new Error(`the S3 bucket ${this.bucket} cannot be used: ${why}`);
    }
  }

  sign(command, signableHeaders, ttlSecs = this.ttlSecs) {
    return getSignedUrl(this.client, command, {
      expiresIn: ttlSecs,
      signingDate: new Date(this.now()),
      ...(signableHeaders ? { signableHeaders: new Set(signableHeaders) } : {}),
    });
  }

  // With a content type, it is part of the signature: the bucket takes only a PUT that sends
  // exactly that type; so with a length, only a body of exactly that many bytes.
  // `ttlSecs` shortens the URL's life.
  async putUrl(key, { contentType, contentLength, ttlSecs } = {}) {
    const command = new PutObjectCommand({ Bucket: this.bucket, Key: key, ContentType: contentType, ContentLength: contentLength });
    const signed = [...(contentType ? ['content-type'] : []), ...(contentLength !== undefined ? ['content-length'] : [])];
    return this.sign(command, signed.length ? signed : undefined, ttlSecs);
  }

  // A copy made by the server, with the content type it gives: no URL handed out can write it.
  // Answers false when there is no object at `from` (any more).
  async copy(from, to, contentType) {
    try {
      await this.client.send(new CopyObjectCommand({
        Bucket: this.bucket,
        Key: to,
        CopySource: encodeURI(`${this.bucket}/${from}`),
        MetadataDirective: 'REPLACE',
        ContentType: contentType,
      }));
      return true;
    } catch (e) {
      if (e.name === 'NoSuchKey' || e.$metadata?.httpStatusCode === 404) return false;
      throw e;
    }
  }

  // With a content type, the bucket answers with it whatever the upload said.
  async getUrl(key, { contentType } = {}) {
    return this.sign(new GetObjectCommand({ Bucket: this.bucket, Key: key, ResponseContentType: contentType }));
  }

  // { size, contentType, etag } of a stored object, or null when there is none.
  async head(key) {
    try {
      const r = await this.client.send(new HeadObjectCommand({ Bucket: this.bucket, Key: key }));
      return { size: r.ContentLength ?? 0, contentType: r.ContentType ?? null, etag: r.ETag ?? null };
    } catch (e) {
      if (e.name === 'NotFound' || e.name === 'NoSuchKey' || e.$metadata?.httpStatusCode === 404) return null;
      throw e;
    }
  }

  // Deleting an object that is not there is no error.
  async remove(key) {
    await this.client.send(new DeleteObjectCommand({ Bucket: this.bucket, Key: key }));
  }

  async close() {
    this.client.destroy();
  }
}
