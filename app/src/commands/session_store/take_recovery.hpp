#pragma once
// Finishing takes whose recording was interrupted (a crash, a kill, a full disk) between its start
// and its filing in the manifest. Every recording keeps a note beside its audio from its start
// (engine/recording_note.hpp) until the take is filed; a note still there when a project's takes
// are loaded marks a leftover, and says how far it got: the capture file, the 24-bit take file,
// a loop split, or a move into the track folder. Each is finished the way stopping and saving
// would have (placement, take file, loop passes, musical name in the track folder) and recorded
// in the manifest.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recording_note.hpp"

namespace sorvane {

struct AudioState;

// Finishes every leftover of the project's recordings folder whose note this process can claim
// (engine/recording_note.hpp: never a recording running or awaiting its page's save, here or in
// another process), files them in one manifest write, and answers the takes recovered that the
// page has not yet queued for upload (reported_recovered_takes). A leftover that cannot be
// finished, or whose files are not its own (a link, a file outside the recordings folder, another
// take's file), stays as it is and is logged once per process.
std::vector<std::string> recover_interrupted_takes(AudioState& state, std::string_view project_id);

// The takes recovered in this project, still in its manifest, whose upload the page has not
// begun: kept on disk beside the manifest from before the manifest write that files them, so a
// crash, or a load that fails after filing, loses none of them.
std::vector<std::string> reported_recovered_takes(std::string_view project_id);
// The page's upload queue has the take: it is no longer reported.
void forget_reported_take(std::string_view project_id, std::string_view take_id);
// The process is ending in order and files nothing more: the locks that tell other processes it
// runs (one "<id>.instance.lock" per data folder it filed a take in) are let go and their files
// removed while still held, so a data folder does not gather an empty file per run. Whoever probes
// one afterwards finds the filer gone, as after a crash.
void release_instance_locks();

// What a capture file left by a crash holds: its whole frames, checked against its note (a 32-bit
// float WAV header of the note's rate and channels, or no header yet). Samples past the header's
// count are kept too: they were written, only their length was not yet. Throws
// std::runtime_error naming what is wrong.
std::uint64_t leftover_capture_frames(const std::filesystem::path& capture,
                                      const RecordingNote& note);
// The same check on the file's bytes as read (the fuzz target's entry).
std::uint64_t leftover_capture_frames(std::string_view bytes, const RecordingNote& note);

}  // namespace sorvane
