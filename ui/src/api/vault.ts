// Vault requests: the project's takes, the newest ones, notes and preview addresses.
import { apiFetch } from "./client";

export interface VaultTake {
  id: string;
  session_id?: string | null;
  track_id: string;
  track_name?: string | null;
  recorded_at: string;
  recorded_by?: string | null;
  recorded_by_name?: string | null;
  recorded_by_accent_color?: string | null;
  duration_ms: number;
  sample_rate: number;
  start_frame?: number | null;
  comp_pass?: number | null;
  notes?: string | null;
  has_flac?: boolean;
}

const seg = (s: string) => encodeURIComponent(s);

export const listVault = (projectId: string) => apiFetch<VaultTake[]>("GET", `/projects/${seg(projectId)}/vault`);
export const listRecentTakes = (projectId: string, limit?: number) =>
  apiFetch<VaultTake[]>(
    "GET",
    `/projects/${seg(projectId)}/vault/recent${limit === undefined ? "" : `?limit=${Math.floor(limit)}`}`,
  );
export const updateTakeNotes = (takeId: string, notes: string) =>
  apiFetch<void>("PATCH", `/takes/${seg(takeId)}/notes`, { notes });
export const getTakeDownloadUrl = (takeId: string, format: "opus" | "flac") =>
  apiFetch<{ download_url: string }>("GET", `/takes/${seg(takeId)}/download-url?format=${format}`);
