// Style of the vault (class prefix "vt-").
export const vaultCss = `
.vt-page { height: 100%; display: flex; flex-direction: column; min-height: 0; }
.vt-scroll { flex: 1; min-height: 0; overflow-y: auto; }
.vt-inner { max-width: 1120px; margin: 0 auto; padding: 24px 32px 48px; display: flex; flex-direction: column; gap: 20px; }
.vt-crumbs { display: flex; gap: 8px; font-size: 13px; color: var(--text-secondary); min-width: 0; }
.vt-crumbs a { color: var(--text-secondary); }
.vt-crumbs a:hover { color: var(--text-primary); }
.vt-crumbs > span:last-child { color: var(--text-primary); }
.vt-crumb-sep { color: var(--text-muted); }
.vt-load-error { color: var(--error); font-size: 14px; background: rgba(255,69,58,.08); border: 1px solid rgba(255,69,58,.25);
  border-radius: var(--radius); padding: 10px 14px; }
.vt-header { display: flex; align-items: center; justify-content: space-between; gap: 24px; }
.vt-header-text { min-width: 0; display: flex; flex-direction: column; gap: 8px; }
.vt-title { font-size: 28px; font-weight: 800; letter-spacing: -0.02em; overflow-wrap: anywhere; }
.vt-facts { display: flex; gap: 8px; color: var(--text-secondary); font-size: 13px; font-variant-numeric: tabular-nums; }
.vt-dot { color: var(--text-muted); }
.vt-folder { background: var(--bg-elevated); color: var(--text-primary); font-weight: 600; border: 1px solid var(--border-subtle);
  flex-shrink: 0; }
.vt-folder:hover { background: var(--bg-surface); }
.vt-empty { text-align: center; padding: 64px 24px; background: var(--bg-card); border: 1px dashed var(--border-subtle);
  border-radius: var(--radius-lg); }
.vt-empty-title { font-size: 18px; font-weight: 700; margin-bottom: 6px; }
.vt-empty-text { color: var(--text-secondary); font-size: 14px; }
.vt-group { background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg); overflow: hidden; }
.vt-group-head { display: flex; align-items: center; gap: 12px; padding: 14px 18px; cursor: pointer; user-select: none;
  background: var(--bg-deck); }
.vt-group-head:hover { background: var(--bg-elevated); }
.vt-arrow { color: var(--text-secondary); transition: transform .15s; display: inline-block; width: 14px; }
.vt-arrow-closed { transform: rotate(-90deg); }
.vt-group-title { font-size: 15px; font-weight: 700; }
.vt-group-meta { color: var(--text-muted); font-size: 13px; }
.vt-spacer { flex: 1; }
.vt-download-all { background: var(--bg-elevated); color: var(--text-primary); font-weight: 600; font-size: 13px; padding: 6px 14px;
  border: 1px solid var(--border-subtle); }
.vt-download-all:hover:not(:disabled) { background: var(--bg-surface); }
.vt-tracks { display: flex; flex-direction: column; gap: 12px; padding: 14px 18px 18px; }
.vt-track { border-left: 3px solid; padding-left: 14px; display: flex; flex-direction: column; gap: 4px; }
.vt-track-head { display: flex; align-items: baseline; gap: 10px; padding: 4px 0 6px; }
.vt-track-name { font-size: 14px; font-weight: 700; }
.vt-track-count { font-size: 12px; color: var(--text-muted); }
.vt-take { display: grid; grid-template-columns: 32px minmax(0, 1fr) 150px 140px 200px 104px; align-items: center; gap: 14px;
  padding: 8px 10px; border-radius: var(--radius); }
.vt-take:hover { background: var(--bg-elevated); }
.vt-play { width: 32px; height: 32px; border-radius: 50%; padding: 0; background: var(--bg-elevated); color: var(--text-primary);
  font-size: 12px; display: flex; align-items: center; justify-content: center; }
.vt-take:hover .vt-play { background: var(--bg-surface); }
.vt-play.vt-playing { background: var(--accent-blue); color: #0e0e0e; }
.vt-take-main { min-width: 0; }
.vt-take-name { font-family: var(--font-mono); font-size: 13px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.vt-take-sub { font-size: 12px; color: var(--text-muted); font-variant-numeric: tabular-nums; }
.vt-take-by { display: flex; align-items: center; gap: 8px; min-width: 0; }
.vt-take-by-name { font-size: 13px; color: var(--text-secondary); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.vt-take-date { font-size: 12px; color: var(--text-muted); white-space: nowrap; font-variant-numeric: tabular-nums; }
.vt-notes { min-width: 0; font-size: 13px; padding: 6px 10px; background: var(--bg-input); border-color: var(--border); }
.vt-take-end { display: flex; justify-content: flex-end; }
.vt-download { background: var(--bg-elevated); color: var(--text-primary); font-size: 13px; font-weight: 600; padding: 6px 14px;
  border: 1px solid var(--border-subtle); min-width: 92px; }
.vt-download:hover:not(:disabled) { background: var(--bg-surface); }
.vt-downloaded { font-size: 11px; font-weight: 700; letter-spacing: .01em; color: var(--success);
  background: rgba(48,209,88,.1); border: 1px solid rgba(48,209,88,.25); padding: 4px 10px; border-radius: 999px; }
`;
