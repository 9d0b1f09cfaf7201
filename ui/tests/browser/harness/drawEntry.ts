// Test-only entry: the timeline's drawing functions on their own, for tests that read a canvas's
// pixels. Never part of ui/dist.
import * as draw from "../../../src/timeline/draw";

(window as unknown as { __draw: unknown }).__draw = draw;
