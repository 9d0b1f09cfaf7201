// The session protocol as the stand-in checks it: the socket's mix actions and session settings and
// the shared-state schema are built from the one table that the page reads too, so the page, the
// socket and the server can never disagree on a name or a range.
import fs from 'node:fs';

export const PROTOCOL = JSON.parse(fs.readFileSync(new URL('../../protocol/session.json', import.meta.url), 'utf8'));

const ID_MAX = 128;
const MAP_MAX = 1000;

// A field's kind: a base kind by name, a named range, or a map of either.
function kindOf(ref) {
  if (typeof ref === 'object') return ref;
  return PROTOCOL.ranges[ref] ?? { kind: ref };
}

// The check of one value against a field's kind. A track id is checked as an id here; the caller
// checks that the track belongs to the project.
export function checkOf(ref) {
  const k = kindOf(ref);
  switch (k.kind) {
    case 'bool':
      return (v) => typeof v === 'boolean';
    case 'frame':
      return (v) => Number.isSafeInteger(v) && v >= 0;
    case 'number':
      return (v) => typeof v === 'number' && Number.isFinite(v) && v >= k.min && v <= k.max;
    case 'int':
      return (v) => Number.isInteger(v) && v >= k.min && v <= k.max;
    case 'id':
    case 'track':
      return (v) => typeof v === 'string' && v.length > 0 && v.length <= ID_MAX;
    default:
      throw new Error(`unknown protocol kind ${k.kind}`);
  }
}

function checks(table) {
  const out = {};
  for (const [type, fields] of Object.entries(table)) {
    out[type] = {};
    for (const [name, ref] of Object.entries(fields)) out[type][name] = checkOf(ref);
  }
  return out;
}

export const MIX_ACTIONS = checks(PROTOCOL.mixActions);
export const SETTINGS = checks(PROTOCOL.settings);

// The JSON schema of one shared-state value.
function schemaOf(ref) {
  const k = kindOf(ref);
  switch (k.kind) {
    case 'bool':
      return { type: 'boolean' };
    case 'frame':
      return { type: 'number', minimum: 0 };
    case 'number':
      return { type: 'number', minimum: k.min, maximum: k.max };
    case 'int':
      return { type: 'integer', minimum: k.min, maximum: k.max };
    case 'id':
    case 'track':
      return { type: 'string', minLength: 1, maxLength: ID_MAX };
    case 'map':
      return {
        type: 'object',
        maxProperties: MAP_MAX,
        propertyNames: { minLength: 1, maxLength: ID_MAX },
        additionalProperties: schemaOf(k.of),
      };
    default:
      throw new Error(`unknown protocol kind ${k.kind}`);
  }
}

export const SHARED_KEYS = Object.keys(PROTOCOL.sharedState);

export const sharedStateSchema = {
  type: 'object',
  properties: Object.fromEntries(
    Object.entries({ ...PROTOCOL.sharedState, ...PROTOCOL.sharedStateOptional }).map(([k, ref]) => [k, schemaOf(ref)]),
  ),
  additionalProperties: false,
};
