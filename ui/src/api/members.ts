// Member requests.
import { apiFetch } from "./client";

export interface MemberRecord {
  user_id: string;
  display_name: string;
  accent_color?: string | null;
  photo_url?: string | null;
  primary_instrument?: string | null;
  role: string;
}

const seg = (s: string) => encodeURIComponent(s);

export const listMembers = (projectId: string) =>
  apiFetch<MemberRecord[]>("GET", `/projects/${seg(projectId)}/members`);
export const removeMember = (projectId: string, userId: string) =>
  apiFetch<void>("DELETE", `/projects/${seg(projectId)}/members/${seg(userId)}`);
