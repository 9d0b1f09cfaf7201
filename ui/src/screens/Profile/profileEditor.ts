// The profile editor's state: the user's profile read once into a form, saved on request (a blank
// Display Name is refused before any request), and a photo uploaded on its own.
import { createSignal, onCleanup, onMount } from "solid-js";
import { createStore, unwrap } from "solid-js/store";
import {
  bumpProfileVersion,
  getMyProfile,
  updateMyProfile,
  uploadProfilePhoto,
  type UserProfile,
} from "../../api/profiles";
import { ApiError } from "../../api/client";
import {
  buildProfileUpdate,
  formFromProfile,
  isDirty,
  photoTypeKnown,
  profileFormProblem,
  saveErrorText,
  type ProfileFormValues,
} from "../../lib/profileForm";

export function createProfileEditor() {
  const [profile, setProfile] = createSignal<UserProfile | null>(null);
  const [form, setForm] = createStore<ProfileFormValues>(formFromProfile(null));
  const [baseline, setBaseline] = createSignal<ProfileFormValues | null>(null);
  const [saving, setSaving] = createSignal(false);
  const [error, setError] = createSignal<string | null>(null);
  const [uploading, setUploading] = createSignal(false);
  // The profile could not be read: the form would show empty fields, not the user's.
  const [loadFailed, setLoadFailed] = createSignal(false);
  const [nameRefused, setNameRefused] = createSignal(false);
  let errorTimer: ReturnType<typeof setTimeout> | undefined;

  const snapshot = (): ProfileFormValues => structuredClone(unwrap(form));
  const dirty = () => isDirty(form, baseline());

  const showError = (text: string) => {
    setError(text);
    clearTimeout(errorTimer);
    errorTimer = setTimeout(() => setError(null), 4000);
  };
  onCleanup(() => clearTimeout(errorTimer));

  const load = async () => {
    setLoadFailed(false);
    try {
      const p = (await getMyProfile()) ?? {};
      setProfile(p);
      if (baseline() === null) {
        const values = formFromProfile(p as Record<string, unknown>);
        setForm(values);
        setBaseline(structuredClone(values));
      }
    } catch (e) {
      console.warn("[profile] failed to load profile:", e);
      if (baseline() === null) setLoadFailed(true);
    }
  };
  onMount(() => void load());

  const save = async () => {
    const current = snapshot();
    const problem = profileFormProblem(current);
    setNameRefused(problem !== null);
    if (problem) {
      showError(problem);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await updateMyProfile(buildProfileUpdate(current));
      bumpProfileVersion();
      setBaseline(current);
    } catch (e) {
      console.warn("[profile] save failed:", e);
      showError(e instanceof ApiError ? saveErrorText(e.status, e.message) : "Failed to save");
    } finally {
      setSaving(false);
    }
  };

  const onPhoto = async (e: Event) => {
    const input = e.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    // Without a known image type the upload could only be labelled as bytes, which the server
    // refuses: say so before sending anything.
    if (!photoTypeKnown(file.type)) {
      console.error("Photo upload failed:", `unknown image type of ${file.name}`);
      showError("Failed to upload photo");
      return;
    }
    setUploading(true);
    try {
      await uploadProfilePhoto(file);
    } catch (err) {
      console.error("Photo upload failed:", err);
      showError("Failed to upload photo");
      setUploading(false);
      return;
    }
    // The photo is stored; a failed reload only delays the preview until the next one.
    bumpProfileVersion();
    try {
      setProfile((await getMyProfile()) ?? {});
    } catch (err) {
      console.warn("[profile] reload after the photo upload failed:", err);
    } finally {
      setUploading(false);
    }
  };

  return {
    profile,
    form,
    setForm,
    saving,
    error,
    uploading,
    loadFailed,
    nameRefused,
    dirty,
    load,
    save,
    onPhoto,
  };
}
