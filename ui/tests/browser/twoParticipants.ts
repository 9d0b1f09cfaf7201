// Two participants of one session, each on a real native half of its own: the socket tap every
// page's session sockets pass through, a member opened on the session screen with it, and a
// member joining a project by invitation.
import type { BrowserContext, Page, WebSocketRoute } from "@playwright/test";

import { expect, type Participant, type SignedUpUser, type Standin } from "./fixtures";
import { createProject, waitForSession } from "./sessionHelpers";

// Every session socket of one page passes through this tap: the test can kill the sockets and
// keep new ones from reaching the server for a while, and it sees each text message the server
// sends. Frames are left to Playwright's own forwarding and read from the page's socket events:
// a handler that passed each frame on by hand would make every live-audio packet two test steps
// of Playwright's, whose bookkeeping grows with each step the test has taken.
export class SocketTap {
  readonly down: Array<Record<string, unknown>> = []; // server -> page text messages, parsed
  readonly up: Array<Record<string, unknown>> = []; // page -> server text messages, parsed
  tries = 0; // sockets the page made, whether or not they reached the server
  opened = 0; // sockets that reached the server
  closed = 0; // sockets of the page that closed
  refuse = false; // while true, new sockets are closed at once and never reach the server
  private live: Array<{ page: WebSocketRoute; server: WebSocketRoute }> = [];

  static async install(context: BrowserContext, page: Page): Promise<SocketTap> {
    const tap = new SocketTap();
    page.on("websocket", (ws) => {
      if (!/\/ws\/sessions\//.test(ws.url())) return;
      const keep = (list: Array<Record<string, unknown>>) => ({ payload }: { payload: string | Buffer }) => {
        if (typeof payload !== "string") return;
        try {
          list.push(JSON.parse(payload));
        } catch {
          // not ours to judge here
        }
      };
      ws.on("close", () => (tap.closed += 1));
      ws.on("framereceived", keep(tap.down));
      ws.on("framesent", keep(tap.up));
    });
    await context.routeWebSocket(/\/ws\/sessions\//, (ws) => {
      tap.tries += 1;
      if (tap.refuse) {
        ws.close({ code: 1011, reason: "the test keeps the server out of reach" });
        return;
      }
      tap.live.push({ page: ws, server: ws.connectToServer() });
      tap.opened += 1;
    });
    return tap;
  }

  messages(type: string): Array<Record<string, unknown>> {
    return this.down.filter((m) => m.type === type);
  }

  // An unplanned loss of every socket, as a dropped network would do.
  async kill() {
    const all = this.live;
    this.live = [];
    for (const { page, server } of all) {
      await page.close({ code: 4000, reason: "killed by the test" }).catch(() => {});
      await server.close().catch(() => {});
    }
  }
}

export interface Member {
  p: Participant;
  user: SignedUpUser;
  tap: SocketTap;
}

// A signed-in participant with its socket tap (and, when asked, the page's fake clock) in place
// before the page's first script, on the project's session screen.
export async function openMember(
  openParticipant: (o?: Record<string, unknown>) => Promise<Participant>,
  user: SignedUpUser,
  projectId: string,
  name: string,
  opts: { fakeClock?: boolean; before?: (p: Participant) => Promise<void>; apiUrl?: string } = {},
): Promise<Member> {
  const p = await openParticipant({ path: null, localStorage: { auth_token: user.token }, name, apiUrl: opts.apiUrl });
  const tap = await SocketTap.install(p.context, p.page);
  if (opts.fakeClock) await p.page.clock.install({ time: Date.now() });
  await p.host.call("set_project_root", { path: `${p.host.root}/Projects` });
  await opts.before?.(p);
  await p.goto(`/projects/${projectId}/session`);
  await waitForSession(p);
  return { p, user, tap };
}

export async function join(standin: Standin, owner: SignedUpUser, projectId: string, member: SignedUpUser) {
  const invite = await standin.request("POST", `/projects/${projectId}/invites`, { token: owner.token, body: {} });
  expect(invite.status).toBe(201);
  const code = (invite.body as { short_code: string }).short_code;
  const accepted = await standin.request("POST", `/invites/${code}/accept`, { token: member.token });
  expect(accepted.status).toBe(200);
}


export const userId = async (standin: Standin, u: SignedUpUser) =>
  ((await standin.request("GET", "/auth/user", { token: u.token })).body as { id: string }).id;

// Whether `m`'s page has heard that the user `id` joined the session.
export const heardJoin = (m: Member, id: string) =>
  m.tap.messages("participant_joined").some((x) => (x.payload as { user_id: string }).user_id === id);

// An owner ("Ari") and an invited member ("Bea") of a new 48 kHz project with one track (or the
// tracks named), both on its session screen and each seen by the other; `before` runs on each
// computer before it opens.
export async function openPair(
  openParticipant: (o?: Record<string, unknown>) => Promise<Participant>,
  standin: Standin,
  opts: {
    tracks?: string[];
    before?: (p: Participant, projectId: string, trackId: string, trackIds: string[]) => Promise<void>;
    // the server Bea reaches (another process of the deployment), when not the stand-in itself
    memberApiUrl?: string;
  } = {},
) {
  const owner = await standin.signUp({ displayName: "Ari" });
  const member = await standin.signUp({ displayName: "Bea" });
  const { projectId, trackIds } = await createProject(standin, owner.token, { tracks: opts.tracks ?? ["Guitar"], sampleRate: 48_000 });
  const [trackId] = trackIds;
  await join(standin, owner, projectId, member);
  const before = opts.before && ((p: Participant) => opts.before!(p, projectId, trackId, trackIds));
  const A = await openMember(openParticipant, owner, projectId, "ari", { before });
  const B = await openMember(openParticipant, member, projectId, "bea", { before, apiUrl: opts.memberApiUrl });
  const [aId, bId] = [await userId(standin, owner), await userId(standin, member)];
  await expect.poll(() => heardJoin(A, bId) && heardJoin(B, aId)).toBe(true);
  return { A, B, owner, member, projectId, trackId, trackIds };
}
