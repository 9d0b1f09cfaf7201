// The page's way to the native half. The two bridge modules are loaded on first use, so a page
// without the shell (a plain browser) never needs them.
import type { BridgeEvent, UnlistenFn } from "./types";

export type { BridgeEvent, UnlistenFn };

export const bridgeAvailable: boolean = globalThis.window?.__SORVANE_BRIDGE__ !== undefined;

// Keys whose value is undefined are left out, so the native default applies.
export function definedArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) {
    if (v !== undefined) out[k] = v;
  }
  return out;
}

export async function invokeCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!bridgeAvailable) {
    throw new Error(`${cmd}: the native bridge is not available`);
  }
  const { invoke } = await import("./core");
  return invoke<T>(cmd, definedArgs(args));
}

export async function listenEvent<T = unknown>(
  event: string,
  handler: (e: BridgeEvent<T>) => void,
): Promise<UnlistenFn> {
  if (!bridgeAvailable) {
    throw new Error(`${event}: the native bridge is not available`);
  }
  const { listen } = await import("./event");
  return listen<T>(event, handler);
}
