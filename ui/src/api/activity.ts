// Activity feed and comment requests.
import { apiFetch } from "./client";

export interface ActivityEvent {
  id?: number;
  event_type: string;
  payload?: { track_name?: string; text?: string; [key: string]: unknown } | null;
  user_id?: string | null;
  user_name?: string | null;
  user_accent_color?: string | null;
  created_at: string;
}

const seg = (s: string) => encodeURIComponent(s);

/** The project's newest events first; the server's default count when no limit is given. */
export const listActivity = (projectId: string, limit?: number) =>
  apiFetch<ActivityEvent[]>(
    "GET",
    `/projects/${seg(projectId)}/activity${limit === undefined ? "" : `?limit=${Math.floor(limit)}`}`,
  );
export const postMessage = (projectId: string, text: string) =>
  apiFetch<void>("POST", `/projects/${seg(projectId)}/messages`, { text });
