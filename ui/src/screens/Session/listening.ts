import { audioState } from "../../audio/audioStore";

// Another participant records and this computer plays the received stream.
export const isListening = () => audioState.recording && !audioState.isRecordingLocally;
