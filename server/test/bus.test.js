// The session bus between server processes on PostgreSQL: what a process publishes reaches the
// others also when the database has ended its sending connection behind its back.
import assert from 'node:assert/strict';
import test from 'node:test';
import pg from 'pg';

import { openBus } from '../src/session/bus.js';
import { PG } from './helpers.js';
import { createSchema, dropSchema } from './pgschema.js';

const onPg = { skip: PG ? false : 'the bus runs on PostgreSQL (from the top: scripts/pg.sh run npm --prefix server test)' };

const within = (ms, what, promise) => Promise.race([promise,
  new Promise((_, reject) => { setTimeout(() => reject(new Error(`${what} not within ${ms} ms`)), ms).unref(); })]);

test('a message published just after the database ended the sending connection is delivered, in order', onPg, async (t) => {
  const schema = await createSchema();
  const a = await openBus(schema.url, { instance: 'a' });
  const b = await openBus(schema.url, { instance: 'b' });
  t.after(async () => {
    await a.close();
    await b.close();
    await dropSchema(schema.name);
  });
  const project = '6f1c2a8e-0d3b-4c5e-9a7f-1b2c3d4e5f60';
  const got = [];
  const waiters = [];
  await a.subscribe(project, (m) => {
    got.push(m.n);
    for (const w of [...waiters]) if (got.includes(w.n)) waiters.splice(waiters.indexOf(w), 1) && w.resolve();
  });
  const heard = (n) => within(10000, `message ${n}`, new Promise((resolve) => {
    if (got.includes(n)) resolve();
    else waiters.push({ n, resolve });
  }));

  b.publish(project, { t: 'mix', n: 1 });
  await heard(1);

  // The database ends every sending connection of b (as a restart or an administrator does); b
  // publishes at once, before it could have noticed.
  const admin = new pg.Client({ connectionString: schema.url });
  await admin.connect();
  const pids = b.senders.map((s) => s.client.processID);
  await admin.query('SELECT pg_terminate_backend(pid) FROM unnest($1::int[]) AS pid', [pids]);
  await admin.end();
  b.publish(project, { t: 'mix', n: 2 });
  b.publish(project, { t: 'mix', n: 3 });
  await heard(3);
  await heard(2);
  assert.deepEqual(got, [1, 2, 3]);
});
