// Test-only entry: the audio store, the upload queue and the API client, bundled on their own and
// put into a bench page, so that a test can drive the store directly. Never part of ui/dist.
import * as client from "../../../src/api/client";
import * as store from "../../../src/audio/audioStore";
import * as commands from "../../../src/bridge/commands";
import * as links from "../../../src/audio/links";
import * as queue from "../../../src/audio/uploadQueue";
import * as settings from "../../../src/settings/settings";
import { batch, createEffect, createRoot } from "solid-js";
import { createStore } from "solid-js/store";

(window as unknown as { __audio: unknown }).__audio = {
  store,
  queue,
  links,
  client,
  commands,
  settings,
  solid: { batch, createEffect, createRoot, createStore },
};
