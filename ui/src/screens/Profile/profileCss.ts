// Style of the profile editing screen (class prefix "pe-").
export const profileCss = `
  .pe-page { height: 100%; display: flex; flex-direction: column; background: var(--bg-base); }
  .pe-scroll { flex: 1; min-height: 0; overflow-y: auto; }
  .pe-content { max-width: 1040px; margin: 0 auto; padding: 28px 32px 48px; display: flex; flex-direction: column; gap: 20px; }
  .pe-hero { display: flex; gap: 24px; align-items: center; padding: 24px; border-radius: var(--radius-lg);
    background: linear-gradient(135deg, var(--bg-elevated), var(--bg-deck)); border: 1px solid var(--border); }
  .pe-hero-photo { width: 112px; height: 112px; border-radius: var(--radius-lg); flex-shrink: 0; overflow: hidden;
    display: flex; align-items: center; justify-content: center; }
  .pe-hero-photo img { width: 100%; height: 100%; object-fit: cover; display: block; }
  .pe-hero-initial { font-size: 48px; font-weight: 900; color: #0e0e0e; }
  .pe-hero-text { min-width: 0; display: flex; flex-direction: column; gap: 6px; }
  .pe-hero-location { font-size: 11px; font-weight: 700; letter-spacing: .1em; text-transform: uppercase; color: var(--text-secondary);
    overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
  .pe-hero-name { font-size: 30px; font-weight: 900; letter-spacing: -0.03em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
  .pe-hero-bio { color: var(--text-secondary); font-size: 14px; line-height: 1.5; display: -webkit-box; -webkit-line-clamp: 2;
    -webkit-box-orient: vertical; overflow: hidden; overflow-wrap: anywhere; }
  .pe-tags { display: flex; flex-wrap: wrap; gap: 6px; }
  .pe-tag { font-size: 11px; font-weight: 700; padding: 3px 9px; border-radius: 999px; }
  .pe-tag-gold { color: var(--accent-gold); background: rgba(255,212,124,.12); border: 1px solid rgba(255,212,124,.3); }
  .pe-tag-blue { color: var(--accent-blue); background: rgba(172,199,255,.12); border: 1px solid rgba(172,199,255,.3); }
  .pe-header { display: flex; align-items: center; justify-content: space-between; gap: 16px; }
  .pe-title { font-size: 22px; font-weight: 800; letter-spacing: -0.02em; }
  .pe-header-actions { display: flex; gap: 8px; }
  .pe-cancel { background: var(--bg-surface); color: var(--text-primary); font-weight: 600; }
  .pe-cancel:hover { background: var(--border-subtle); }
  .pe-save { background: var(--accent); color: #fff; font-weight: 700; min-width: 130px; }
  .pe-save:hover:not(:disabled) { background: var(--accent-hover); }
  .pe-save:disabled { background: var(--bg-surface); color: var(--text-secondary); }
  .pe-error { color: var(--error); font-size: 13px; background: rgba(255,69,58,.08); border: 1px solid rgba(255,69,58,.3);
    border-radius: var(--radius); padding: 8px 12px; }
  .pe-field input[aria-invalid="true"] { border-color: var(--error); }
  .pe-missing { display: flex; flex-direction: column; align-items: center; gap: 14px; padding: 64px 0; color: var(--text-secondary);
    font-size: 14px; text-align: center; }
  .pe-retry { background: var(--bg-surface); color: var(--text-primary); font-weight: 600; }
  .pe-retry:hover { background: var(--border-subtle); }
  .pe-columns { display: grid; grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); gap: 20px; align-items: start; }
  .pe-col { display: flex; flex-direction: column; gap: 20px; min-width: 0; }
  .pe-section { background: var(--bg-card); border: 1px solid var(--border); border-radius: var(--radius-lg); padding: 20px;
    display: flex; flex-direction: column; gap: 12px; }
  .pe-section-title { font-size: 13px; font-weight: 800; letter-spacing: .01em; color: var(--text-primary); }
  .pe-note { font-size: 12px; color: var(--text-muted); margin-top: -6px; }
  .pe-avatar-row { display: flex; gap: 18px; align-items: center; }
  .pe-avatar { width: 96px; height: 96px; border-radius: 50%; border: 2px solid; flex-shrink: 0; overflow: hidden;
    display: flex; align-items: center; justify-content: center; font-size: 40px; font-weight: 900; color: #0e0e0e; }
  .pe-avatar img { width: 100%; height: 100%; object-fit: cover; display: block; }
  .pe-avatar-side { display: flex; flex-direction: column; gap: 8px; align-items: flex-start; min-width: 0; }
  .pe-upload { background: var(--bg-surface); color: var(--text-primary); font-weight: 600; font-size: 13px; padding: 7px 14px; }
  .pe-upload:hover:not(:disabled) { background: var(--border-subtle); }
  .pe-swatches { display: flex; flex-wrap: wrap; gap: 8px; }
  .pe-swatch { width: 20px; height: 20px; padding: 0; border-radius: 50%; box-shadow: 0 0 0 2px var(--bg-card); }
  .pe-swatch-on { box-shadow: 0 0 0 2px var(--bg-card), 0 0 0 4px var(--text-primary); }
  .pe-field { display: flex; flex-direction: column; gap: 6px; }
  .pe-field input, .pe-field textarea { width: 100%; }
  .pe-field textarea { resize: vertical; line-height: 1.45; }
  .pe-label { font-size: 11px; font-weight: 700; letter-spacing: .01em; color: var(--text-secondary); }
  .pe-hint { font-size: 12px; color: var(--text-muted); line-height: 1.4; }
  .pe-mono { font-family: var(--font-mono); }
  .pe-tag-grid { display: flex; flex-wrap: wrap; gap: 6px; margin-bottom: 4px; }
  .pe-chip { background: var(--bg-surface); color: var(--text-secondary); font-size: 12px; font-weight: 600; padding: 5px 11px; border-radius: 999px; }
  .pe-chip:hover { color: var(--text-primary); background: var(--border-subtle); }
  .pe-chip-on { background: rgba(172,199,255,.16); color: var(--accent-blue); box-shadow: inset 0 0 0 1px rgba(172,199,255,.5); }
  .pe-chip-role.pe-chip-on { background: rgba(255,212,124,.14); color: var(--accent-gold); box-shadow: inset 0 0 0 1px rgba(255,212,124,.5); }
`;
