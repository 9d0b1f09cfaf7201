// The join dialog: a short code or a pasted invitation link. The field shows its text in upper
// case; what is sent is the code or token exactly as typed or pasted (link tokens are
// case-sensitive).
import { createSignal, Show } from "solid-js";
import { acceptInvite } from "../../api/invitations";
import { INVITE_CODE_MAX, tooLong } from "../../lib/limits";
import { inviteCodeOf, keepTypedCase } from "../../lib/projectViews";
import { modalCss } from "./homeCss";

const joinCss = modalCss("join");

export default function JoinProjectModal(props: { onClose: () => void; onJoined: () => void }) {
  const [text, setText] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal<string | null>(null);

  const close = () => {
    setError(null);
    props.onClose();
  };

  const onInput = (el: HTMLInputElement) => {
    const caret = el.selectionStart;
    const kept = keepTypedCase(text(), el.value);
    setText(kept);
    el.value = kept.toUpperCase();
    if (caret !== null) el.setSelectionRange(caret, caret);
  };

  const submit = async () => {
    const code = inviteCodeOf(text());
    if (!code) {
      setError("Please enter an invite code or paste a link");
      return;
    }
    if (tooLong(code, INVITE_CODE_MAX)) {
      setError(`An invite code has at most ${INVITE_CODE_MAX} characters`);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await acceptInvite(code);
      setText("");
      props.onClose();
      props.onJoined();
    } catch (e) {
      setError((e instanceof Error && e.message) || "Failed to join project");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="join-overlay" onClick={(e) => e.target === e.currentTarget && close()}>
      <style>{joinCss}</style>
      <div class="join-modal" data-testid="join-project-modal">
        <h2 class="join-modal-title">Join a Project</h2>
        <p class="join-modal-text">Enter the invite code you received:</p>
        <input
          type="text"
          class="join-code-input"
          placeholder="A7K2QX"
          maxLength={512}
          aria-label="Invite code"
          ref={(el) => queueMicrotask(() => el.focus())}
          value={text().toUpperCase()}
          onInput={(e) => onInput(e.currentTarget)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !busy() && text().trim()) void submit();
          }}
        />
        <p class="join-hint">You can also paste a full invite link</p>
        <Show when={error()}>
          <div class="join-modal-error" role="alert">{error()}</div>
        </Show>
        <div class="join-actions">
          <button type="button" class="join-btn-ghost" onClick={close}>Cancel</button>
          <button type="button" class="join-btn-primary" disabled={busy() || !text().trim()} onClick={() => void submit()}>
            {busy() ? "Joining..." : "Join Project"}
          </button>
        </div>
      </div>
    </div>
  );
}
