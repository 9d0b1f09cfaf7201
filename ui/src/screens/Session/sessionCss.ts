// The session screen's style sheet (ss- screen, tb- transport, tl- timeline, th- track header,
// tk- take lanes, mx- mixer, as- audio settings).
export const sessionCss = `
.ss { position: relative; flex: 1; min-height: 0; display: flex; flex-direction: column; background: var(--bg-base);
  user-select: none; }
.ss-loading-text { margin: auto; color: var(--text-secondary); font-size: 14px; }
.ss-header { height: 44px; flex: none; display: flex; align-items: center; gap: 10px; padding: 0 12px;
  background: var(--bg-deck); border-bottom: 1px solid var(--border); }
.ss-back, .ss-gear { width: 30px; height: 30px; padding: 0; display: flex; align-items: center; justify-content: center;
  background: transparent; color: var(--text-secondary); border-radius: var(--radius); }
.ss-back:hover, .ss-gear:hover { background: var(--bg-elevated); color: var(--text-primary); }
.ss-title { font-size: 20px; font-weight: 600; letter-spacing: -0.01em; white-space: nowrap; overflow: hidden;
  text-overflow: ellipsis; max-width: 60%; }
.ss-subtitle { font-size: 11px; font-weight: 600; letter-spacing: .01em; color: var(--text-muted);
  border: 1px solid var(--border-subtle); border-radius: 4px; padding: 2px 6px; }
.ss-spacer { flex: 1; }
.ss-overlay { position: absolute; inset: 0; z-index: 50; background: rgba(0,0,0,.7); display: flex; flex-direction: column;
  align-items: center; justify-content: center; gap: 14px; color: var(--text-secondary); font-size: 14px; }
.ss-spinner { width: 32px; height: 32px; border-radius: 50%; border: 3px solid rgba(255,255,255,.15);
  border-top-color: var(--accent); animation: ss-spin .8s linear infinite; }
@keyframes ss-spin { to { transform: rotate(360deg); } }
@keyframes ss-pulse { 0%, 100% { opacity: 1; } 50% { opacity: .45; } }

/* transport */
.tb { height: 44px; flex: none; display: flex; align-items: center; gap: 14px; padding: 0 12px; background: var(--bg-secondary);
  border-bottom: 1px solid var(--border); }
.tb-group { display: flex; align-items: center; gap: 4px; }
.tb-btn, .tb-toggle { height: 30px; min-width: 32px; padding: 0 7px; display: flex; align-items: center; justify-content: center;
  background: var(--bg-elevated); color: var(--text-primary); border: 1px solid transparent; border-radius: var(--radius); }
.tb-btn:hover:not(:disabled):not(.on), .tb-toggle:hover:not(:disabled):not(.on) { background: var(--bg-surface); }
/* a lit control stays lit under the pointer, a shade lighter */
.tb-btn.on:hover:not(:disabled), .tb-toggle.on:hover:not(:disabled), .th-btn.on:hover:not(:disabled),
  .mx-btn.on:hover:not(:disabled), .mx-monitor.on:hover:not(:disabled) { filter: brightness(1.18); }
.tb-btn:disabled, .tb-toggle:disabled { opacity: .4; cursor: default; }
.tb-play.on { background: rgba(48,209,88,.18); color: var(--success); border-color: rgba(48,209,88,.4); }
.tb-rec { color: var(--error); }
.tb-rec.on { background: var(--error); color: #fff; }
.tb-rec.on:not(:disabled) { animation: ss-pulse 1.2s ease-in-out infinite; }
/* a toggle reads on or off at a glance, as the arm, mute and solo buttons do: lit in its colour when
   on, a dim grey when off (its colour shows under the pointer, as a hint of what it lights) */
.tb-toggle { background: transparent; border-color: var(--border-subtle); color: var(--text-muted); }
.tb-countin { font: 600 11px var(--font-mono); letter-spacing: .04em; }
.tb-loop:hover:not(:disabled):not(.on) { color: #ffd60a; } .tb-loop.on { background: #ffd60a; color: #1c1c1e; border-color: #ffd60a; }
.tb-punch:hover:not(:disabled):not(.on) { color: #ff6b6b; } .tb-punch.on { background: #ff6b6b; color: #1c1c1e; border-color: #ff6b6b; }
.tb-click:hover:not(:disabled):not(.on) { color: #30d158; } .tb-click.on { background: #30d158; color: #1c1c1e; border-color: #30d158; }
.tb-countin:hover:not(:disabled):not(.on) { color: #e6a23c; }
.tb-countin.on { background: #e6a23c; color: #1c1c1e; border-color: #e6a23c; }
.tb-toggle.muted { opacity: .45; }
.tb-position { display: flex; align-items: baseline; gap: 10px; min-width: 170px; height: 30px; padding: 0 12px;
  background: var(--bg-recessed); border: 1px solid var(--border); border-radius: var(--radius);
  font-family: var(--font-mono); font-variant-numeric: tabular-nums; line-height: 28px; }
.tb-bar { font-size: 16px; font-weight: 600; color: var(--text-primary); min-width: 52px; }
.tb-clock { font-size: 12px; color: var(--text-secondary); }
.tb-rec-text { font-size: 11px; font-weight: 700; color: var(--error); letter-spacing: .08em; animation: ss-pulse 1.2s infinite; }
.tb-meta { display: flex; align-items: center; gap: 8px; font-size: 12px; color: var(--text-secondary); white-space: nowrap; }
.tb-meta-item { cursor: default; padding: 3px 4px; border-radius: 4px; font-variant-numeric: tabular-nums; }
.tb-meta-item:hover { background: var(--bg-elevated); color: var(--text-primary); }
.tb-rate { cursor: default; }
.tb-rate:hover { background: transparent; color: var(--text-secondary); }
.tb-dot { color: var(--text-muted); }
.tb-edit { width: 64px; height: 24px; padding: 0 6px; font-size: 12px; background: var(--bg-input); color: var(--text-primary);
  border: 1px solid var(--accent-blue-dim); border-radius: 4px; }
.tb-spacer { flex: 1; }
.tb-zoom { display: flex; align-items: center; gap: 8px; color: var(--text-muted); }
.tb-zoom input { width: 120px; height: 16px; padding: 0; border: none; background: transparent; -webkit-appearance: none;
  appearance: none; cursor: pointer; }
.tb-zoom input::-webkit-slider-runnable-track { height: 4px; border-radius: 2px; background: var(--bg-surface); }
.tb-zoom input::-webkit-slider-thumb { -webkit-appearance: none; width: 12px; height: 12px; margin-top: -4px; border-radius: 50%;
  background: var(--text-secondary); border: none; }
.tb-zoom input:hover::-webkit-slider-thumb { background: var(--text-primary); }
.tb-zoom input:focus-visible { outline: 2px solid var(--accent-blue); outline-offset: 2px; }

/* timeline */
.tl { position: relative; flex: 1; min-height: 0; display: flex; flex-direction: column; background: var(--bg-base); }
.tl-header-row { display: flex; flex: none; height: 32px; border-bottom: 1px solid var(--border); background: var(--bg-deck); }
.tl-corner { width: 200px; flex: none; display: flex; align-items: center; justify-content: space-between; padding: 0 8px 0 12px;
  border-right: 1px solid var(--border); }
.tl-corner-label { font-size: 11px; font-weight: 600; letter-spacing: .01em; color: var(--text-muted); }
.tl-add-small { width: 22px; height: 22px; padding: 0; line-height: 20px; font-size: 16px; background: var(--bg-elevated);
  color: var(--text-secondary); border-radius: 4px; }
.tl-add-small:hover:not(:disabled) { color: var(--text-primary); background: var(--bg-surface); }
.tl-ruler { position: relative; flex: 1; min-width: 0; overflow: hidden; }
.tl-ruler-canvas { display: block; cursor: crosshair; }
.tl-ruler-head { position: absolute; top: 0; left: -1px; width: 2px; height: 32px; background: #ffffff; pointer-events: none;
  will-change: transform; }
.tl-ruler-head::before { content: ""; position: absolute; top: 0; left: -4px; border-left: 5px solid transparent;
  border-right: 5px solid transparent; border-top: 7px solid #ffffff; }
.tl-rows { flex: 1; min-height: 0; overflow-y: auto; overflow-x: hidden; }
.tl-tracks { position: relative; }
.tl-row { display: flex; height: 64px; border-bottom: 1px solid var(--border); }
.tl-lane { position: relative; flex: 1; min-width: 0; overflow: hidden; background: var(--bg-deck); }
.tl-track-canvas { display: block; }
.tl-playhead { position: absolute; z-index: 1; top: 0; bottom: 0; left: 200px; width: 1px; background: #ffffff; pointer-events: none;
  will-change: transform; }
.tl-empty { display: flex; flex-direction: column; gap: 4px; margin: 18px 0 4px 208px; padding: 16px 18px; max-width: 520px;
  font-size: 13px; color: var(--text-muted); border: 1px solid var(--border); border-radius: var(--radius-lg); background: var(--bg-deck); }
.tl-empty-title { font-size: 14px; font-weight: 600; color: var(--text-secondary); }
.tl-last-row { display: flex; align-items: center; gap: 8px; height: 52px; padding-right: 12px; }
.tl-last-spacer { width: 200px; flex: none; }
.tl-add-track { height: 32px; padding: 0 16px; background: transparent; color: var(--text-secondary); font-size: 13px;
  border: 1px dashed var(--border-subtle); border-radius: var(--radius); }
.tl-add-track:hover:not(:disabled) { color: var(--text-primary); border-color: var(--text-muted); }
.tl-import { position: relative; overflow: hidden; height: 32px; padding: 0 16px; font-size: 13px; background: var(--bg-elevated);
  color: var(--text-secondary); border-radius: var(--radius); }
.tl-import:hover:not(:disabled) { color: var(--text-primary); }
.tl-import.busy::after { content: ""; position: absolute; top: 0; bottom: 0; width: 40%; left: -40%;
  background: linear-gradient(90deg, transparent, rgba(255,255,255,.18), transparent); animation: tl-sweep 1.2s linear infinite; }
@keyframes tl-sweep { to { left: 100%; } }
.tl-add-track:disabled, .tl-import:disabled, .tl-add-small:disabled { opacity: .4; }
/* over the lanes just below the ruler, never over the transport's toggles */
.tl-notice { position: absolute; top: 44px; left: 50%; transform: translateX(-50%); z-index: 200; display: flex; align-items: center;
  gap: 12px; width: max-content; max-width: min(640px, calc(100% - 48px)); padding: 10px 14px; text-wrap: balance; background: #c00; color: #fff; font-size: 13px; border-radius: var(--radius);
  box-shadow: 0 6px 24px rgba(0,0,0,.5); }
.tl-notice button { background: transparent; color: #fff; padding: 0 4px; font-size: 14px; }

/* track header */
.th { position: relative; width: 200px; flex: none; display: flex; background: var(--bg-card); border-right: 1px solid var(--border); }
.th-rec { background: rgba(255,69,58,.12); }
.th-color { width: 3px; flex: none; }
.th-body { flex: 1; min-width: 0; display: flex; flex-direction: column; justify-content: center; gap: 7px; padding: 0 8px 0 10px; }
.th-name-row { display: flex; align-items: center; gap: 6px; min-width: 0; height: 20px; }
.th-name { font-size: 13px; font-weight: 600; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; cursor: text; }
.th-name-input { width: 100%; height: 22px; padding: 0 6px; font-size: 13px; background: var(--bg-input); color: var(--text-primary);
  border: 1px solid var(--accent-blue-dim); border-radius: 4px; }
.th-rec-badge { flex: none; font-size: 9px; font-weight: 800; letter-spacing: .06em; color: #fff; background: var(--error);
  padding: 1px 5px; border-radius: 3px; animation: ss-pulse 1.2s infinite; }
.th-confirm { display: flex; align-items: center; gap: 6px; height: 20px; font-size: 12px; color: var(--text-secondary); }
.th-confirm button { height: 20px; padding: 0 8px; font-size: 11px; border-radius: 4px; }
.th-yes { background: var(--error); color: #fff; } .th-no { background: var(--bg-elevated); color: var(--text-primary); }
.th-controls { display: flex; align-items: center; gap: 4px; }
.th-btn { width: 24px; height: 24px; padding: 0; font-size: 11px; font-weight: 700; background: var(--bg-elevated);
  color: var(--text-secondary); border-radius: 4px; }
.th-btn:hover:not(:disabled):not(.on) { color: var(--text-primary); background: var(--bg-surface); }
.th-btn:disabled { opacity: .4; }
.th-arm.on { background: var(--error); color: #fff; }
.th-mute.on { background: #c9a200; color: #1c1c1e; }
.th-solo.on { background: #2196f3; color: #fff; }
.th-takes { margin-left: 4px; height: 20px; padding: 0 7px; font-size: 11px; background: transparent; color: var(--text-secondary);
  border: 1px solid var(--border-subtle); border-radius: 10px; }
.th-takes.open, .th-takes:hover { color: var(--text-primary); border-color: var(--text-muted); }
.th-meters { display: flex; gap: 2px; padding: 4px 5px 4px 0; }
.th-meter, .mx-meter { position: relative; width: 4px; overflow: hidden; border-radius: 1px;
  background: linear-gradient(to top, #30d158 0%, #30d158 70%, #ffd60a 85%, #ff453a 100%); }
.th-meter-cover, .mx-meter-cover { position: absolute; inset: 0; background: #0b0b0c; transform-origin: top; transform: scaleY(1);
  will-change: transform; }
.tl-meters-drawn .th-meter { visibility: hidden; }

/* take lanes */
.tk { border-bottom: 1px solid var(--border); background: var(--bg-recessed); }
/* above the playhead layer: the line runs through the lanes, not through their header row */
.tk-head { position: relative; z-index: 2; background: var(--bg-recessed); display: flex; align-items: center; justify-content: space-between; height: 24px; padding: 0 8px 0 14px; font-size: 11px;
  color: var(--text-muted); letter-spacing: .01em; }
.tk-close { width: 20px; height: 20px; padding: 0; background: transparent; color: var(--text-secondary); font-size: 15px; }
.tk-lane { display: flex; height: 32px; opacity: .6; cursor: pointer; border-top: 1px solid rgba(255,255,255,.04); }
.tk-lane:hover { opacity: .85; } .tk-lane.active { opacity: 1; }
.tk-label { width: 200px; flex: none; display: flex; align-items: center; gap: 8px; padding-left: 14px; font-size: 12px;
  color: var(--text-secondary); border-right: 1px solid var(--border); }
.tk-active { font-size: 10px; font-weight: 700; color: #1c1c1e; background: var(--success); padding: 1px 6px; border-radius: 8px; }
.tk-canvas { flex: 1; min-width: 0; overflow: hidden; position: relative; }
/* A take that cannot be played says why in one line, opaque and over the playhead layer (as the
   lanes' header row is): the line never runs through its words, nor the take drawn under it. */
.tk-lane.damaged { position: relative; z-index: 2; }
.tk-error, .tl-take-error { position: absolute; left: 0; right: 0; display: block; padding: 0 10px; font-size: 11px;
  color: #ffb4a8; background: #230f0d; box-shadow: inset 2px 0 var(--error); white-space: nowrap; overflow: hidden;
  text-overflow: ellipsis; pointer-events: none; }
.tk-error { top: 0; bottom: 0; line-height: 32px; }
.tl-take-error { z-index: 2; bottom: 0; height: 22px; line-height: 22px; }

/* mixer */
.mx-drawer { position: relative; flex: none; background: var(--bg-mixer); border-top: 1px solid var(--border);
  transition: height .25s ease-in-out; }
.mx-drawer.resizing { transition: none; }
.mx-tab { position: absolute; top: -22px; left: 50%; transform: translateX(-50%); z-index: 5; width: 80px; height: 22px; padding: 0;
  display: flex; align-items: center; justify-content: center; background: var(--bg-mixer); color: var(--text-secondary);
  border: 1px solid var(--border); border-bottom: none; border-radius: 8px 8px 0 0; }
.mx-tab:hover { color: var(--text-primary); }
.mx-handle { position: absolute; top: 0; left: 0; right: 0; height: 4px; cursor: ns-resize; z-index: 4; }
.mx-handle:hover { background: rgba(255,255,255,.08); }
.mx-content { height: 100%; display: flex; overflow: hidden; }
.mx-strips { flex: 1; min-width: 0; display: flex; overflow-x: auto; overflow-y: hidden; }
.mx-strip, .mx-master { flex: none; display: flex; flex-direction: column; align-items: center; gap: 5px; padding: 8px 6px 6px;
  border-right: 1px solid var(--border); }
.mx-strip { width: 90px; }
.mx-strip.rec { background: rgba(255,69,58,.1); }
.mx-master { width: 110px; border-right: none; border-left: 1px solid var(--border-subtle); background: var(--bg-secondary); }
.mx-master-label { font-size: 11px; font-weight: 700; letter-spacing: .01em; color: var(--text-secondary); }
.mx-input-row { display: flex; gap: 3px; width: 100%; }
.mx-input { position: relative; flex: 1; min-width: 0; }
.mx-input-btn { width: 100%; height: 20px; padding: 0 4px; font-size: 10px; background: var(--bg-elevated); color: var(--text-secondary);
  border-radius: 4px; white-space: nowrap; }
.mx-input-menu { position: absolute; left: 0; top: 22px; z-index: 20; min-width: 80px; max-height: 160px; overflow-y: auto;
  background: var(--bg-surface); border: 1px solid var(--border-subtle); border-radius: 6px; padding: 3px; box-shadow: 0 8px 24px rgba(0,0,0,.5); }
.mx-input-opt { display: block; width: 100%; text-align: left; padding: 4px 8px; font-size: 11px; background: transparent;
  color: var(--text-primary); border-radius: 4px; }
.mx-input-opt:hover { background: rgba(255,255,255,.08); }
.mx-input-opt.current { background: var(--accent-blue-dim); }
.mx-monitor { width: 22px; height: 20px; padding: 0; display: flex; align-items: center; justify-content: center; font-size: 12px; line-height: 1;
  background: var(--bg-elevated); color: var(--text-secondary); border-radius: 4px; }
.mx-monitor.on { background: #c9a200; color: #1c1c1e; }
.mx-knobs { display: flex; justify-content: space-around; width: 100%; }
.mx-knob-title { font-size: 9px; font-weight: 600; color: var(--text-secondary); line-height: 1; }
.mx-knob-wrap { display: flex; flex-direction: column; align-items: center; gap: 2px; }
.mx-knob { position: relative; width: 22px; height: 22px; border-radius: 50%; background: radial-gradient(circle at 35% 30%, #4a4a4e, #1f1f22);
  border: 1px solid #3a3a3c; cursor: ns-resize; }
.mx-knob.off { cursor: default; opacity: .5; }
.mx-knob-tick { position: absolute; left: 50%; top: 2px; width: 2px; height: 8px; margin-left: -1px; background: var(--text-primary);
  border-radius: 1px; transform-origin: 50% 9px; }
.mx-knob-label { font-size: 9px; color: var(--text-muted); font-variant-numeric: tabular-nums; }
.mx-buttons { display: flex; gap: 4px; }
.mx-btn { width: 28px; height: 20px; padding: 0; font-size: 11px; font-weight: 700; background: var(--bg-elevated);
  color: var(--text-secondary); border-radius: 4px; }
.mx-btn:disabled, .mx-input-btn:disabled, .mx-monitor:disabled { opacity: .4; }
.mx-mute.on { background: #c9a200; color: #1c1c1e; } .mx-solo.on { background: #0a84ff; color: #fff; }
.mx-fader-area { position: relative; flex: 1; min-height: 40px; display: flex; align-items: stretch; gap: 3px; width: 100%;
  justify-content: center; padding: 4px 0; }
.mx-fader-wrap { position: relative; width: 22px; display: flex; justify-content: center; }
/* a thin track filled with the accent up to the cap's centre (--level 0..1 from the strip; the cap
   is 12 px tall, so its centre travels from 6 px above the bottom to 6 px below the top) */
.mx-fader { position: relative; width: 22px; height: 100%; cursor: pointer; touch-action: none; user-select: none;
  -webkit-user-select: none; outline: none; border-radius: 4px; }
.mx-fader-track { position: absolute; left: 9px; width: 4px; top: 0; bottom: 0; border-radius: 2px; overflow: hidden;
  background: var(--bg-surface); }
.mx-fader-fill { position: absolute; left: 0; right: 0; bottom: 0; height: calc(6px + (100% - 12px) * var(--level, 0));
  background: var(--accent-blue); }
.mx-fader-cap { position: absolute; left: 1px; width: 20px; height: 12px; box-sizing: border-box;
  bottom: calc((100% - 12px) * var(--level, 0)); border: 1px solid #0a0a0b; border-radius: 3px;
  box-shadow: 0 2px 4px rgba(0,0,0,.6);
  background: linear-gradient(to bottom, #6a6a70 0, #48484d 44%, #e7e5e5 44%, #e7e5e5 60%, #343438 60%, #2a2a2e 100%); }
.mx-fader:hover:not(.off) .mx-fader-cap, .mx-fader.held .mx-fader-cap { background: linear-gradient(to bottom, #7c7c82 0,
  #56565b 44%, #ffffff 44%, #ffffff 60%, #3e3e42 60%, #323236 100%); }
.mx-fader:focus-visible { outline: 2px solid var(--accent-blue); outline-offset: 2px; }
.mx-fader.off { cursor: default; opacity: .4; }
.mx-unity { position: absolute; left: 2px; right: 2px; height: 1px; background: rgba(255,255,255,.25); pointer-events: none; }
.mx-scale { position: relative; width: 18px; }
.mx-scale span { position: absolute; right: 0; transform: translateY(50%); font-size: 8px; color: var(--text-muted);
  font-variant-numeric: tabular-nums; line-height: 1; }
.mx-meters { display: flex; gap: 2px; }
.mx-meter { width: 8px; height: 100%; }
.mx-meters.wide .mx-meter { width: 10px; }
.mx-hold { position: absolute; left: 0; right: 0; top: 0; height: 100%; pointer-events: none; transform: translateY(100%);
  will-change: transform; border-top: 2px solid #ffffff; }
.mx-db { font-size: 10px; color: var(--text-secondary); font-variant-numeric: tabular-nums; font-family: var(--font-mono); }
.mx-name-bar { width: 100%; height: 3px; border-radius: 2px; flex: none; }
.mx-name { width: 100%; font-size: 11px; text-align: center; white-space: nowrap; overflow: hidden; text-overflow: ellipsis;
  color: var(--text-primary); }
.mx-master-knobs { display: flex; gap: 10px; }

/* audio settings */
.as-overlay { position: fixed; inset: 0; z-index: 300; background: rgba(0,0,0,.6); display: flex; align-items: center; justify-content: center; }
.as-panel { width: 420px; max-height: 90vh; overflow-y: auto; background: var(--bg-card); border: 1px solid var(--border);
  border-radius: var(--radius-lg); padding: 22px; display: flex; flex-direction: column; gap: 16px; box-shadow: 0 20px 60px rgba(0,0,0,.6); }
.as-title { font-size: 17px; font-weight: 700; }
.as-label { font-size: 11px; font-weight: 600; letter-spacing: .01em; color: var(--text-muted); margin-bottom: 6px; }
.as-list { display: flex; flex-direction: column; gap: 2px; }
.as-item { display: flex; align-items: center; gap: 8px; padding: 7px 10px; text-align: left; font-size: 13px; background: var(--bg-elevated);
  color: var(--text-primary); border-radius: 6px; }
.as-item.current { background: var(--accent-blue-dim); }
.as-name { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.as-badge { font-size: 10px; color: var(--text-secondary); border: 1px solid var(--border-subtle); border-radius: 8px; padding: 0 6px; }
.as-check { color: var(--success); }
.as-empty { font-size: 13px; color: var(--text-muted); }
.as-warning { display: flex; flex-direction: column; gap: 4px; padding: 10px 12px; font-size: 12px; color: var(--warning);
  background: rgba(255,152,0,.1); border: 1px solid rgba(255,152,0,.3); border-radius: 8px; }
.as-note { font-size: 12px; color: var(--text-muted); }
.as-actions { display: flex; justify-content: flex-end; }
.as-close { padding: 7px 16px; background: var(--bg-elevated); color: var(--text-primary); }

/* the sample-rate question (lives on the body) */
.ss-confirm-overlay { position: fixed; inset: 0; z-index: 400; background: rgba(0,0,0,.65); display: flex; align-items: center;
  justify-content: center; }
.ss-confirm-card { max-width: 400px; width: calc(100% - 48px); background: var(--bg-card); border: 1px solid var(--border);
  border-radius: var(--radius-lg); padding: 22px; display: flex; flex-direction: column; gap: 12px; }
.ss-confirm-card h3 { font-size: 16px; font-weight: 700; }
.ss-confirm-card p { font-size: 13px; line-height: 1.5; color: var(--text-secondary); }
.ss-confirm-buttons { display: flex; justify-content: flex-end; gap: 8px; margin-top: 4px; }
.ss-confirm-cancel { padding: 7px 16px; background: var(--bg-elevated); color: var(--text-primary); }
.ss-confirm-ok { padding: 7px 16px; background: #30d158; color: #0b0b0c; font-weight: 700; }
/* While listening (and while the session opens) the shared controls are inert and look it. */
.tb-meta-item.locked:hover { background: none; color: inherit; }
.tk-lane.locked { cursor: default; } .tk-lane.locked:hover { opacity: .6; } .tk-lane.locked.active:hover { opacity: 1; }
.tl-ruler-canvas.locked { cursor: default; }
.ss-load-error { margin: auto; width: 420px; max-width: calc(100% - 48px); padding: 30px 32px 26px; display: flex;
  flex-direction: column; align-items: center; gap: 10px; text-align: center; background: var(--bg-card);
  border: 1px solid var(--border); border-radius: var(--radius-lg); box-shadow: 0 12px 40px rgba(0,0,0,.35); }
.ss-load-error h2 { font-size: 18px; font-weight: 700; letter-spacing: -0.01em; color: var(--text-primary); }
.ss-load-error p { color: var(--error); font-size: 14px; line-height: 1.5; margin-bottom: 8px; }
.ss-load-back { padding: 9px 20px; background: var(--accent); color: #fff; font-weight: 700; }
.ss-load-back:hover { background: var(--accent-hover); }
`;
