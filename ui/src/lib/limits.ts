// The lengths the server accepts, checked on the page before any work: the server counts
// characters as code points, so a name of emoji is measured the way it will be.
export const TRACK_NAME_MAX = 200;
export const COMMENT_MAX = 4000;
export const INVITE_CODE_MAX = 128;

export const charCount = (text: string) => Array.from(text).length;

export const tooLong = (text: string, max: number) => charCount(text) > max;

/** The text cut to at most `max` code points (a surrogate pair is never split). */
export function clipTo(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

/** "4,000": the limit as the messages show it. */
export const limitText = (max: number) => max.toLocaleString("en-US");
