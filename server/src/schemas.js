// Schema pieces shared by the routes. Every body, parameter and query is checked against a schema
// before a handler runs; replies are written through their schema.

// An id in a path: any text without control characters (the handlers decide what they accept).
// Registered once as the shared schema "id"; routes refer to it.
export const idSchema = { $id: 'id', type: 'string', minLength: 1, maxLength: 256, pattern: '^[^\\u0000-\\u001f\\u007f]+$' };
export const idParam = { $ref: 'id#' };

// Reply records more than one route answers, registered once (`addSchema`) by the area that owns
// them and referred to by `$ref`.
export const ref = (id) => ({ $ref: `${id}#` });

export const text = (max, min = 0) => ({ type: 'string', minLength: min, maxLength: max });

export function params(props) {
  return { type: 'object', properties: props, required: Object.keys(props), additionalProperties: false };
}

export function body(props, required = []) {
  return { type: 'object', properties: props, required, additionalProperties: false };
}
