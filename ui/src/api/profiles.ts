// Profile and invitation requests, and the counter that tells screens a profile has changed.
import { createSignal } from "solid-js";
import { apiFetch } from "./client";

export interface UserProfile {
  display_name?: string | null;
  accent_color?: string | null;
  full_legal_name?: string | null;
  location?: string | null;
  bio?: string | null;
  primary_instrument?: string | null;
  additional_instruments?: string[] | null;
  roles?: string[] | null;
  ipn?: string | null;
  isni?: string | null;
  ipi?: string | null;
  photo_url?: string | null;
  created_at?: string | null;
}

export type ProfileUpdate = Partial<Omit<UserProfile, "photo_url" | "created_at">>;

export interface ProfileCredits {
  projects: Array<{
    project_id: string;
    project_name: string;
    role: string;
    take_count: number;
    session_count: number;
  }>;
}

export interface InviteRecord {
  invited_by: string;
  project_name: string;
  expires_at: string;
}

const [profileVersion, setProfileVersion] = createSignal(0);
export { profileVersion };
export const bumpProfileVersion = () => setProfileVersion((v) => v + 1);

const seg = (s: string) => encodeURIComponent(s);

export const getMyProfile = () => apiFetch<UserProfile>("GET", "/profile");
export const updateMyProfile = (update: ProfileUpdate) =>
  apiFetch<void>("PATCH", "/profile", update);
/** The image's type and size are part of the address: the store takes only that image. */
export const getPhotoUploadUrl = (image?: { content_type: string; size: number }) =>
  apiFetch<{ upload_url: string; photo_key: string }>("POST", "/profile/photo-upload-url", image);
export const getProfile = (userId: string) =>
  apiFetch<UserProfile>("GET", `/profiles/${seg(userId)}`);
export const getProfileCredits = (userId: string) =>
  apiFetch<ProfileCredits>("GET", `/profiles/${seg(userId)}/credits`);

/** Uploads an image straight to its presigned address (no authorisation); answers `photo_key`. */
export async function uploadProfilePhoto(file: File): Promise<string> {
  const { upload_url, photo_key } = await getPhotoUploadUrl({ content_type: file.type, size: file.size });
  const res = await fetch(upload_url, {
    method: "PUT",
    headers: { "Content-Type": file.type },
    body: file,
  });
  if (!res.ok) throw new Error(`photo upload: ${res.status} ${res.statusText}`);
  return photo_key;
}
