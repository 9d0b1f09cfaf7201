// Listening: another participant records and this computer plays the received stream. The shared
// controls read `sharedLocked`, which also holds while the session opens.
export { isListening, sharedLocked } from "../../audio/audioStore";
