// Test-only entry for the timeline benchmark: the drawing functions, the view model, the audio
// store and the two canvas components with Solid's renderer. Never part of ui/dist.
import { createComponent, render } from "solid-js/web";
import * as store from "../../../src/audio/audioStore";
import * as draw from "../../../src/timeline/draw";
import * as timeline from "../../../src/timeline/timelineState";
import TimelineRuler from "../../../src/timeline/TimelineRuler";
import TrackCanvas from "../../../src/timeline/TrackCanvas";

(window as unknown as { __timeline: unknown }).__timeline = {
  store,
  draw,
  timeline,
  components: { TimelineRuler, TrackCanvas },
  solid: { createComponent, render },
};
