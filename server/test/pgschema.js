#!/usr/bin/env node
// Schemas of their own in the test database, so that servers under test (in parallel test files
// too) never see each other's rows: each gets a URL whose connections start in its schema.
//   node test/pgschema.js create [BASE_URL]   prints {"name","url"} of a new empty schema
//   node test/pgschema.js drop NAME [BASE_URL]
// BASE_URL defaults to SORVANE_TEST_DATABASE_URL.
import crypto from 'node:crypto';
import pg from 'pg';

export const TEST_DATABASE_URL = process.env.SORVANE_TEST_DATABASE_URL || '';

// The base URL with the connection options that put a session in `schema` (and any further
// settings, such as default_transaction_read_only).
export function schemaUrl(base, schema, settings = {}) {
  const u = new URL(base);
  const opts = [`-c search_path=${schema}`, ...Object.entries(settings).map(([k, v]) => `-c ${k}=${v}`)];
  u.searchParams.set('options', opts.join(' '));
  return u.toString();
}

async function withClient(base, fn) {
  const client = new pg.Client({ connectionString: base });
  await client.connect();
  try {
    return await fn(client);
  } finally {
    await client.end();
  }
}

export async function createSchema(base = TEST_DATABASE_URL) {
  const name = `t_${crypto.randomBytes(8).toString('hex')}`;
  await withClient(base, (c) => c.query(`CREATE SCHEMA ${name}`));
  return { name, url: schemaUrl(base, name) };
}

export async function dropSchema(name, base = TEST_DATABASE_URL) {
  if (!/^t_[0-9a-f]{16}$/.test(name)) throw new Error(`not a test schema: ${name}`);
  await withClient(base, (c) => c.query(`DROP SCHEMA IF EXISTS ${name} CASCADE`));
}

// Every row of every table of a schema, as text: what the database holds, to look for secrets in.
export async function schemaText(name, base = TEST_DATABASE_URL) {
  return withClient(base, async (c) => {
    const tables = (await c.query('SELECT table_name FROM information_schema.tables WHERE table_schema = $1',
      [name])).rows.map((r) => r.table_name);
    const parts = [];
    for (const t of tables) {
      parts.push(JSON.stringify((await c.query(`SELECT * FROM ${name}."${t}"`)).rows));
    }
    return parts.join('\n');
  });
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const [cmd, ...rest] = process.argv.slice(2);
  if (cmd === 'create') {
    process.stdout.write(`${JSON.stringify(await createSchema(rest[0] || TEST_DATABASE_URL))}\n`);
  } else if (cmd === 'drop' && rest[0]) {
    await dropSchema(rest[0], rest[1] || TEST_DATABASE_URL);
  } else {
    process.stderr.write('usage: pgschema.js create [BASE_URL] | drop NAME [BASE_URL]\n');
    process.exit(2);
  }
}
