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
    // Another process of the deployment, by its internal address; its messages are signed.
    if (request.routeOptions.config?.peer) return;
    const refusal = hostOrOriginRefusal(request, allowed);
    if (refusal) throw refusal;
  };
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

// Walks a parsed body; `field` is the nearest named key (list items take their list's name).
export function checkTexts(value, where = 'body', field = '') {
  if (typeof value === 'string') {
    checkText(where, field, value);
  } else if (Array.isArray(value)) {
    value.forEach((v, i) => checkTexts(v, `${where}/${i}`, field));
  } else if (value !== null && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (!k.isWellFormed()) throw badRequest(`${where} has a key that is not well-formed Unicode text`);
      checkTexts(v, `${where}/${k}`, k);
    }
  }
}

// preValidation: text in the body, the query and the path.
export async function textGuard(request) {
  if (request.body !== undefined) checkTexts(request.body);
  for (const [part, v] of [['params', request.params], ['querystring', request.query]]) {
    if (v && typeof v === 'object') {
      for (const [k, s] of Object.entries(v)) {
        if (typeof s === 'string' && !s.isWellFormed()) throw badRequest(`${part}/${k} is not well-formed Unicode text`);
      }
    }
  }
}
