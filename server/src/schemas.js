// Schema pieces shared by the routes. Every body, parameter and query is checked against a schema
// before a handler runs; replies are written through their schema.

// An id in a path: any text without control characters (the handlers decide what they accept).
export const idParam = { type: 'string', minLength: 1, maxLength: 256, pattern: '^[^\\u0000-\\u001f\\u007f]+$' };

export const text = (max, min = 0) => ({ type: 'string', minLength: min, maxLength: max });

export function params(props) {
  return { type: 'object', properties: props, required: Object.keys(props), additionalProperties: false };
}

export function body(props, required = []) {
  return { type: 'object', properties: props, required, additionalProperties: false };
}
