// The new-project dialog: creates the project on the server, then records its name, tempo, metre
// and rate in the local manifest (which also fixes the project's folder on this computer).
import { createSignal, Show } from "solid-js";
import { createProject } from "../../api/projects";
import { bridgeAvailable } from "../../bridge";
import { setManifestProjectInfo } from "../../bridge/commands";
import { modalCss } from "./homeCss";

const cpmCss = modalCss("cpm");

export default function CreateProjectModal(props: { onClose: () => void; onCreated: () => void }) {
  const [name, setName] = createSignal("");
  const [sampleRate, setSampleRate] = createSignal(48000);
  const [bpm, setBpm] = createSignal(120);
  const [num, setNum] = createSignal(4);
  const [den, setDen] = createSignal(4);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal<string | null>(null);

  const submit = async (e: SubmitEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const p = await createProject({ name: name(), sample_rate: sampleRate(), bpm: bpm(), time_sig: `${num()}/${den()}` });
      if (bridgeAvailable) {
        try {
          await setManifestProjectInfo(p.id, p.name, p.bpm, p.time_sig, p.sample_rate);
        } catch (err) {
          console.warn("[home] set_manifest_project_info failed:", err);
        }
      }
      props.onClose();
      props.onCreated();
    } catch (err) {
      setError((err instanceof Error && err.message) || "Failed to create project");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="cpm-overlay" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <style>{cpmCss}</style>
      <form class="cpm-modal" onSubmit={submit} data-testid="create-project-modal">
        <h2 class="cpm-modal-title">New Project</h2>
        <label class="cpm-field">
          <span>Project Name</span>
          <input
            type="text"
            placeholder="My Project"
            required
            autofocus
            ref={(el) => queueMicrotask(() => el.focus())}
            value={name()}
            onInput={(e) => setName(e.currentTarget.value)}
          />
        </label>
        <div class="cpm-row">
          <label class="cpm-field">
            <span>Sample Rate</span>
            <select value={String(sampleRate())} onChange={(e) => setSampleRate(Number(e.currentTarget.value))}>
              <option value="44100">44.1 kHz</option>
              <option value="48000">48 kHz</option>
              <option value="88200">88.2 kHz</option>
              <option value="96000">96 kHz</option>
            </select>
          </label>
          <label class="cpm-field">
            <span>BPM</span>
            <input type="number" min="40" max="240" required value={bpm()} onInput={(e) => setBpm(Number(e.currentTarget.value))} />
          </label>
        </div>
        <div class="cpm-field">
          <span>Time Signature</span>
          <div class="cpm-timesig">
            <input
              type="number"
              min="1"
              max="32"
              required
              aria-label="Beats per bar"
              value={num()}
              onInput={(e) => setNum(Number(e.currentTarget.value))}
            />
            <span class="cpm-slash">/</span>
            <select aria-label="Beat unit" value={String(den())} onChange={(e) => setDen(Number(e.currentTarget.value))}>
              <option value="2">2</option>
              <option value="4">4</option>
              <option value="8">8</option>
              <option value="16">16</option>
            </select>
          </div>
        </div>
        <Show when={error()}>
          <div class="cpm-modal-error" role="alert">{error()}</div>
        </Show>
        <div class="cpm-actions">
          <button type="button" class="cpm-btn-ghost" onClick={props.onClose}>Cancel</button>
          <button type="submit" class="cpm-btn-primary" disabled={busy()}>{busy() ? "Creating..." : "Create Project"}</button>
        </div>
      </form>
    </div>
  );
}
