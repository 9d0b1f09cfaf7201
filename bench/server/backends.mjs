// The storage back ends the server benchmarks run against, each started and stopped around its
// run: SQLite with the folder store in the data folder (the embedded default), and PostgreSQL
// with an S3 endpoint.
export function backends() {
  return [
    { name: 'SQLite + folder', async start() { return { args: [], env: {} }; }, async stop() {} },
    { name: 'PostgreSQL + S3', missing: 'this server has no PostgreSQL or S3 back end yet' },
  ];
}
