// Serves the front end's build from memory with the shell's lookup rule, so client-side routes
// opened directly get the page, as in the application's window.
import fs from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

function readTable(dir: string): Map<string, Buffer> {
  const table = new Map<string, Buffer>();
  const walk = (d: string) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else table.set(`/${path.relative(dir, p).split(path.sep).join("/")}`, fs.readFileSync(p));
    }
  };
  walk(dir);
  return table;
}

// The key of the table that answers a request path.
export function lookup(table: Map<string, unknown>, requestPath: string): string {
  let p = requestPath.endsWith("/") ? requestPath.slice(0, -1) : requestPath;
  try {
    p = decodeURIComponent(p);
  } catch {
    // a malformed escape is looked up as written
  }
  if (p.startsWith("/")) p = p.slice(1);
  if (p === "") p = "index.html";
  for (const key of [`/${p}`, `/${p}.html`, `/${p}/index.html`]) {
    if (table.has(key)) return key;
  }
  return "/index.html";
}

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

export async function startStaticServer(dist: string): Promise<StaticServer> {
  if (!fs.existsSync(path.join(dist, "index.html"))) {
    throw new Error(`${dist}/index.html is missing: build the front end first (npm run build)`);
  }
  const table = readTable(dist);
  const server = http.createServer((req, res) => {
    const target = req.url ?? "/";
    const q = target.search(/[?#]/);
    const key = lookup(table, q < 0 ? target : target.slice(0, q));
    const body = table.get(key)!;
    res.writeHead(200, {
      "content-type": types[path.extname(key)] ?? "application/octet-stream",
      "content-length": body.length,
      "cache-control": "no-store",
    });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
