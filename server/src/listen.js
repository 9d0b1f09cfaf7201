// Where the server listens and how it is reached: the address, the public URL that every URL it
// hands out names, and what protects the traffic on an address other machines can reach (its own
// TLS, or a declared reverse proxy that terminates TLS in front of it).
import fs from 'node:fs';
import net from 'node:net';

// A listen address: an IP address, or "localhost".
export function isLoopbackAddress(address) {
  if (address === 'localhost' || address === '::1') return true;
  if (net.isIPv4(address)) return address.startsWith('127.');
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/i.exec(address);
  return Boolean(mapped && mapped[1].startsWith('127.'));
}

// The origin of a public URL ("https://band.example.org:8443"), or an Error saying what is wrong
// with it. Only an origin: every route sits at the root, so a path would name nothing.
export function publicOrigin(text) {
  let u;
  try {
    u = new URL(text);
  } catch {
    return new Error(`the public URL ${JSON.stringify(text)} is not a URL`);
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return new Error(`the public URL must be http or https, not ${u.protocol}`);
  if (u.username || u.password) return new Error('the public URL must not hold a user name or password');
  if ((u.pathname !== '/' && u.pathname !== '') || u.search || u.hash) {
    return new Error(`the public URL must be an origin such as https://band.example.org, without a path: ${text}`);
  }
  return u.origin;
}

// Checks a listen setting and answers the refusal text, or null:
//   host     the listen address;
//   tls      { cert, key } file names, or null;
//   proxies  addresses of the reverse proxies whose forwarded headers are trusted;
//   publicUrl, testControl as given.
// Beyond loopback the traffic must be encrypted before it crosses the network, by the server
// itself or by the declared proxy, and the public URL (which the clients use) must say https.
export function listenRefusal({ host, tls = null, proxies = [], publicUrl, testControl = false }) {
  if (host !== 'localhost' && !net.isIP(host)) return `--listen takes an IP address or localhost, not ${JSON.stringify(host)}`;
  for (const p of proxies) {
    if (!net.isIP(p)) return `--behind-proxy takes an IP address, not ${JSON.stringify(p)}`;
  }
  if (tls && proxies.length) return 'give either --tls-cert/--tls-key or --behind-proxy, not both';
  let origin = null;
  if (publicUrl !== undefined) {
    origin = publicOrigin(publicUrl);
    if (origin instanceof Error) return origin.message;
  }
  if (isLoopbackAddress(host)) return null;
  if (!tls && !proxies.length) {
    return `refusing to listen on ${host} without TLS: give --tls-cert and --tls-key, ` +
      'or --behind-proxy with the address of a reverse proxy that terminates TLS';
  }
  if (origin === null) return `listening on ${host} needs --public-url, the https URL clients reach this server by`;
  if (!origin.startsWith('https:')) return `the public URL of a server listening on ${host} must be https: ${publicUrl}`;
  if (testControl) return 'test control is for loopback only';
  return null;
}

// The certificate and key files, read at start; a file that cannot be read stops the start with
// its name (never its content).
export function readTls(certFile, keyFile) {
  const read = (file, what) => {
    try {
      return fs.readFileSync(file);
    } catch (e) {
      throw new Error(`cannot read the TLS ${what} ${file}: ${e.code ?? e.message}`);
    }
  };
  return { cert: read(certFile, 'certificate'), key: read(keyFile, 'key') };
}
