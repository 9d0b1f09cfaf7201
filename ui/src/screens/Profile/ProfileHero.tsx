import { For, Show } from "solid-js";
import { initialOf } from "../../lib/format";
import type { ProfileFormValues } from "../../lib/profileForm";

// The banner above the form: the profile as collaborators will see it, from the unsaved values.
export default function ProfileHero(props: { form: ProfileFormValues; photo: string | null; accent: string }) {
  return (
    <section class="pe-hero" data-testid="pe-hero">
      <div class="pe-hero-photo" style={{ background: props.photo ? "transparent" : props.accent }}>
        <Show when={props.photo} fallback={<span class="pe-hero-initial">{initialOf(props.form.display_name)}</span>}>
          <img src={props.photo!} alt="" />
        </Show>
      </div>
      <div class="pe-hero-text">
        <Show when={props.form.location}>
          <div class="pe-hero-location">{props.form.location}</div>
        </Show>
        <div class="pe-hero-name">{props.form.display_name || "Your Name"}</div>
        <Show when={props.form.bio}>
          <div class="pe-hero-bio">{props.form.bio}</div>
        </Show>
        <div class="pe-tags">
          <For each={props.form.roles}>{(r) => <span class="pe-tag pe-tag-gold">{r}</span>}</For>
          <Show when={props.form.primary_instrument}>
            <span class="pe-tag pe-tag-blue">{props.form.primary_instrument}</span>
          </Show>
        </div>
      </div>
    </section>
  );
}
