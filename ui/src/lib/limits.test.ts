import { describe, expect, it } from "vitest";
import { charCount, clipTo, limitText, tooLong } from "./limits";

describe("length limits", () => {
  it.each([
    ["plain text under the limit is kept", "Bass", 200, "Bass"],
    ["plain text over the limit is cut", "x".repeat(250), 200, "x".repeat(200)],
    ["emoji count as one character each and are never split", "🎸".repeat(201), 200, "🎸".repeat(200)],
    ["exactly the limit is kept", "é".repeat(200), 200, "é".repeat(200)],
  ])("%s", (_why, text, max, clipped) => {
    expect(clipTo(text, max)).toBe(clipped);
    expect(charCount(clipTo(text, max))).toBeLessThanOrEqual(max);
  });

  it("measures in code points as the server does", () => {
    expect(tooLong("🎹".repeat(128), 128)).toBe(false);
    expect(tooLong("🎹".repeat(129), 128)).toBe(true);
    expect(limitText(4000)).toBe("4,000");
  });
});
