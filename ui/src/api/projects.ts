// Project requests.
import { apiFetch } from "./client";

export interface ProjectRecord {
  id: string;
  name: string;
  bpm: number;
  time_sig: string;
  sample_rate: number;
  owner_id: string;
  description?: string | null;
  genre?: string | null;
  key_signature?: string | null;
  allow_collaborator_flac?: boolean;
  created_at?: string;
}

export interface NewProject {
  name: string;
  sample_rate: number;
  bpm: number;
  time_sig: string;
}

const seg = (s: string) => encodeURIComponent(s);

export const listProjects = () => apiFetch<ProjectRecord[]>("GET", "/projects");
export const createProject = (body: NewProject) => apiFetch<ProjectRecord>("POST", "/projects", body);
export const getProject = (projectId: string) => apiFetch<ProjectRecord>("GET", `/projects/${seg(projectId)}`);
export const updateProject = (projectId: string, body: Partial<Omit<ProjectRecord, "id" | "owner_id" | "created_at">>) =>
  apiFetch<ProjectRecord>("PATCH", `/projects/${seg(projectId)}`, body);
