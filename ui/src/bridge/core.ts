// Page-bridge module for commands: `invoke` resolves with the command's JSON value or rejects with
// the native half's error text, unchanged.
import type {} from "./types";

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = globalThis.window?.__SORVANE_BRIDGE__;
  if (!bridge) {
    return Promise.reject(new Error(`native bridge unavailable: ${cmd}`));
  }
  return bridge.invoke(cmd, args) as Promise<T>;
}
