import { describe, expect, it } from "vitest";

import { SEND_BACKLOG_FRAMES, sendsInTime } from "./liveSend";

describe("the sender's stale-audio rule", () => {
  it("sends while the socket holds at most ten frames of this size unsent, and drops beyond", () => {
    const frame = 324;
    const cases: Array<[buffered: number, sends: boolean]> = [
      [0, true],
      [SEND_BACKLOG_FRAMES * frame, true],
      [SEND_BACKLOG_FRAMES * frame + 1, false],
      // An outage's backlog: everything is dropped until the socket has caught up.
      [64 * 1024, false],
    ];
    for (const [buffered, sends] of cases) expect(sendsInTime(buffered, frame), `${buffered} bytes`).toBe(sends);
  });
});
