// The home and project screens on the real native half and the stand-in: creating a project
// (server, then the local manifest), joining by short code and by pasted links in several pages,
// the member avatars, comments, and member removal with the owner's rights checked by the server.
import fs from "node:fs";
import path from "node:path";

import { expect, test, type Participant, type Standin } from "./fixtures";
import { openSignedIn, shootBoth } from "./uicoreHelpers";

type Member = { user_id: string; display_name: string };

async function invite(standin: Standin, token: string, projectId: string) {
  const r = await standin.request<{ short_code: string; token: string }>("POST", `/projects/${projectId}/invites`, {
    token,
    body: {},
  });
  expect(r.status).toBe(201);
  return r.body;
}

async function joinThroughDialog(p: Participant, text: string) {
  await p.page.getByRole("button", { name: "Join Project" }).first().click();
  const modal = p.page.getByTestId("join-project-modal");
  await expect(modal).toHaveClass("join-modal");
  const field = modal.getByLabel("Invite code");
  await field.fill(text);
  return { modal, field };
}

test("a new project is created on the server and recorded in the local manifest", async ({ openParticipant, standin }) => {
  const { p } = await openSignedIn(openParticipant, standin, "/projects");
  await expect(p.page.getByTestId("home-empty")).toContainText("Get Started");
  await expect(p.page.getByText("0 projects")).toBeVisible();
  await shootBoth(p, "home-empty");

  await p.page.getByRole("button", { name: "+ Create Project" }).click();
  const modal = p.page.getByTestId("create-project-modal");
  // each dialog styles itself under its own class prefix
  await expect(modal).toHaveClass("cpm-modal");
  await expect(modal.getByPlaceholder("My Project")).toBeFocused();
  await modal.getByPlaceholder("My Project").fill("Night Drive!");
  await modal.getByLabel("Sample Rate").selectOption("44100");
  await modal.getByLabel("BPM").fill("96");
  await modal.getByLabel("Beats per bar").fill("3");
  await modal.getByLabel("Beat unit").selectOption("8");
  await shootBoth(p, "create-project");
  await modal.getByRole("button", { name: "Create Project" }).click();
  await expect(modal).toHaveCount(0);

  const card = p.page.getByTestId("project-card");
  await expect(card).toHaveCount(1);
  await expect(card).toContainText("Night Drive!");
  await expect(card).toContainText("96 BPM");
  await expect(card).toContainText("3/8");
  await expect(card).toContainText("44.1kHz");
  await expect(card.locator(".badge-owner")).toHaveText("Owner");
  await expect(p.page.getByText("1 project", { exact: true })).toBeVisible();

  // The server's record, and the same values handed to the native half.
  const log = await standin.log<{ route: string; status?: number }>();
  expect(log.filter((e) => e.route === "projects-create").length).toBe(1);
  const [project] = (await standin.request<Array<{ id: string; name: string; bpm: number; time_sig: string; sample_rate: number }>>(
    "GET",
    "/projects",
    { token: (await p.page.evaluate(() => localStorage.getItem("auth_token")))! },
  )).body;
  expect(project).toMatchObject({ name: "Night Drive!", bpm: 96, time_sig: "3/8", sample_rate: 44100 });
  const calls = p.host.pageCalls.filter((c) => c.cmd === "set_manifest_project_info");
  expect(calls.map((c) => c.args)).toEqual([
    { projectId: project.id, projectName: "Night Drive!", bpm: 96, timeSig: "3/8", sampleRate: 44100 },
  ]);
  // The manifest on disk holds them and fixes the project's folder inside the project root.
  const manifest = JSON.parse(fs.readFileSync(path.join(p.host.dataDir, `${project.id}.json`), "utf8"));
  expect(manifest).toMatchObject({ project_name: "Night Drive!", bpm: 96, time_sig: "3/8", sample_rate: 44100 });
  const dir = await p.host.call<string>("get_recording_dir", { projectId: project.id });
  expect(path.dirname(dir)).toBe(`${p.host.root}/Projects`);
  expect(manifest.project_dir).toBe(dir);

  // A click opens the project screen.
  await card.click();
  await expect(p.page).toHaveURL(new RegExp(`/projects/${project.id}$`));
  await expect(p.page.getByRole("heading", { name: "Night Drive!" })).toBeVisible();
});

test("collaborators join by code and by pasted links, comment, and only the owner removes members", async ({
  openParticipant,
  standin,
}) => {
  const alice = await standin.signUp({ displayName: "Alice Marr" });
  const project = (await standin.request<{ id: string }>("POST", "/projects", {
    token: alice.token,
    body: { name: "Harbor Lights", sample_rate: 48000, bpm: 88, time_sig: "6/8" },
  })).body;
  await standin.request("PATCH", `/projects/${project.id}`, {
    token: alice.token,
    body: { description: "Slow-burn ballad, strings in the last chorus.", genre: "Indie", key_signature: "D minor" },
  });
  const { p: a } = await openSignedIn(openParticipant, standin, `/projects/${project.id}`, { user: alice, name: "alice" });
  await expect(a.page.getByTestId("project-facts")).toHaveText("88 BPM•6/8•48kHz•D minor");

  // The owner's invitation dialog: a fresh code per opening, and its link.
  await a.page.getByRole("button", { name: "+ Invite Team" }).click();
  const dialog = a.page.getByTestId("invite-dialog");
  await expect(dialog.getByRole("heading")).toHaveText("Invite to Harbor Lights");
  await expect(dialog.getByTestId("invite-code")).toHaveText(/^[A-Z2-9]{8}$/);
  const code = (await dialog.getByTestId("invite-code").textContent())!;
  const link = await dialog.getByLabel("Invite link").inputValue();
  expect(link).toBe(`${standin.url}/join/${code}`);
  await expect(dialog.getByText(/^Expires: /)).toBeVisible();
  await shootBoth(a, "invite-dialog");
  await dialog.getByRole("button", { name: "Done" }).click();
  await expect(dialog).toHaveCount(0);
  await a.page.getByRole("button", { name: "+ Invite Team" }).click();
  await expect(dialog.getByTestId("invite-code")).toHaveText(/^[A-Z2-9]{8}$/);
  expect(await dialog.getByTestId("invite-code").textContent()).not.toBe(code);
  await dialog.click({ position: { x: 5, y: 5 } });
  await expect(dialog).toHaveCount(0);

  // Bob types the short code in lower case: the field shows it in upper case and he joins.
  const bob = await standin.signUp({ displayName: "Bob Quill" });
  const { p: b } = await openSignedIn(openParticipant, standin, "/projects", { user: bob, name: "bob" });
  await expect(b.page.getByTestId("home-empty")).toBeVisible();
  const { modal: bm, field: bf } = await joinThroughDialog(b, code.toLowerCase());
  await expect(bf).toHaveValue(code);
  await bm.getByRole("button", { name: "Join Project" }).click();
  await expect(bm).toHaveCount(0);
  await expect(b.page.getByTestId("project-card")).toContainText("Harbor Lights");
  await expect(b.page.getByTestId("project-card").locator(".badge-collab")).toHaveText("Collaborator");

  // Carol pastes a link to the invitation screen: its token is case-sensitive, shown upper-cased
  // and sent exactly as pasted.
  let inv = await invite(standin, alice.token, project.id);
  const carol = await standin.signUp({ displayName: "Carol Diaz" });
  const { p: c } = await openSignedIn(openParticipant, standin, "/projects", { user: carol, name: "carol" });
  const tokenLink = `sorvane://localhost/invites/${inv.token}`;
  expect(inv.token).not.toBe(inv.token.toUpperCase());
  const { modal: cm, field: cf } = await joinThroughDialog(c, tokenLink);
  await expect(cf).toHaveValue(tokenLink.toUpperCase());
  await shootBoth(c, "join-dialog");
  await cm.getByRole("button", { name: "Join Project" }).click();
  await expect(c.page.getByTestId("project-card")).toContainText("Harbor Lights");
  const accepts = (await standin.log<{ route: string; target: string }>()).filter((e) => e.route === "invite-accept");
  expect(accepts.at(-1)!.target).toBe(`/invites/${inv.token}/accept`);

  // Dave, in the same page after a switch of account, pastes the dialog's "/join/" link; a wrong
  // code shows the server's text first.
  const dave = await standin.signUp({ displayName: "Dave Oyelaran" });
  await c.page.evaluate((t) => localStorage.setItem("auth_token", t), dave.token);
  await c.page.reload();
  await expect(c.page.getByTestId("home-empty")).toBeVisible();
  // A code longer than any the server takes is refused on the page, without asking the server.
  const acceptsSoFar = async () => (await standin.log<{ route: string }>()).filter((r) => r.route === "invite-accept").length;
  const acceptsBefore = await acceptsSoFar();
  const { modal: dm, field: df } = await joinThroughDialog(c, "Q".repeat(129));
  await df.press("Enter");
  await expect(dm.getByRole("alert")).toHaveText("An invite code has at most 128 characters");
  expect(await acceptsSoFar()).toBe(acceptsBefore);
  await df.fill(`${standin.url}/join/ZZZZ2222`);
  await df.press("Enter");
  await expect(dm.getByRole("alert")).toHaveText("This invite is invalid or has expired.");
  inv = await invite(standin, alice.token, project.id);
  await df.fill(`${standin.url}/join/${inv.short_code}`);
  await dm.getByRole("button", { name: "Join Project" }).click();
  await expect(c.page.getByTestId("project-card")).toContainText("Harbor Lights");

  // Two more join through the service: six members, four avatars and "+2" on the owner's card.
  const extra = [];
  for (const displayName of ["Eve Lund", "Frank Okafor"]) {
    const u = await standin.signUp({ displayName });
    inv = await invite(standin, alice.token, project.id);
    expect((await standin.request("POST", `/invites/${inv.short_code}/accept`, { token: u.token })).status).toBe(200);
    extra.push(u);
  }
  // A second acceptance by a member changes nothing.
  const again = await standin.request<{ joined: boolean }>("POST", `/invites/${inv.short_code}/accept`, { token: extra[1].token });
  expect(again.body.joined).toBe(false);
  await a.goto("/projects");
  const card = a.page.getByTestId("project-card");
  await expect(card.getByTestId("card-members").locator(".ui-icon")).toHaveCount(4);
  await expect(card.getByTestId("members-more")).toHaveText("+2");
  await expect(card).toContainText("Indie");
  await expect(a.page.getByTestId("home-collaborators").locator(".dash-collab")).toHaveCount(6);
  await expect(a.page.getByTestId("home-feed")).toContainText("Frank Okafor joined the project on Harbor Lights");
  await shootBoth(a, "home");

  // Bob's comment refreshes his feed at once; Alice sees it when she opens the project.
  await b.goto(`/projects/${project.id}`);
  const note = b.page.getByPlaceholder("Leave a project note or comment...");
  // Over 4,000 characters the page says so and sends nothing.
  const postsSoFar = async () => (await standin.log<{ route: string }>()).filter((r) => r.route === "message-post").length;
  const postsBefore = await postsSoFar();
  await note.fill("la ".repeat(1334));
  await expect(b.page.getByRole("alert")).toHaveText("A comment has at most 4,000 characters (4,001 now).");
  await expect(b.page.getByRole("button", { name: "Send" })).toBeDisabled();
  await note.press("Enter");
  await shootBoth(b, "project-comment-too-long");
  expect(await postsSoFar()).toBe(postsBefore);
  await note.fill("Love the bridge — let's double the cello.");
  await expect(b.page.getByRole("alert")).toHaveCount(0);
  await note.press("Enter");
  await expect(note).toHaveValue("");
  await expect(b.page.getByTestId("project-feed").locator(".pp-event").first()).toContainText(
    `Bob Quill "Love the bridge — let's double the cello."`,
  );
  // A collaborator has no remove buttons, and the server refuses him anyway.
  await expect(b.page.getByTestId("project-members").locator(".pp-member")).toHaveCount(6);
  await expect(b.page.getByTitle("Remove member")).toHaveCount(0);
  const eveId = await memberId(standin, alice.token, project.id, "Eve Lund");
  const refused = await standin.request("DELETE", `/projects/${project.id}/members/${eveId}`, { token: bob.token });
  expect(refused.status).toBe(403);
  expect(refused.text).toBe("Only the project owner can remove members");

  await a.goto(`/projects/${project.id}`);
  await expect(a.page.getByTestId("project-feed")).toContainText("Love the bridge");
  const members = a.page.getByTestId("project-members").locator(".pp-member");
  await expect(members).toHaveCount(6);
  await expect(members.first()).toContainText("Owner");
  await expect(a.page.getByTitle("Remove member")).toHaveCount(5);
  // One space after the actor's name, in a quote as in a sentence.
  const gaps = await a.page.getByTestId("project-feed").evaluate((feed) => {
    const out: Array<{ gap: number; space: number }> = [];
    for (const text of feed.querySelectorAll(".pp-event-text")) {
      const strong = text.querySelector("strong")!;
      // the first visible character after the name
      const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
      let node: Node | null = null;
      while ((node = walker.nextNode())) if (!strong.contains(node) && (node.textContent ?? "").trim() !== "") break;
      const at = (node!.textContent ?? "").search(/\S/);
      const r = document.createRange();
      r.setStart(node!, at);
      r.setEnd(node!, at + 1);
      const probe = document.createElement("span");
      probe.textContent = "\u00a0";
      text.append(probe);
      out.push({ gap: r.getBoundingClientRect().left - strong.getBoundingClientRect().right, space: probe.getBoundingClientRect().width });
      probe.remove();
    }
    return out;
  });
  expect(gaps.length).toBeGreaterThan(1);
  for (const { gap, space } of gaps) expect(Math.abs(gap - space), JSON.stringify(gaps)).toBeLessThan(1);
  await shootBoth(a, "project");

  // The owner removes Frank only after saying yes.
  const frank = members.filter({ hasText: "Frank Okafor" });
  const answers = [false, true];
  const asked: string[] = [];
  a.page.on("dialog", (d) => {
    asked.push(d.message());
    void (answers.shift() ? d.accept() : d.dismiss());
  });
  await frank.getByTitle("Remove member").click();
  await expect.poll(() => asked.length).toBe(1);
  await expect(members).toHaveCount(6);
  await frank.getByTitle("Remove member").click();
  await expect(members).toHaveCount(5);
  expect(asked).toEqual(["Remove Frank Okafor from this project?", "Remove Frank Okafor from this project?"]);
  const left = await standin.request<Member[]>("GET", `/projects/${project.id}/members`, { token: alice.token });
  expect(left.body.map((m) => m.display_name)).not.toContain("Frank Okafor");

  // Frank, no longer a member, sees the server's refusal on the project screen.
  const { p: f } = await openSignedIn(openParticipant, standin, `/projects/${project.id}`, { user: extra[1], name: "frank" });
  await expect(f.page.getByRole("alert")).toHaveText("You are not a member of this project");
});

async function memberId(standin: Standin, token: string, projectId: string, name: string): Promise<string> {
  const r = await standin.request<Member[]>("GET", `/projects/${projectId}/members`, { token });
  return r.body.find((m) => m.display_name === name)!.user_id;
}

// A project or vault that cannot be loaded (here: someone else's project) shows why and the way
// back, as the session screen does, and none of the screen's empty frame: no breadcrumb with an
// empty name, no heading, no comment box, no invite or folder button, no "record something".
test("a project or vault that fails to load shows the reason and the way back, not an empty screen", async ({ openParticipant, standin }) => {
  const owner = await standin.signUp();
  const made = await standin.request<{ id: string }>("POST", "/projects", {
    token: owner.token,
    body: { name: "Not Yours", sample_rate: 48000, bpm: 120, time_sig: "4/4" },
  });
  expect(made.status).toBe(201);
  const id = made.body.id;
  const { p } = await openSignedIn(openParticipant, standin, "/projects");
  const cases: Array<[string, string, string]> = [
    [`/projects/${id}`, "project-load-error", "This project can't be opened"],
    [`/projects/${id}/vault`, "vault-load-error", "This vault can't be opened"],
  ];
  for (const [route, testId, title] of cases) {
    await p.goto(route);
    const card = p.page.getByTestId(testId);
    await expect(card).toBeVisible();
    await expect(card.getByRole("heading")).toHaveText(title);
    await expect(card.locator("p")).not.toBeEmpty();
    for (const gone of ["+ Invite Team", "Open Folder", "Open Session"]) await expect(p.page.getByRole("button", { name: gone })).toHaveCount(0);
    for (const gone of ["Record something to see it here.", "Recent Project Activity", "— Vault"]) await expect(p.page.getByText(gone)).toHaveCount(0);
    await expect(p.page.getByPlaceholder("Leave a project note or comment...")).toHaveCount(0);
    await shootBoth(p, testId);
    await card.getByRole("button", { name: "Back to projects" }).click();
    await expect(p.page).toHaveURL(/\/projects$/);
  }
});

// Long comments fill the home sidebar's feed to three lines each at most: "Collaborators" stays in
// sight at 1200x800, and a comment's whole text is its title.
test("long comments keep the home sidebar's collaborators in sight", async ({ openParticipant, standin }) => {
  const user = await standin.signUp();
  const made = await standin.request<{ id: string }>("POST", "/projects", {
    token: user.token,
    body: { name: "Harbour Song", sample_rate: 48000, bpm: 120, time_sig: "4/4" },
  });
  const long = "The bridge wants another pass with the chorus harmonies lower in the mix. ".repeat(20).trim();
  for (let i = 0; i < 5; i++) {
    const r = await standin.request("POST", `/projects/${made.body.id}/messages`, { token: user.token, body: { text: `${i + 1}. ${long}` } });
    expect(r.status).toBeLessThan(300);
  }
  const { p } = await openSignedIn(openParticipant, standin, "/projects", { user });
  await expect(p.page.locator(".dash-feed-item")).toHaveCount(5);
  const collaborators = p.page.getByText("Collaborators", { exact: true });
  await expect(collaborators).toBeInViewport();
  await expect(p.page.locator(".dash-feed-text").first()).toHaveAttribute("title", new RegExp(`${long.slice(-40)}`));
  await shootBoth(p, "home-long-comments");
});
