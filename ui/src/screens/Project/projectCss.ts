// Style of the project screen (class prefix "pj-").
export const projectCss = `
.pj-page { height: 100%; display: flex; flex-direction: column; min-height: 0; }
.pj-body { flex: 1; min-height: 0; display: flex; }
.pj-main { flex: 1; min-width: 0; overflow-y: auto; padding: 24px 32px 40px; display: flex; flex-direction: column; gap: 24px; }
.pj-crumbs { display: flex; gap: 8px; font-size: 13px; color: var(--text-secondary); min-width: 0; }
.pj-crumbs a { color: var(--text-secondary); }
.pj-crumbs a:hover { color: var(--text-primary); }
.pj-crumbs > span:last-child { color: var(--text-primary); overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.pj-crumb-sep { color: var(--text-muted); }
.pj-load-error { color: var(--error); font-size: 14px; background: rgba(255,69,58,.08); border: 1px solid rgba(255,69,58,.25);
  border-radius: var(--radius); padding: 10px 14px; }
.pj-header { display: flex; align-items: flex-start; justify-content: space-between; gap: 24px; background: var(--bg-card);
  border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 24px 26px; }
.pj-header-text { min-width: 0; display: flex; flex-direction: column; gap: 8px; }
.pj-title { font-size: 28px; font-weight: 800; letter-spacing: -0.02em; overflow-wrap: anywhere; }
.pj-desc { color: var(--text-secondary); font-size: 14px; line-height: 1.5; }
.pj-facts { display: flex; gap: 8px; color: var(--text-secondary); font-size: 13px; font-variant-numeric: tabular-nums; flex-wrap: wrap; }
.pj-dot { color: var(--text-muted); }
.pj-primary { background: var(--accent); color: #fff; font-weight: 700; padding: 10px 20px; flex-shrink: 0; }
.pj-primary:hover { background: var(--accent-hover); }
.pj-section-title { font-size: 12px; font-weight: 700; letter-spacing: .01em; color: var(--text-secondary);
  margin-bottom: 14px; }
.pj-feed-section { display: flex; flex-direction: column; }
.pj-feed { list-style: none; position: relative; display: flex; flex-direction: column; }
.pj-feed::before { content: ""; position: absolute; left: 17px; top: 8px; bottom: 8px; width: 2px; background: var(--border); }
.pj-event { display: flex; gap: 14px; padding: 8px 0; position: relative; }
.pj-event-avatar { width: 36px; display: flex; justify-content: center; flex-shrink: 0; }
.pj-event-avatar .ui-icon { box-shadow: 0 0 0 4px var(--bg-base); }
.pj-event-body { min-width: 0; display: flex; flex-direction: column; gap: 3px; padding-top: 6px; }
.pj-event-text { font-size: 14px; color: var(--text-secondary); line-height: 1.45; overflow-wrap: anywhere; }
.pj-event-text strong { color: var(--text-primary); font-weight: 600; margin-right: 6px; }
.pj-quote { color: var(--text-primary); font-style: italic; }
.pj-time { color: var(--text-muted); font-size: 12px; }
.pj-compose { display: flex; gap: 8px; margin-top: 16px; }
.pj-compose-error { margin-top: 8px; color: var(--error); font-size: 13px; }
.pj-compose input { flex: 1; min-width: 0; padding: 10px 14px; background: var(--bg-input); }
.pj-send { background: var(--accent); color: #fff; width: 44px; padding: 0; font-size: 15px; }
.pj-send:hover:not(:disabled) { background: var(--accent-hover); }
.pj-side { width: 380px; flex-shrink: 0; border-left: 1px solid var(--border); background: var(--bg-deck); overflow-y: auto;
  padding: 24px 20px; display: flex; flex-direction: column; gap: 20px; }
.pj-panel { background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 18px; }
.pj-empty { color: var(--text-muted); font-size: 13px; }
.pj-takes, .pj-members { list-style: none; display: flex; flex-direction: column; gap: 10px; }
.pj-take { display: flex; align-items: center; gap: 12px; min-width: 0; }
.pj-play { width: 32px; height: 32px; border-radius: 50%; padding: 0; flex-shrink: 0; background: var(--bg-elevated);
  color: var(--text-primary); font-size: 12px; display: flex; align-items: center; justify-content: center; }
.pj-play:hover { background: var(--bg-surface); }
.pj-play.pj-playing { background: var(--accent-blue); color: #0e0e0e; }
.pj-take-text { min-width: 0; }
.pj-take-name { font-size: 14px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.pj-vault { text-align: left; display: flex; flex-direction: column; gap: 4px; padding: 16px 18px; border-radius: var(--radius-lg);
  background: linear-gradient(135deg, rgba(172,199,255,.10), rgba(172,199,255,.03)); border: 1px solid rgba(172,199,255,.22);
  color: var(--text-primary); }
.pj-vault:hover { background: linear-gradient(135deg, rgba(172,199,255,.16), rgba(172,199,255,.05)); }
.pj-vault-title { font-size: 15px; font-weight: 700; color: var(--accent-blue); }
.pj-vault-sub { font-size: 12px; color: var(--text-secondary); }
.pj-member { display: flex; align-items: center; gap: 12px; }
.pj-member-text { flex: 1; min-width: 0; }
.pj-member-name { font-size: 14px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.pj-member-role { font-size: 12px; color: var(--text-muted); }
.pj-remove { background: transparent; color: var(--text-muted); padding: 2px 8px; font-size: 18px; line-height: 1; }
.pj-remove:hover { color: var(--error); background: rgba(255,69,58,.1); }
.pj-error { color: var(--error); font-size: 13px; margin-top: 10px; overflow-wrap: anywhere; }
.pj-invite { margin-top: 14px; width: 100%; background: var(--bg-elevated); color: var(--text-primary); font-weight: 600;
  border: 1px dashed var(--border-subtle); }
.pj-invite:hover { background: var(--bg-surface); }
`;
