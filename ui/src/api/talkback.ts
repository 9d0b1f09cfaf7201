// The talkback room's address and access token for one project, as the server hands them out.
import { apiFetch } from "./client";

export interface TalkbackGrant {
  url: string;
  token: string;
}

export async function getTalkbackGrant(projectId: string): Promise<TalkbackGrant> {
  const reply = await apiFetch<Partial<TalkbackGrant> | undefined>(
    "POST",
    `/projects/${encodeURIComponent(projectId)}/livekit-token`,
  );
  if (!reply || typeof reply.url !== "string" || !reply.url || typeof reply.token !== "string" || !reply.token) {
    throw new Error("the server's talkback reply has no room URL or token");
  }
  return { url: reply.url, token: reply.token };
}
