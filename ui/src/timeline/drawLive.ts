// The take being recorded on its track's lane: the region recorded so far, its live peaks while
// this computer records, and the recording edge. A listener sees the region pulse.
import { roundedRect, toPixel, type View } from "./canvas";
import { hexToRgba, recordingColor } from "./palette";

export interface LiveRecording {
  startFrame: number;
  positionFrames: number;
  punchEnabled: boolean;
  punchOutFrame: number;
  local: boolean;
  peaks: ArrayLike<number>;
}

// The live peaks (one per 256 frames) from S to T, upper edge and lower edge.
function drawLivePeaks(ctx: CanvasRenderingContext2D, v: View, h: number, color: string, live: LiveRecording, zoom: number, S: number, T: number) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(S, 0, T - S, h);
  ctx.clip();
  const k = (h / 2) * 0.95 * zoom;
  const ppf = v.width / Math.max(1, v.end - v.start);
  const n = live.peaks.length;
  // entries whose x falls inside S - 1 .. T + 1 only
  const firstK = Math.max(0, Math.ceil(((S - 1) / ppf + v.start - live.startFrame) / 256));
  const lastK = Math.min(n - 1, Math.floor(((T + 1) / ppf + v.start - live.startFrame) / 256));
  for (const [sign, alpha] of [[1, 0.8], [-1, 0.4]] as const) {
    ctx.beginPath();
    let started = false;
    for (let i = firstK; i <= lastK; i++) {
      const x = (live.startFrame + 256 * i - v.start) * ppf;
      const y = h / 2 + sign * live.peaks[i] * k;
      if (started) ctx.lineTo(x, y);
      else {
        ctx.moveTo(x, y);
        started = true;
      }
    }
    ctx.strokeStyle = hexToRgba(color, alpha);
    ctx.stroke();
  }
  ctx.restore();
}

export function drawLiveTake(ctx: CanvasRenderingContext2D, v: View, h: number, color: string, live: LiveRecording, zoom: number) {
  const punchOut = live.punchEnabled && live.punchOutFrame > 0;
  const e = punchOut ? Math.min(live.positionFrames, live.punchOutFrame) : live.positionFrames;
  const xs = toPixel(v, live.startFrame);
  const xe = toPixel(v, e);
  if (!(xe - xs > 0)) return;
  const S = Math.max(0, xs);
  const T = Math.min(v.width, xe);
  const q = live.local ? 0 : 0.5 + 0.5 * Math.sin(Date.now() / 250);
  roundedRect(ctx, S, 2, T - S, h - 4, 3);
  ctx.fillStyle = recordingColor(0.08 + 0.1 * q);
  ctx.fill();
  ctx.strokeStyle = recordingColor(0.3 + 0.4 * q);
  ctx.lineWidth = 1;
  ctx.stroke();
  if (live.local && live.peaks.length > 0 && T > S) drawLivePeaks(ctx, v, h, color, live, zoom, S, T);
  const passed = punchOut && live.positionFrames > live.punchOutFrame;
  if (passed) return;
  ctx.fillStyle = recordingColor(live.local ? 1 : 0.7 + 0.3 * q);
  ctx.fillRect(xe - 1, 2, 2, h - 4);
  if (!live.local) {
    const g = ctx.createLinearGradient(xe - 20, 0, xe, 0);
    g.addColorStop(0, recordingColor(0));
    g.addColorStop(1, recordingColor(0.12 + 0.12 * q));
    ctx.fillStyle = g;
    const gx = Math.max(S, xe - 20);
    ctx.fillRect(gx, 2, xe - gx, h - 4);
  }
}
