// Invitation requests.
import { apiFetch } from "./client";
import type { InviteRecord } from "./profiles";

export type { InviteRecord };

const seg = (s: string) => encodeURIComponent(s);

export const createInvite = (projectId: string) =>
  apiFetch<{ short_code: string; expires_at: string }>(
    "POST",
    `/projects/${seg(projectId)}/invites`,
    {},
  );
export const getInvite = (token: string) => apiFetch<InviteRecord>("GET", `/invites/${seg(token)}`);
export const acceptInvite = (token: string) =>
  apiFetch<void>("POST", `/invites/${seg(token)}/accept`);
