// Schema pieces shared by the routes. Every body, parameter and query is checked against a schema
// before a handler runs; replies are written through their schema.

// An id in a path: any text without control characters (the handlers decide what they accept).
export const idParam = { type: 'string', minLength: 1, maxLength: 256, pattern: '^[^\\u0000-\\u001f\\u007f]+$' };
export const uuidParam = {
  type: 'string',
  pattern: '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$',
};

export const text = (max, min = 0) => ({ type: 'string', minLength: min, maxLength: max });
export const nullableText = { type: ['string', 'null'] };

export function params(props) {
  return { type: 'object', properties: props, required: Object.keys(props), additionalProperties: false };
}

export function body(props, required = []) {
  return { type: 'object', properties: props, required, additionalProperties: false };
}

export const emptyQuery = { type: 'object', properties: {}, additionalProperties: true };

// A reply object whose keys are written in this order.
export function obj(props) {
  return { type: 'object', properties: props, required: Object.keys(props) };
}
