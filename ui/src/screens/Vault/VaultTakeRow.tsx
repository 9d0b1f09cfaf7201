// One take in the vault: preview, name, who recorded it and when, its notes, and its download.
import { Show } from "solid-js";
import type { VaultTake } from "../../api/vault";
import { bridgeAvailable } from "../../bridge";
import PlayPauseGlyph from "../../components/PlayPauseGlyph";
import UserIcon from "../../components/UserIcon";
import { formatDuration, vaultDate } from "../../lib/projectViews";

export default function VaultTakeRow(props: {
  take: VaultTake;
  name: string;
  color: string | null | undefined;
  photo: string | null | undefined;
  playing: boolean;
  here: boolean;
  exporting: boolean;
  onToggle: () => void;
  onExport: () => void;
  onNotes: (text: string) => void;
}) {
  const t = () => props.take;
  return (
    <div class="vault-take" data-testid="vault-take" data-take-id={t().id}>
      <button
        type="button"
        class="vault-play"
        classList={{ "vault-playing": props.playing }}
        aria-label={props.playing ? "Pause" : "Play"}
        onClick={() => props.onToggle()}
      >
        <PlayPauseGlyph playing={props.playing} />
      </button>
      <div class="vault-take-main">
        <div class="vault-take-name" title={props.name}>{props.name}</div>
        <div class="vault-take-sub">
          {t().sample_rate / 1000}kHz • {formatDuration(t().duration_ms)}
        </div>
      </div>
      <div class="vault-take-by">
        <UserIcon
          size={18}
          name={t().recorded_by_name ?? ""}
          color={props.color}
          photoUrl={props.photo}
          userId={t().recorded_by}
        />
        <span class="vault-take-by-name">{t().recorded_by_name ?? ""}</span>
      </div>
      <div class="vault-take-date">
        {vaultDate(t().recorded_at)} • {formatDuration(t().duration_ms)}
      </div>
      <input
        type="text"
        class="vault-notes"
        placeholder="Add notes..."
        aria-label="Notes"
        value={t().notes ?? ""}
        onBlur={(e) => props.onNotes(e.currentTarget.value)}
      />
      <div class="vault-take-end">
        <Show
          when={props.here}
          fallback={
            <button
              type="button"
              class="vault-download"
              disabled={!bridgeAvailable || props.exporting}
              onClick={() => props.onExport()}
            >
              {props.exporting ? "..." : "Download"}
            </button>
          }
        >
          <span class="vault-downloaded">Downloaded</span>
        </Show>
      </div>
    </div>
  );
}
