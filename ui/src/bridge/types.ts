// The object that the native shell defines in the top frame of its own page before any page script
// runs. Its presence is what the page calls `bridgeAvailable`.
export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

declare global {
  interface Window {
    __SORVANE_BRIDGE__?: NativeBridge;
  }
}
