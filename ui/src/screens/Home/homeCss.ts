// Style of the home screen (class prefix "dash-") and, as modalCss(prefix), of its two dialogs:
// the new-project dialog ("cpm-") and the join dialog ("join-").
export const homeCss = `
.dash-page { height: 100%; display: flex; flex-direction: column; min-height: 0; }
.dash-nav-actions { display: flex; gap: 10px; align-items: center; }
.dash-btn-primary { background: var(--accent); color: #fff; font-weight: 700; padding: 8px 16px; }
.dash-btn-primary:hover:not(:disabled) { background: var(--accent-hover); }
.dash-btn-ghost { background: transparent; color: var(--text-secondary); font-weight: 600; }
.dash-btn-ghost:hover { color: var(--text-primary); background: var(--bg-elevated); }
.dash-btn-outline { border: 1px solid var(--border-subtle); color: var(--text-primary); }
.dash-body { flex: 1; min-height: 0; display: flex; }
.dash-main { flex: 1; min-width: 0; overflow-y: auto; padding: 32px 32px 48px; }
.dash-header { display: flex; align-items: baseline; gap: 12px; margin-bottom: 22px; }
.dash-title { font-size: 26px; font-weight: 800; letter-spacing: -0.02em; }
.dash-count { color: var(--text-muted); font-size: 14px; }
.dash-loading { color: var(--text-secondary); font-size: 14px; padding: 24px 0; }
.dash-grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 24px; }
.dash-card { position: relative; background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg);
  padding: 20px 20px 16px; cursor: pointer; overflow: hidden; display: flex; flex-direction: column; gap: 10px;
  transition: background .15s, border-color .15s, transform .15s; min-width: 0; }
.dash-card:hover { background: var(--bg-card-hover); border-color: var(--border-subtle); }
.dash-card:focus-visible { outline: 2px solid var(--accent-blue); outline-offset: 2px; }
.dash-card-bar { position: absolute; left: 0; top: 0; right: 0; height: 3px; }
.dash-card-head { display: flex; align-items: center; gap: 10px; justify-content: space-between; }
.dash-card-name { font-size: 17px; font-weight: 700; letter-spacing: -0.01em; overflow: hidden; text-overflow: ellipsis;
  white-space: nowrap; min-width: 0; }
.badge-owner, .badge-collab { flex-shrink: 0; font-size: 11px; font-weight: 700; letter-spacing: .01em;
  padding: 3px 8px; border-radius: 999px; }
.badge-owner { color: var(--accent-gold); background: rgba(255,212,124,.1); border: 1px solid rgba(255,212,124,.25); }
.badge-collab { color: var(--accent-blue); background: rgba(172,199,255,.08); border: 1px solid rgba(172,199,255,.22); }
.dash-card-facts { color: var(--text-secondary); font-size: 13px; font-variant-numeric: tabular-nums; }
.dash-sep { color: var(--text-muted); margin: 0 6px; }
.dash-card-desc { color: var(--text-secondary); font-size: 13px; line-height: 1.5; display: -webkit-box; -webkit-line-clamp: 2;
  -webkit-box-orient: vertical; overflow: hidden; }
.dash-card-members { display: flex; align-items: center; min-height: 28px; }
.dash-card-members .ui-icon { margin-right: -6px; box-shadow: 0 0 0 2px var(--bg-card); }
.dash-more { margin-left: 14px; color: var(--text-secondary); font-size: 12px; font-weight: 600; }
.dash-card-latest { display: flex; align-items: center; gap: 8px; border-top: 1px solid var(--border); padding-top: 10px;
  font-size: 12px; color: var(--text-secondary); min-width: 0; }
.dash-latest-text { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.dash-latest-text strong, .dash-feed-text strong { color: var(--text-primary); font-weight: 600; }
.dash-time { color: var(--text-muted); font-size: 12px; flex-shrink: 0; }
.dash-empty { max-width: 520px; margin: 48px auto; text-align: center; background: var(--bg-card); border: 1px dashed var(--border-subtle);
  border-radius: var(--radius-lg); padding: 40px 32px; display: flex; flex-direction: column; gap: 12px; align-items: center; }
.dash-empty h2 { font-size: 22px; font-weight: 800; }
.dash-empty p { color: var(--text-secondary); font-size: 14px; line-height: 1.55; }
.dash-list-error { max-width: 520px; margin: 48px auto; text-align: center; background: var(--bg-card);
  border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 36px 32px; display: flex; flex-direction: column;
  align-items: center; gap: 10px; }
.dash-list-error h2 { font-size: 18px; font-weight: 700; }
.dash-list-error p { color: var(--error); font-size: 14px; line-height: 1.5; margin-bottom: 6px; overflow-wrap: anywhere; }
.dash-empty-actions { display: flex; gap: 10px; margin-top: 8px; }
.dash-side { width: 280px; flex-shrink: 0; border-left: 1px solid var(--border); background: var(--bg-deck); overflow-y: auto;
  padding: 28px 20px; display: flex; flex-direction: column; gap: 32px; }
.dash-side-title { font-size: 12px; font-weight: 700; letter-spacing: .01em; color: var(--text-secondary);
  margin-bottom: 14px; }
.dash-side-empty { color: var(--text-muted); font-size: 13px; }
.dash-feed, .dash-collabs { list-style: none; display: flex; flex-direction: column; gap: 14px; }
.dash-feed-item { display: flex; gap: 10px; align-items: flex-start; }
.dash-feed-body { min-width: 0; display: flex; flex-direction: column; gap: 3px; }
/* a long comment shows its first three lines (the whole in its title), so the feed never pushes
   the collaborators out of sight */
.dash-feed-text { font-size: 13px; color: var(--text-secondary); line-height: 1.4; overflow-wrap: anywhere;
  display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 3; overflow: hidden; }
.dash-collab { display: flex; gap: 10px; align-items: center; }
.dash-collab-text { min-width: 0; }
.dash-collab-name { font-size: 14px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.dash-collab-inst { font-size: 12px; color: var(--text-muted); }`;

export const modalCss = (p: string) => `
.${p}-btn-primary { background: var(--accent); color: #fff; font-weight: 700; padding: 8px 16px; }
.${p}-btn-primary:hover:not(:disabled) { background: var(--accent-hover); }
.${p}-btn-ghost { background: transparent; color: var(--text-secondary); font-weight: 600; }
.${p}-btn-ghost:hover { color: var(--text-primary); background: var(--bg-elevated); }
.${p}-overlay { position: fixed; inset: 0; z-index: 900; background: rgba(0,0,0,.6); backdrop-filter: blur(4px);
  display: flex; align-items: center; justify-content: center; padding: 24px; }
.${p}-modal { width: 440px; max-width: 100%; background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg);
  padding: 28px; display: flex; flex-direction: column; gap: 16px; box-shadow: 0 24px 64px rgba(0,0,0,.5); }
.${p}-modal-title { font-size: 20px; font-weight: 800; letter-spacing: -0.01em; }
.${p}-modal-text { color: var(--text-secondary); font-size: 14px; }
.${p}-field { display: flex; flex-direction: column; gap: 6px; flex: 1; min-width: 0; }
.${p}-field > span { font-size: 12px; font-weight: 600; color: var(--text-secondary); letter-spacing: .01em; }
.${p}-row { display: flex; gap: 12px; }
.${p}-timesig { display: flex; align-items: center; gap: 8px; }
.${p}-timesig input { width: 80px; }
.${p}-slash { color: var(--text-muted); font-size: 18px; }
.${p}-code-input { font-family: var(--font-mono); font-size: 18px; letter-spacing: .12em; text-align: center; padding: 12px; }
.${p}-hint { color: var(--text-muted); font-size: 12px; margin-top: -6px; }
.${p}-modal-error { color: var(--error); font-size: 13px; overflow-wrap: anywhere; }
.${p}-actions { display: flex; justify-content: flex-end; gap: 10px; margin-top: 4px; }
`;
