// Page-bridge module for events: `listen` registers a handler for one native event and resolves
// with the function that removes it again.
import type { BridgeEvent, UnlistenFn } from "./types";

export function listen<T = unknown>(
  event: string,
  handler: (e: BridgeEvent<T>) => void,
): Promise<UnlistenFn> {
  const bridge = globalThis.window?.__SORVANE_BRIDGE__;
  if (!bridge) {
    return Promise.reject(new Error(`native bridge unavailable: ${event}`));
  }
  const id = bridge.listen(event, (payload) => handler({ event, payload: payload as T }));
  let done = false;
  return Promise.resolve(() => {
    if (!done) {
      done = true;
      bridge.unlisten(id);
    }
  });
}
