// A gate of the test's own on loopback between a participant and the stand-in: while closed its
// port is dead (every connection through it cut, new ones refused, as on a network that is down),
// and it opens again on the same port.
import net from "node:net";

export class Gate {
  private server: net.Server | null = null;
  private sockets = new Set<net.Socket>();
  constructor(private readonly target: URL, readonly port: number) {}

  static async free(target: string): Promise<Gate> {
    const probe = net.createServer();
    await new Promise<void>((r) => probe.listen(0, "127.0.0.1", r));
    const port = (probe.address() as net.AddressInfo).port;
    await new Promise((r) => probe.close(r));
    return new Gate(new URL(target), port);
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async open() {
    this.server = net.createServer((inbound) => {
      const outbound = net.connect(Number(this.target.port), this.target.hostname);
      for (const s of [inbound, outbound]) {
        this.sockets.add(s);
        s.on("close", () => this.sockets.delete(s));
        s.on("error", () => s.destroy());
      }
      inbound.pipe(outbound).pipe(inbound);
    });
    await new Promise<void>((r) => this.server!.listen(this.port, "127.0.0.1", r));
  }

  async close() {
    const s = this.server;
    this.server = null;
    for (const c of this.sockets) c.destroy();
    if (s) await new Promise((r) => s.close(r));
  }
}
