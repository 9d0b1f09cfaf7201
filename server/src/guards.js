// Checks every request passes before any route sees it: the host name it was sent to, the page
// it comes from, and the text it carries.
import { HttpError, badRequest, forbidden } from './errors.js';

// The host name of a Host header ("127.0.0.1:8787" -> "127.0.0.1", "[::1]:1" -> "[::1]"), lower
// case, or null when it is malformed.
export function hostName(header) {
  if (typeof header !== 'string') return null;
  const m = /^(\[[0-9a-f:.]+\]|[a-z0-9.-]+)(?::[0-9]{1,5})?$/i.exec(header.trim());
  return m ? m[1].toLowerCase() : null;
}

// Only the configured host names (a rebound DNS name pointing at loopback is not one of them)
// and, when a page says where it comes from, only the allowed origins. Answers the refusal, or
// null. The host is the Host header, or the X-Forwarded-Host of a declared proxy (Fastify's
// request.host believes that header from the trusted addresses only).
export function hostOrOriginRefusal(request, { hosts, origins }) {
  const name = hostName(request.host);
  if (!name || !hosts.has(name)) return new HttpError(421, 'this server does not answer to that host name');
  const { origin } = request.headers;
  if (origin !== undefined && !origins.has(origin)) return forbidden('requests from this page are not allowed');
  return null;
}

// onRequest. A socket upgrade is refused by its route instead, which closes the socket with a
// code and the reason as it does for a bad token.
export function hostAndOriginGuard(allowed) {
  return async (request) => {
    if (request.headers.upgrade !== undefined && request.routeOptions.config?.websocket) return;
    // A load balancer checks a process by its own address; the health route tells nothing secret.
    if (request.routeOptions.config?.name === 'health' && request.headers.origin === undefined) return;
    const refusal = hostOrOriginRefusal(request, allowed);
    if (refusal) throw refusal;
  };
}

// The token of an Authorization header of the Bearer scheme (possibly empty), or null.
export function bearerToken(header) {
  const m = typeof header === 'string' ? /^Bearer (.*)$/s.exec(header) : null;
  return m ? m[1] : null;
}

// A JSON media type: application/json, or a structured "+json" type.
export function isJsonType(contentType) {
  if (typeof contentType !== 'string') return false;
  const essence = contentType.split(';')[0].trim().toLowerCase();
  return essence === 'application/json' || /^application\/[a-z0-9.-]+\+json$/.test(essence);
}

// Characters refused in text: control characters (tabs and line breaks are fine in long texts),
// and in addresses also invisible format characters (bidi overrides, zero-width spaces) and
// spaces inside.
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/u;
const CONTROL_OR_BREAK = /\p{Cc}/u;
const ADDRESS_BAD = /[\p{Cc}\p{Cf}\p{Z}\s]/u;
// Fields of one line: names and short labels.
const ONE_LINE = new Set(['display_name', 'name', 'full_legal_name', 'location', 'primary_instrument',
  'genre', 'key_signature', 'ipn', 'isni', 'ipi', 'accent_color', 'track_name', 'take_id',
  'additional_instruments', 'roles']);

function checkText(where, field, value) {
  if (!value.isWellFormed()) throw badRequest(`${where} is not well-formed Unicode text`);
  if (field === 'password') return;
  if (field === 'email') {
    if (ADDRESS_BAD.test(value.trim())) throw badRequest(`${where} holds a character an e-mail address cannot have`);
  } else if (ONE_LINE.has(field)) {
    if (CONTROL_OR_BREAK.test(value)) throw badRequest(`${where} must not hold control characters`);
  } else if (CONTROL.test(value)) {
    throw badRequest(`${where} must not hold control characters`);
  }
}

// Deeper than this, a body is refused: no request the clients make nests more than a few levels.
export const MAX_BODY_DEPTH = 32;

// Walks a parsed body, without recursion (a body nested thousands deep is refused, not a stack
// overflow); `field` is the nearest named key (list items take their list's name).
export function checkTexts(value, where = 'body', field = '') {
  const stack = [[value, where, field, 0]];
  while (stack.length) {
    const [v, at, name, depth] = stack.pop();
    if (typeof v === 'string') {
      checkText(at, name, v);
      continue;
    }
    if (v === null || typeof v !== 'object') continue;
    if (depth >= MAX_BODY_DEPTH) throw badRequest(`body is nested more than ${MAX_BODY_DEPTH} levels deep`);
    if (Array.isArray(v)) {
      for (let i = v.length - 1; i >= 0; i--) stack.push([v[i], `${at}/${i}`, name, depth + 1]);
    } else {
      const entries = Object.entries(v);
      for (let i = entries.length - 1; i >= 0; i--) {
        const [k, item] = entries[i];
        if (!k.isWellFormed()) throw badRequest(`${at} has a key that is not well-formed Unicode text`);
        stack.push([item, `${at}/${k}`, k, depth + 1]);
      }
    }
  }
}

// preValidation: text in the body, the query and the path.
export async function textGuard(request) {
  if (request.body !== undefined) checkTexts(request.body);
  for (const [part, v] of [['params', request.params], ['querystring', request.query]]) {
    if (v && typeof v === 'object') {
      for (const [k, s] of Object.entries(v)) {
        if (typeof s !== 'string') continue;
        if (!s.isWellFormed()) throw badRequest(`${part}/${k} is not well-formed Unicode text`);
        // A database refuses a NUL in text: bad input, answered as such rather than failing there.
        if (CONTROL_OR_BREAK.test(s)) throw badRequest(`${part}/${k} must not hold control characters`);
      }
    }
  }
}
