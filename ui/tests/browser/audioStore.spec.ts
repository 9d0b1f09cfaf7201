// The audio store on the real native half: sessions open and close in order, the view state
// survives a reload, recordings and loop recordings are filed as takes, imports are resampled,
// active takes switch, and a recording survives leaving the session.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { expect, type Participant, type Standin, test } from "./fixtures";
import { loadAudioHarness } from "./harness/audioHarness";

const T1 = "0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71";
const T2 = "0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e72";

// What the page's `window.__audio` holds, loosely typed for page.evaluate.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type A = any;

async function openStore(openParticipant: (o?: object) => Promise<Participant>, standin: Standin) {
  const p = await openParticipant({ path: "/bench-blank" });
  const token = await standin.mintToken();
  await loadAudioHarness(p.page, { token });
  const run = <R, T = undefined>(fn: (a: A, arg: T) => R | Promise<R>, arg?: T): Promise<R> =>
    p.page.evaluate(
      ([src, x]) => {
        const f = new Function("a", "arg", `return (${src})(a, arg);`);
        return f((window as unknown as { __audio: A }).__audio, x);
      },
      [fn.toString(), arg] as const,
    ) as Promise<R>;
  return { p, token, run };
}

const state = (run: Awaited<ReturnType<typeof openStore>>["run"]) =>
  run((a) => JSON.parse(JSON.stringify({ ...a.store.audioState, liveRecPeaks: a.store.audioState.liveRecPeaks.length })));

const fpb130 = (44100 * 60) / 130; // 20353.846... frames per beat

test("opening order, and the view state at 130 bpm survives a reload as whole frames", async ({
  openParticipant,
  standin,
}) => {
  const { p, run } = await openStore(openParticipant, standin);
  const projectId = "proj-view-130";

  // The session screen's order: tracks callback, manifest info, engine, tempo, sync, shared state.
  const opened = await run(async (a, pid: string) => {
    const c = a.client;
    void c;
    let notified = 0;
    a.store.setTracksChangedCallback(() => notified++);
    const v = await a.store.initEngine(44100, pid);
    await a.store.updateClickTempo(130, 4, 4);
    await a.store.syncRemoteTakes(pid, ["0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71"]);
    await a.store.fetchAndApplySharedState(pid);
    a.store.notifyTracksChanged();
    return { v, notified, init: a.store.audioState.initialized, bpm: a.store.audioState.bpm };
  }, projectId);
  expect(opened).toMatchObject({ notified: 1, init: true, bpm: 130 });
  expect(opened.v).toMatchObject({ positionFrames: 0, loopEnabled: false });

  // Fractional frames everywhere: beats at 130 bpm, a fractional view range.
  await run(async (a, beat: number) => {
    a.links.setTimelineLinks({ getViewRange: () => ({ start: beat / 2, end: 13 * beat }) });
    a.store.setViewStateExtras({ mixerOpen: true, mixerHeight: 312 });
    await a.store.setLoopBounds(beat, 5 * beat);
    await a.store.toggleLoopActive();
    await a.store.setPunchBounds(2 * beat, 3 * beat);
    await a.store.toggleCountIn();
    await a.store.toggleClick();
    a.store.setMasterVolumeSync(0.5);
    await a.store.toggleTrackMute("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71");
    a.store.setTrackVolumeSync("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71", 0.25);
    await a.store.setPosition(3.5 * beat);
  }, fpb130);
  // The native half refuses a whole view state with a fractional frame; wait for the write.
  await expect.poll(() => run((a) => a.store.audioState.lastSavedAt)).toBeGreaterThan(0);
  const stored = await p.host.call<Record<string, unknown>>("load_view_state", { projectId });
  expect(stored).toMatchObject({
    positionFrames: 71238,
    loopEnabled: true,
    loopStartFrame: 20354,
    loopEndFrame: 101769,
    punchEnabled: true,
    punchInFrame: 40708,
    punchOutFrame: 61062,
    viewStartFrame: 10177,
    viewEndFrame: 264600,
    countIn: true,
    clickOn: true,
    masterVolume: 0.5,
    mutedTracks: { [T1]: true },
    trackVolumes: { [T1]: 0.25 },
    mixerOpen: true,
    mixerHeight: 312,
  });
  expect(await p.host.call("get_transport_state")).toEqual({ playing: false, position_frames: 71238 });

  // Reload: a new page, a fresh store, the same native half.
  await p.page.reload();
  await loadAudioHarness(p.page, {});
  const v = await run((a, pid: string) => a.store.initEngine(44100, pid), projectId);
  expect(v).toMatchObject({ viewStartFrame: 10177, viewEndFrame: 264600, mixerOpen: true, mixerHeight: 312 });
  const s = await state(run);
  expect(s).toMatchObject({
    positionFrames: 71238,
    loopEnabled: true,
    loopStartFrame: 20354,
    loopEndFrame: 101769,
    punchEnabled: true,
    punchInFrame: 40708,
    punchOutFrame: 61062,
    countIn: true,
    clickOn: true,
    masterVolume: 0.5,
    mutedTracks: { [T1]: true },
  });
  // Replayed into the new engine: the position is where it was saved.
  expect(await p.host.call("get_transport_state")).toEqual({ playing: false, position_frames: 71238 });
});

const ctx = (projectId: string, trackName: string) => ({
  projectId,
  projectName: "Bench Song",
  trackName,
  trackNumber: 1,
  bpm: 120,
  beatsPerBar: 4,
  apiUrl: "",
});

test("arm, count in, record from the virtual input, stop: the take is filed with its start frame", async ({
  openParticipant,
  standin,
}) => {
  const { p, run } = await openStore(openParticipant, standin);
  const projectId = "proj-rec";
  const beat = 24000; // 120 bpm at 48 kHz
  await run(async (a, pid: string) => {
    await a.commands.setManifestProjectInfo(pid, "Bench Song", 120, "4/4", 48000);
    await a.store.initEngine(48000, pid);
    await a.store.updateClickTempo(120, 4, 4);
    await a.store.toggleArmTrack("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71");
    await a.store.toggleCountIn();
    await a.store.setPosition(2 * 24000);
    await a.store.startRecordingSession();
  }, projectId);
  let s = await state(run);
  expect(s).toMatchObject({ recording: true, isRecordingLocally: true, currentRecTrackId: T1, recordingStartFrame: 2 * beat });
  // One bar of count-in, then at least one second of recording with live peaks arriving.
  await expect.poll(() => run((a) => a.store.audioState.positionFrames), { timeout: 30_000 }).toBeGreaterThan(3 * beat);
  await expect.poll(() => run((a) => a.store.audioState.liveRecPeaks.length)).toBeGreaterThan(0);
  const recordings = await p.host.recordingsDir(projectId);
  await run((a, c: ReturnType<typeof ctx>) => a.store.stopRecordingSession(c), ctx(projectId, "Lead Vox"));

  s = await state(run);
  expect(s.recording).toBe(false);
  expect(s.isRecordingLocally).toBe(false);
  const takes = s.trackTakes[T1];
  expect(takes).toHaveLength(1);
  const take = takes[0];
  // Filed in the track's folder of the project's recordings folder, under the take file-name rule.
  expect(path.dirname(take.wavPath)).toBe(path.join(recordings, "Lead-Vox"));
  expect(fs.existsSync(take.wavPath)).toBe(true);
  expect(take.waveform.startFrame).toBe(2 * beat); // the nearest beat to where recording began
  expect(s.activeTakeId[T1]).toBe(take.takeId);
  expect(s.trackWaveforms[T1].startFrame).toBe(2 * beat);
  const manifest = await p.host.call<{ takes: Array<{ take_id: string; start_frame: number; wav_path: string }> }>(
    "load_local_takes",
    { projectId },
  );
  expect(manifest.takes).toEqual([expect.objectContaining({ take_id: take.takeId, start_frame: 2 * beat, wav_path: take.wavPath })]);
  const queued = await run((a) => JSON.parse(JSON.stringify(a.queue.uploadQueueState.items)));
  expect(queued).toEqual([expect.objectContaining({ takeId: take.takeId, wavPath: take.wavPath, startFrame: 2 * beat, phase: "opus" })]);

  // A second take, then two quick switches: the last one asked for wins.
  await run(async (a) => {
    await a.store.setPosition(0);
    await a.store.startRecordingSession();
  });
  await expect.poll(() => run((a) => a.store.audioState.positionFrames), { timeout: 30_000 }).toBeGreaterThan(5 * beat);
  await run((a, c: ReturnType<typeof ctx>) => a.store.stopRecordingSession(c), ctx(projectId, "Lead Vox"));
  s = await state(run);
  expect(s.trackTakes[T1]).toHaveLength(2);
  const [first, second] = s.trackTakes[T1];
  expect(s.activeTakeId[T1]).toBe(second.takeId);
  await run(
    async (a, ids: string[]) => {
      const x = a.store.setActiveTake("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71", ids[0]);
      const y = a.store.setActiveTake("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71", ids[1]);
      await Promise.all([x, y]);
    },
    [second.takeId, first.takeId],
  );
  s = await state(run);
  expect(s.activeTakeId[T1]).toBe(first.takeId);
  expect(s.trackWaveforms[T1].startFrame).toBe(first.waveform.startFrame);
});

test("loop recording files one take per pass, in pass order", async ({ openParticipant, standin }) => {
  const { p, run } = await openStore(openParticipant, standin);
  const projectId = "proj-loop";
  const loopEnd = 48000; // one second at 48 kHz
  await run(async (a, pid: string) => {
    await a.store.initEngine(48000, pid);
    await a.store.toggleArmTrack("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e72");
    await a.store.setLoopBounds(0, 48000);
    await a.store.toggleLoopActive();
    await a.store.startRecordingSession();
  }, projectId);
  // Two wraps of the loop, then half a pass more.
  const since = p.host.events.length;
  let wraps = 0;
  let last = 0;
  await p.host.waitForEvent<{ position_frames: number }>(
    "transport-position",
    (e) => {
      if (e.position_frames < last) wraps++;
      last = e.position_frames;
      return wraps >= 2 && e.position_frames > loopEnd / 2;
    },
    since,
  );
  await run((a, c: ReturnType<typeof ctx>) => a.store.stopRecordingSession(c), ctx(projectId, "Loop Gtr"));
  const s = await state(run);
  const takes = s.trackTakes[T2];
  // The stop goes through the page while the host plays on in real time: on a loaded machine it
  // can land a wrap later. However many passes the recording ran, each is one take: whole loops
  // but the last, which ends where the stop came.
  expect(takes.length).toBeGreaterThanOrEqual(3);
  expect(new Set(takes.map((t: { takeId: string }) => t.takeId)).size).toBe(takes.length);
  expect(takes.map((t: { waveform: { startFrame: number } }) => t.waveform.startFrame)).toEqual(takes.map(() => 0));
  const lengths = takes.map((t: { waveform: { durationFrames: number } }) => t.waveform.durationFrames);
  expect(lengths.slice(0, -1)).toEqual(lengths.slice(0, -1).map(() => loopEnd));
  expect(lengths[lengths.length - 1]).toBeLessThanOrEqual(loopEnd);
  for (const t of takes) expect(fs.existsSync(t.wavPath)).toBe(true);
  expect(s.activeTakeId[T2]).toBe(takes[2].takeId);
  const queued = await run((a) => a.queue.uploadQueueState.items.map((i: { takeId: string }) => i.takeId));
  expect(queued).toEqual(takes.map((t: { takeId: string }) => t.takeId));
});

function makeWav(file: string, rate: number, seconds: number, channels = 2) {
  execFileSync("sox", ["-n", "-r", String(rate), "-c", String(channels), "-b", "16", file, "synth", String(seconds), "pinknoise", "vol", "0.5"]);
}

test("import: a 44.1 kHz WAV into a 48 kHz project is converted; a bad file is refused with its text", async ({
  openParticipant,
  standin,
}) => {
  const { p, run } = await openStore(openParticipant, standin);
  const projectId = "proj-import";
  const src = path.join(p.host.root, "Take One.wav");
  makeWav(src, 44100, 1);
  const bad = path.join(p.host.root, "notes.wav");
  fs.writeFileSync(bad, "this is not audio");

  await run((a, pid: string) => a.store.initEngine(48000, pid), projectId);
  // The screen asks about the rate when the file's differs from the project's.
  const info = await run((a, f: string) => a.commands.getAudioFileInfo(f), src);
  expect(info).toMatchObject({ sample_rate: 44100, channels: 2, duration_frames: 44100 });

  await run(
    (a, x: { f: string; pid: string }) =>
      a.store.importTrackAudio("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e72", x.pid, 48000, { filePath: x.f }, {
        projectName: "Bench Song",
        trackName: "Take One",
        trackNumber: 2,
        bpm: 120,
        beatsPerBar: 4,
      }),
    { f: src, pid: projectId },
  );
  const s = await state(run);
  // At the project rate and as long as the source: one second.
  expect(s.trackWaveforms[T2]).toMatchObject({ sampleRate: 48000, channels: 2, startFrame: 0 });
  const frames = s.trackWaveforms[T2].durationFrames;
  expect(frames).toBe(48000);
  expect(s.trackTakes[T2]).toBeUndefined(); // it joins the take list at the next start
  const manifest = await p.host.call<{ takes: Array<{ take_id: string; wav_path: string; sample_rate: number }> }>(
    "load_local_takes",
    { projectId },
  );
  expect(manifest.takes).toHaveLength(1);
  const filed = manifest.takes[0];
  expect(path.basename(path.dirname(filed.wav_path))).toBe("Take-One");
  expect(await p.host.call("get_audio_file_info", { filePath: filed.wav_path })).toMatchObject({
    sample_rate: 48000,
    duration_frames: frames,
  });
  const queued = await run((a) => JSON.parse(JSON.stringify(a.queue.uploadQueueState.items)));
  expect(queued).toEqual([expect.objectContaining({ takeId: filed.take_id, sampleRate: 48000, startFrame: 0 })]);

  const refused = await run(async (a, x: { f: string; pid: string }) => {
    try {
      await a.store.importTrackAudio("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71", x.pid, 48000, { filePath: x.f }, {});
      return null;
    } catch (e) {
      return String(e);
    }
  }, { f: bad, pid: projectId });
  expect(refused).toMatch(/^invalid WAV file: /);
  const after = await state(run);
  expect(after.trackWaveforms[T1]).toBeUndefined();
  expect((await run((a) => a.queue.uploadQueueState.items.length))).toBe(1);
});

test("leaving the session while recording stops and files the take before the next engine starts", async ({
  openParticipant,
  standin,
}) => {
  const { p, run } = await openStore(openParticipant, standin);
  const projectId = "proj-leave";
  await run(async (a, pid: string) => {
    a.store.setStopContextProvider(() => ({
      projectId: pid,
      projectName: "Bench Song",
      trackName: "Bass",
      trackNumber: 1,
      bpm: 120,
      beatsPerBar: 4,
      apiUrl: "",
    }));
    await a.store.initEngine(48000, pid);
    await a.store.toggleArmTrack("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71");
    await a.store.startRecordingSession();
  }, projectId);
  await expect.poll(() => run((a) => a.store.audioState.positionFrames), { timeout: 30_000 }).toBeGreaterThan(24000);
  // The screen closes without waiting and the next project opens at once.
  await run(async (a) => {
    void a.store.cleanupAudio();
    await a.store.initEngine(48000, "proj-next");
  });
  const manifest = await p.host.call<{ takes: Array<{ wav_path: string; track_id: string }> }>("load_local_takes", {
    projectId,
  });
  expect(manifest.takes).toHaveLength(1);
  expect(manifest.takes[0].track_id).toBe(T1);
  expect(path.basename(path.dirname(manifest.takes[0].wav_path))).toBe("Bass");
  expect(fs.existsSync(manifest.takes[0].wav_path)).toBe(true);
  const info = await p.host.call<{ duration_frames: number }>("get_audio_file_info", { filePath: manifest.takes[0].wav_path });
  expect(info.duration_frames).toBeGreaterThan(24000);
  expect(await state(run)).toMatchObject({ projectId: "proj-next", recording: false, isRecordingLocally: false });
});

test("a 401 while recording files the take before the page goes to the sign-in screen", async ({
  openParticipant,
  standin,
}) => {
  const { p, run } = await openStore(openParticipant, standin);
  const projectId = "proj-401";
  await run(async (a, pid: string) => {
    await a.store.initEngine(48000, pid);
    await a.store.toggleArmTrack("0b9d3c2a-7e41-4f6a-9c1d-2a3b4c5d6e71");
    await a.store.startRecordingSession();
  }, projectId);
  await expect.poll(() => run((a) => a.store.audioState.positionFrames), { timeout: 30_000 }).toBeGreaterThan(24000);
  // The sign-in lapses: the next request answers 401, which reloads the page at /login.
  const navigated = p.page.waitForURL(/\/login/);
  await run((a) => {
    a.client.setToken("lapsed-token");
    void a.client.apiFetch("GET", "/projects/proj-401").catch(() => {});
  });
  await navigated;
  const manifest = await p.host.call<{ takes: Array<{ wav_path: string }> }>("load_local_takes", { projectId });
  expect(manifest.takes).toHaveLength(1);
  expect(fs.existsSync(manifest.takes[0].wav_path)).toBe(true);
  expect(await p.host.call("is_recording")).toBe(false);
});

test("shared state: pushed with whole frames; a reply that leaves keys out leaves the engine as the store shows", async ({
  openParticipant,
  standin,
}) => {
  const user = await standin.signUp();
  const project = await standin.request<{ id: string }>("POST", "/projects", {
    token: user.token,
    body: { name: "Shared Song", sample_rate: 44100, bpm: 130, time_sig: "4/4" },
  });
  expect(project.status).toBe(201);
  const projectId = project.body.id;
  const track = async (name: string) =>
    (await standin.request<{ id: string }>("POST", `/projects/${projectId}/tracks`, { token: user.token, body: { name } })).body.id;
  const drums = await track("Drums");
  const bass = await track("Bass");

  const p = await openParticipant({ path: "/bench-blank" });
  await loadAudioHarness(p.page, { token: user.token });
  const run = <R, T>(fn: (a: A, arg: T) => R | Promise<R>, arg: T): Promise<R> =>
    p.page.evaluate(
      ([src, x]) => new Function("a", "arg", `return (${src})(a, arg);`)((window as unknown as { __audio: A }).__audio, x),
      [fn.toString(), arg] as const,
    ) as Promise<R>;

  await run(async (a, x: { pid: string; drums: string; beat: number }) => {
    await a.store.initEngine(44100, x.pid);
    await a.store.updateClickTempo(130, 4, 4);
    await a.store.toggleArmTrack(x.drums);
    await a.store.setLoopBounds(x.beat, 3 * x.beat);
    await a.store.toggleLoopActive();
  }, { pid: projectId, drums, beat: fpb130 });
  // The push follows the view-state write.
  await expect
    .poll(async () => (await standin.request<Record<string, unknown>>("GET", `/projects/${projectId}/shared-state`, { token: user.token })).body)
    .toMatchObject({ loopEnabled: true, loopStartFrame: 20354, loopEndFrame: 61062, armedTracks: { [drums]: true } });
  const shared = (await standin.request<Record<string, unknown>>("GET", `/projects/${projectId}/shared-state`, { token: user.token })).body;
  expect(Object.keys(shared).sort()).toHaveLength(15);

  // The next session: the server's reply carries only a solo map. The arm (kept in the store from
  // the saved view state) must also hold in the engine.
  // (A scripted reply carries no CORS headers of its own.)
  await standin.script("shared-state-get", [
    {
      status: 200,
      body: JSON.stringify({ soloedTracks: { [bass]: true } }),
      headers: { "access-control-allow-origin": p.origin },
    },
  ]);
  await p.page.reload();
  await loadAudioHarness(p.page, { token: user.token });
  const s = await run(async (a, pid: string) => {
    await a.store.initEngine(44100, pid);
    await a.store.fetchAndApplySharedState(pid);
    return JSON.parse(JSON.stringify({ armed: a.store.audioState.armedTracks, soloed: a.store.audioState.soloedTracks, loop: a.store.audioState.loopEnabled }));
  }, projectId);
  expect(s).toEqual({ armed: { [drums]: true }, soloed: { [bass]: true }, loop: true });
  expect(await p.host.call("is_track_armed", { trackId: drums })).toBe(true);
  expect(await p.host.call("is_track_armed", { trackId: bass })).toBe(false);
});
