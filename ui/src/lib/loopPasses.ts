// Loop-pass planning: how a loop recording is cut into one take per pass, and which takes a stop
// files. The cut itself is made by the native half; the plan lets the page (and its tests) tell
// in advance how many takes a stop will give and where each one starts.

export interface PlannedPass {
  offset: number; // frames into the combined recording
  frames: number;
  startFrame: number; // timeline frame at which the pass's file starts
}

// The first pass runs from the file's start to where the take reaches the loop end; each later
// pass is one loop long (the last possibly shorter). A pass shorter than a tenth of the loop is
// dropped. A recording no longer than one loop is not cut (no passes).
export function planLoopPasses(
  fileFrames: number,
  startFrame: number,
  loopStart: number,
  loopEnd: number,
): PlannedPass[] {
  const loopLen = loopEnd - loopStart;
  if (!(loopLen > 0) || loopLen >= fileFrames) return [];
  const preRoll = Math.max(0, loopStart - startFrame);
  const minFrames = Math.floor(loopLen / 10);
  const passes: PlannedPass[] = [];
  let pos = 0;
  let first = true;
  while (pos < fileFrames) {
    const len = first ? preRoll + loopLen : loopLen;
    const frames = Math.min(len, fileFrames - pos);
    if (frames >= minFrames) passes.push({ offset: pos, frames, startFrame: first ? startFrame : loopStart });
    pos += frames;
    first = false;
  }
  return passes;
}

export interface RecordedTake {
  take_id: string;
  track_id: string;
  duration_frames: number;
  start_frame: number;
  wav_path: string;
  channels?: number;
}

export interface RecordingSummary extends RecordedTake {
  takes?: RecordedTake[];
}

export interface TakeToFile {
  takeId: string;
  trackId: string;
  durationFrames: number;
  startFrame: number;
  wavPath: string;
  channels: number;
}

function asTake(t: RecordedTake): TakeToFile {
  return {
    takeId: t.take_id,
    trackId: t.track_id,
    durationFrames: t.duration_frames,
    startFrame: t.start_frame,
    wavPath: t.wav_path,
    channels: t.channels && t.channels > 0 ? t.channels : 1,
  };
}

// The takes that a stopped recording files, in pass order: the kept passes, or the combined take
// when the recording was not cut.
export function takesToFile(summary: RecordingSummary): TakeToFile[] {
  if (summary.takes && summary.takes.length > 0) return summary.takes.map(asTake);
  return [asTake(summary)];
}
