// Child processes of the bench: each is stopped by its fixture, and whatever is still running
// when the worker goes down (a crash, an interrupted run) is killed on the way out.
import { type ChildProcess, spawn, type SpawnOptions } from "node:child_process";
import readline from "node:readline";

const live = new Set<ChildProcess>();
process.on("exit", () => {
  for (const c of live) c.kill("SIGKILL");
});

export interface Child {
  proc: ChildProcess;
  // Everything the child wrote on standard error so far.
  stderr(): string;
  // Calls fn with each line of standard output.
  onLine(fn: (line: string) => void): void;
  exited: Promise<number | null>;
  // Asks the child to end (stdin closed, then SIGTERM), and kills it when it does not.
  stop(graceMs?: number): Promise<void>;
}

export function startChild(cmd: string, args: string[], opts: SpawnOptions): Child {
  const proc = spawn(cmd, args, { ...opts, stdio: ["pipe", "pipe", "pipe"] });
  live.add(proc);
  let err = "";
  proc.stderr!.setEncoding("utf8");
  proc.stderr!.on("data", (d: string) => {
    err += d;
    if (err.length > 2_000_000) err = err.slice(-1_000_000);
  });
  const listeners: Array<(line: string) => void> = [];
  const rl = readline.createInterface({ input: proc.stdout!, crlfDelay: Infinity });
  rl.on("line", (line) => {
    for (const fn of listeners) fn(line);
  });
  const exited = new Promise<number | null>((resolve) => {
    proc.on("exit", (code) => {
      live.delete(proc);
      resolve(code);
    });
    proc.on("error", (e) => {
      err += `\n[bench] failed to start ${cmd}: ${e.message}\n`;
      live.delete(proc);
      resolve(null);
    });
  });
  proc.stdin!.on("error", () => {});
  return {
    proc,
    stderr: () => err,
    onLine: (fn) => listeners.push(fn),
    exited,
    async stop(graceMs = 5000) {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.stdin!.end();
      const timer = (ms: number) => new Promise((r) => setTimeout(r, ms, "timeout"));
      if ((await Promise.race([exited, timer(graceMs)])) !== "timeout") return;
      proc.kill("SIGTERM");
      if ((await Promise.race([exited, timer(graceMs)])) !== "timeout") return;
      proc.kill("SIGKILL");
      await exited;
    },
  };
}

// Resolves with the first stdout line for which pick returns a value; rejects when the child
// exits first.
export function firstLine<T>(child: Child, pick: (line: string) => T | undefined): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let done = false;
    child.onLine((line) => {
      if (done) return;
      const v = pick(line);
      if (v !== undefined) {
        done = true;
        resolve(v);
      }
    });
    void child.exited.then((code) => {
      if (!done) {
        done = true;
        reject(new Error(`exited (${code}) before it was ready:\n${child.stderr().slice(-4000)}`));
      }
    });
  });
}
