// Every process the journey starts runs in a process group of its own. A tether (a detached bash
// that holds the other end of a pipe) ends all of those groups when this script ends in any way,
// even when it is killed outright; a normal end stops them itself first.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";

const TETHER = `groups=""
while read -r line; do
  case $line in clear) groups="" ;; *) groups="$groups $line" ;; esac
done
for g in $groups; do kill -TERM -- "-$g" 2>/dev/null; done
sleep 2
for g in $groups; do kill -KILL -- "-$g" 2>/dev/null; done`;

export class Processes {
  constructor() {
    this.tether = spawn("bash", ["-c", TETHER], { detached: true, stdio: ["pipe", "ignore", "ignore"] });
    this.tether.unref();
    this.children = [];
  }

  // Starts a command in a new process group, its output into files; returns the child with
  // `exited` (a promise of its exit code) and `stderrText()`.
  start(name, cmd, args, { env, out, err, stdout = "file" } = {}) {
    const outFd = stdout === "pipe" ? "pipe" : fs.openSync(out, "w");
    const errFd = fs.openSync(err, "w");
    const child = spawn(cmd, args, { env, detached: true, stdio: ["ignore", outFd, errFd] });
    if (typeof outFd === "number") fs.closeSync(outFd);
    fs.closeSync(errFd);
    child.label = name;
    child.exitCode_ = null;
    child.exited = new Promise((resolve) => child.on("exit", (code, signal) => {
      child.exitCode_ = code ?? signal;
      resolve(code ?? signal);
    }));
    child.stderrText = () => (fs.existsSync(err) ? fs.readFileSync(err, "utf8") : "");
    this.tether.stdin.write(`${child.pid}\n`);
    this.children.push(child);
    return child;
  }

  // Ends every group with TERM and waits for each child's exit; what ignores TERM is ended by the
  // tether when CTest's limit ends this script.
  async stopAll() {
    for (const c of this.children.reverse()) {
      try {
        process.kill(-c.pid, "SIGTERM");
      } catch {}
    }
    await Promise.all(this.children.map((c) => c.exited));
    this.tether.stdin.write("clear\n");
    this.tether.stdin.end();
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}
