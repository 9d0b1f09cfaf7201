// Track requests.
import { apiFetch } from "./client";

export interface TrackRecord {
  id: string;
  project_id: string;
  name: string;
  created_at: string;
}

const seg = (s: string) => encodeURIComponent(s);

export const listTracks = (projectId: string) =>
  apiFetch<TrackRecord[]>("GET", `/projects/${seg(projectId)}/tracks`);
export const createTrack = (projectId: string, body: { name: string }) =>
  apiFetch<TrackRecord>("POST", `/projects/${seg(projectId)}/tracks`, body);
export const updateTrack = (trackId: string, body: { name: string }) =>
  apiFetch<TrackRecord>("PATCH", `/tracks/${seg(trackId)}`, body);
export const deleteTrack = (trackId: string) => apiFetch<void>("DELETE", `/tracks/${seg(trackId)}`);
