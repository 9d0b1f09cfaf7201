// Style of the project screen (class prefix "pp-").
export const projectCss = `
.pp-page { height: 100%; display: flex; flex-direction: column; min-height: 0; }
.pp-body { flex: 1; min-height: 0; display: flex; }
.pp-main { flex: 1; min-width: 0; overflow-y: auto; padding: 24px 32px 0; display: flex; flex-direction: column; gap: 24px; }
.pp-crumbs { display: flex; gap: 8px; font-size: 13px; color: var(--text-secondary); min-width: 0; }
.pp-crumbs a { color: var(--text-secondary); }
.pp-crumbs a:hover { color: var(--text-primary); }
.pp-crumbs > span:last-child { color: var(--text-primary); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.pp-crumb-sep { color: var(--text-muted); }
.pp-header { display: flex; align-items: flex-start; justify-content: space-between; gap: 24px; background: var(--bg-card);
  border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 24px 26px; }
.pp-header-text { min-width: 0; display: flex; flex-direction: column; gap: 8px; }
.pp-title { font-size: 28px; font-weight: 800; letter-spacing: -0.02em; overflow-wrap: anywhere; }
.pp-desc { color: var(--text-secondary); font-size: 14px; line-height: 1.5; }
.pp-facts { display: flex; gap: 8px; color: var(--text-secondary); font-size: 13px; font-variant-numeric: tabular-nums; flex-wrap: wrap; }
.pp-dot { color: var(--text-muted); }
.pp-primary { background: var(--accent); color: #fff; font-weight: 700; padding: 10px 20px; flex-shrink: 0; }
.pp-primary:hover { background: var(--accent-hover); }
.pp-section-title { font-size: 12px; font-weight: 700; letter-spacing: .01em; color: var(--text-secondary);
  margin-bottom: 14px; }
.pp-feed-section { display: flex; flex-direction: column; }
.pp-feed { list-style: none; position: relative; display: flex; flex-direction: column; }
.pp-feed::before { content: ""; position: absolute; left: 17px; top: 8px; bottom: 8px; width: 2px; background: var(--border); }
.pp-event { display: flex; gap: 14px; padding: 8px 0; position: relative; }
.pp-event-avatar { width: 36px; display: flex; justify-content: center; flex-shrink: 0; }
.pp-event-avatar .ui-icon { box-shadow: 0 0 0 4px var(--bg-base); }
.pp-event-body { min-width: 0; display: flex; flex-direction: column; gap: 3px; padding-top: 6px; }
.pp-event-text { font-size: 14px; color: var(--text-secondary); line-height: 1.45; overflow-wrap: anywhere; }
.pp-event-text strong { color: var(--text-primary); font-weight: 600; }
.pp-quote { color: var(--text-primary); font-style: italic; }
.pp-time { color: var(--text-muted); font-size: 12px; }
/* the comment field stays in view at the bottom of the column however long the feed is; the fade
   above it lets the feed pass beneath */
.pp-compose-bar { position: sticky; bottom: 0; z-index: 1; margin-top: 8px; padding: 8px 0 32px; background: var(--bg-base); }
.pp-compose-bar::before { content: ""; position: absolute; left: 0; right: 0; top: -16px; height: 16px; pointer-events: none;
  background: linear-gradient(to bottom, transparent, var(--bg-base)); }
.pp-compose { display: flex; gap: 8px; }
.pp-compose-error { margin-top: 8px; color: var(--error); font-size: 13px; }
.pp-compose input { flex: 1; min-width: 0; padding: 10px 14px; background: var(--bg-input); }
.pp-send { background: var(--accent); color: #fff; width: 44px; padding: 0; font-size: 15px; }
.pp-send:hover:not(:disabled) { background: var(--accent-hover); }
.pp-side { width: 380px; flex-shrink: 0; border-left: 1px solid var(--border); background: var(--bg-deck); overflow-y: auto;
  padding: 24px 20px; display: flex; flex-direction: column; gap: 20px; }
.pp-panel { background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 18px; }
.pp-empty { color: var(--text-muted); font-size: 13px; }
.pp-takes, .pp-members { list-style: none; display: flex; flex-direction: column; gap: 10px; }
.pp-take { display: flex; align-items: center; gap: 12px; min-width: 0; }
.pp-play { width: 32px; height: 32px; border-radius: 50%; padding: 0; flex-shrink: 0; background: var(--bg-elevated);
  color: var(--text-primary); font-size: 12px; display: flex; align-items: center; justify-content: center; }
.pp-play:hover { background: var(--bg-surface); }
.pp-play.pp-playing { background: var(--accent-blue); color: #0e0e0e; }
.pp-take-text { min-width: 0; }
.pp-take-name { font-size: 14px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.pp-vault { text-align: left; display: flex; flex-direction: column; gap: 4px; padding: 16px 18px; border-radius: var(--radius-lg);
  background: linear-gradient(135deg, rgba(172,199,255,.10), rgba(172,199,255,.03)); border: 1px solid rgba(172,199,255,.22);
  color: var(--text-primary); }
.pp-vault:hover { background: linear-gradient(135deg, rgba(172,199,255,.16), rgba(172,199,255,.05)); }
.pp-vault-title { font-size: 15px; font-weight: 700; color: var(--accent-blue); }
.pp-vault-sub { font-size: 12px; color: var(--text-secondary); }
.pp-member { display: flex; align-items: center; gap: 12px; }
.pp-member-text { flex: 1; min-width: 0; }
.pp-member-name { font-size: 14px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.pp-member-role { font-size: 12px; color: var(--text-muted); }
.pp-remove { background: transparent; color: var(--text-muted); padding: 2px 8px; font-size: 18px; line-height: 1; }
.pp-remove:hover { color: var(--error); background: rgba(255,69,58,.1); }
.pp-error { color: var(--error); font-size: 13px; margin-top: 10px; overflow-wrap: anywhere; }
.pp-invite { margin-top: 14px; width: 100%; background: var(--bg-elevated); color: var(--text-primary); font-weight: 600;
  border: 1px dashed var(--border-subtle); }
.pp-invite:hover { background: var(--bg-surface); }
`;
