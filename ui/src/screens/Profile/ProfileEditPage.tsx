// The user's own profile editor: identity, skills and industry identifiers, with a live preview.
import { Show } from "solid-js";
import { useNavigate } from "@solidjs/router";
import NavBar from "../../components/NavBar";
import { INSTRUMENTS, STUDIO_ROLES, toggleItem } from "../../lib/profileForm";
import { accentOrDefault, initialOf } from "../../lib/format";
import { profileCss } from "./profileCss";
import AccentSwatches from "./AccentSwatches";
import ChipGrid from "./ChipGrid";
import ProfileHero from "./ProfileHero";
import { createProfileEditor } from "./profileEditor";

export default function ProfileEditPage() {
  const navigate = useNavigate();
  const { profile, form, setForm, saving, error, uploading, loadFailed, nameRefused, dirty, load, save, onPhoto } =
    createProfileEditor();
  let fileInput: HTMLInputElement | undefined;

  const photo = () => profile()?.photo_url ?? null;
  const accent = () => accentOrDefault(form.accent_color);
  const saveLabel = () => (saving() ? "Saving..." : dirty() ? "Save Changes" : "Saved");

  const textField = (
    key: "display_name" | "full_legal_name" | "location",
    label: string,
    placeholder = "",
  ) => (
    <label class="pe-field">
      <span class="pe-label">{label}</span>
      <input
        type="text"
        name={key}
        placeholder={placeholder}
        value={form[key]}
        aria-invalid={key === "display_name" && nameRefused() && form.display_name.trim() === "" ? "true" : undefined}
        onInput={(e) => setForm(key, e.currentTarget.value)}
      />
    </label>
  );

  const idField = (key: "ipn" | "isni" | "ipi", label: string, placeholder: string, hint: string) => (
    <label class="pe-field">
      <span class="pe-label">{label}</span>
      <input
        type="text"
        name={key}
        class="pe-mono"
        placeholder={placeholder}
        value={form[key]}
        onInput={(e) => setForm(key, e.currentTarget.value)}
      />
      <span class="pe-hint">{hint}</span>
    </label>
  );

  return (
    <div class="pe-page">
      <style>{profileCss}</style>
      <NavBar active="profile" />
      <div class="pe-scroll">
        <Show
          when={!loadFailed()}
          fallback={
            <div class="pe-missing" role="alert">
              Your profile could not be loaded.
              <button type="button" class="pe-retry" onClick={() => void load()}>
                Try Again
              </button>
            </div>
          }
        >
          <div class="pe-content">
            <ProfileHero form={form} photo={photo()} accent={accent()} />

            <header class="pe-header">
              <h1 class="pe-title">Edit Profile</h1>
              <div class="pe-header-actions">
                <button type="button" class="pe-cancel" onClick={() => navigate("/projects")}>
                  Cancel
                </button>
                <button
                  type="button"
                  class="pe-save"
                  data-testid="pe-save"
                  disabled={saving() || !dirty()}
                  onClick={save}
                >
                  {saveLabel()}
                </button>
              </div>
            </header>
            <Show when={error()}>
              <div class="pe-error" role="alert">
                {error()}
              </div>
            </Show>

            <div class="pe-columns">
              <div class="pe-col">
                <section class="pe-section">
                  <h2 class="pe-section-title">Basic Identity</h2>
                  <div class="pe-avatar-row">
                    <div
                      class="pe-avatar"
                      data-testid="pe-avatar"
                      style={{ "border-color": accent(), background: photo() ? "transparent" : accent() }}
                    >
                      <Show when={photo()} fallback={initialOf(form.display_name)}>
                        <img src={photo()!} alt="" />
                      </Show>
                    </div>
                    <div class="pe-avatar-side">
                      <button
                        type="button"
                        class="pe-upload"
                        disabled={uploading()}
                        onClick={() => fileInput?.click()}
                      >
                        {uploading() ? "Uploading..." : "Upload Photo"}
                      </button>
                      <input
                        ref={fileInput}
                        type="file"
                        accept="image/*"
                        data-testid="pe-photo-input"
                        style={{ display: "none" }}
                        onChange={onPhoto}
                      />
                      <div class="pe-label">Accent Color</div>
                      <AccentSwatches chosen={form.accent_color} onChoose={(c) => setForm("accent_color", c)} />
                    </div>
                  </div>
                  {textField("display_name", "Display Name")}
                  {textField("full_legal_name", "Legal Name (optional)")}
                  {textField("location", "Location", "City, Country")}
                  <label class="pe-field">
                    <span class="pe-label">Bio</span>
                    <textarea
                      name="bio"
                      rows={3}
                      placeholder="Tell collaborators about yourself..."
                      value={form.bio}
                      onInput={(e) => setForm("bio", e.currentTarget.value)}
                    />
                  </label>
                </section>

                <section class="pe-section">
                  <h2 class="pe-section-title">Skills &amp; Instruments</h2>
                  <ChipGrid
                    label="Primary Instrument"
                    testId="pe-primary"
                    items={INSTRUMENTS}
                    isOn={(i) => form.primary_instrument === i}
                    onToggle={(i) => setForm("primary_instrument", form.primary_instrument === i ? "" : i)}
                  />
                  <ChipGrid
                    label="Additional Instruments"
                    testId="pe-additional"
                    items={INSTRUMENTS}
                    isOn={(i) => form.additional_instruments.includes(i)}
                    onToggle={(i) => setForm("additional_instruments", toggleItem(form.additional_instruments, i))}
                  />
                  <ChipGrid
                    label="Studio Roles"
                    testId="pe-roles"
                    items={STUDIO_ROLES}
                    role
                    isOn={(r) => form.roles.includes(r)}
                    onToggle={(r) => setForm("roles", toggleItem(form.roles, r))}
                  />
                </section>
              </div>

              <div class="pe-col">
                <section class="pe-section">
                  <h2 class="pe-section-title">Industry Identifiers</h2>
                  <p class="pe-note">For DDEX/RIN credits and royalty tracking.</p>
                  {idField(
                    "ipn",
                    "IPN",
                    "0000 0000 00 00",
                    "International Performer Number — from your collecting society (SoundExchange, PPL)",
                  )}
                  {idField(
                    "isni",
                    "ISNI",
                    "0000 0001 0000 0000",
                    "International Standard Name Identifier — look yours up at isni.org",
                  )}
                  {idField(
                    "ipi",
                    "IPI",
                    "00000000000",
                    "Interested Party Information — from your PRO (ASCAP, BMI, SESAC, PRS)",
                  )}
                </section>
              </div>
            </div>
          </div>
        </Show>
      </div>
    </div>
  );
}
