// Style of the vault (class prefix "vault-").
export const vaultCss = `
.vault-page { height: 100%; display: flex; flex-direction: column; min-height: 0; }
.vault-scroll { flex: 1; min-height: 0; overflow-y: auto; }
.vault-inner { max-width: 1120px; margin: 0 auto; padding: 24px 32px 48px; display: flex; flex-direction: column; gap: 20px; }
.vault-crumbs { display: flex; gap: 8px; font-size: 13px; color: var(--text-secondary); min-width: 0; }
.vault-crumbs a { color: var(--text-secondary); }
.vault-crumbs a:hover { color: var(--text-primary); }
.vault-crumbs > span:last-child { color: var(--text-primary); }
.vault-crumb-sep { color: var(--text-muted); }
.vault-header { display: flex; align-items: center; justify-content: space-between; gap: 24px; }
.vault-header-text { min-width: 0; display: flex; flex-direction: column; gap: 8px; }
.vault-title { font-size: 28px; font-weight: 800; letter-spacing: -0.02em; overflow-wrap: anywhere; }
.vault-facts { display: flex; gap: 8px; color: var(--text-secondary); font-size: 13px; font-variant-numeric: tabular-nums; }
.vault-dot { color: var(--text-muted); }
.vault-folder { background: var(--bg-elevated); color: var(--text-primary); font-weight: 600; border: 1px solid var(--border-subtle);
  flex-shrink: 0; }
.vault-folder:hover { background: var(--bg-surface); }
.vault-empty { text-align: center; padding: 64px 24px; background: var(--bg-card); border: 1px dashed var(--border-subtle);
  border-radius: var(--radius-lg); }
.vault-empty-title { font-size: 18px; font-weight: 700; margin-bottom: 6px; }
.vault-empty-text { color: var(--text-secondary); font-size: 14px; }
.vault-group { background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg); overflow: hidden; }
.vault-group-head { display: flex; align-items: center; gap: 12px; padding: 14px 18px; cursor: pointer; user-select: none;
  background: var(--bg-deck); }
.vault-group-head:hover { background: var(--bg-elevated); }
.vault-arrow { color: var(--text-secondary); transition: transform .15s; display: inline-block; width: 14px; }
.vault-arrow-closed { transform: rotate(-90deg); }
.vault-group-title { font-size: 15px; font-weight: 700; }
.vault-group-meta { color: var(--text-muted); font-size: 13px; }
.vault-spacer { flex: 1; }
.vault-download-all { background: var(--bg-elevated); color: var(--text-primary); font-weight: 600; font-size: 13px; padding: 6px 14px;
  border: 1px solid var(--border-subtle); }
.vault-download-all:hover:not(:disabled) { background: var(--bg-surface); }
.vault-tracks { display: flex; flex-direction: column; gap: 12px; padding: 14px 18px 18px; }
.vault-track { border-left: 3px solid; padding-left: 14px; display: flex; flex-direction: column; gap: 4px; }
.vault-track-head { display: flex; align-items: baseline; gap: 10px; padding: 4px 0 6px; }
.vault-track-name { font-size: 14px; font-weight: 700; }
.vault-track-count { font-size: 12px; color: var(--text-muted); }
.vault-take { display: grid; grid-template-columns: 32px minmax(0, 1fr) 150px 140px 200px 104px; align-items: center; gap: 14px;
  padding: 8px 10px; border-radius: var(--radius); }
.vault-take:hover { background: var(--bg-elevated); }
.vault-play { width: 32px; height: 32px; border-radius: 50%; padding: 0; background: var(--bg-elevated); color: var(--text-primary);
  font-size: 12px; display: flex; align-items: center; justify-content: center; }
.vault-take:hover .vault-play { background: var(--bg-surface); }
.vault-play.vault-playing { background: var(--accent-blue); color: #0e0e0e; }
.vault-take-main { min-width: 0; }
.vault-take-name { font-family: var(--font-mono); font-size: 13px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.vault-take-sub { font-size: 12px; color: var(--text-muted); font-variant-numeric: tabular-nums; }
.vault-take-by { display: flex; align-items: center; gap: 8px; min-width: 0; }
.vault-take-by-name { font-size: 13px; color: var(--text-secondary); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.vault-take-date { font-size: 12px; color: var(--text-muted); white-space: nowrap; font-variant-numeric: tabular-nums; }
.vault-notes { min-width: 0; font-size: 13px; padding: 6px 10px; background: var(--bg-input); border-color: var(--border); }
.vault-take-end { display: flex; justify-content: flex-end; }
.vault-download { background: var(--bg-elevated); color: var(--text-primary); font-size: 13px; font-weight: 600; padding: 6px 14px;
  border: 1px solid var(--border-subtle); min-width: 92px; }
.vault-download:hover:not(:disabled) { background: var(--bg-surface); }
.vault-downloaded { font-size: 11px; font-weight: 700; letter-spacing: .01em; color: var(--success);
  background: rgba(48,209,88,.1); border: 1px solid rgba(48,209,88,.25); padding: 4px 10px; border-radius: 999px; }
`;
