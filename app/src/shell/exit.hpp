#pragma once
// The one exit path, run on the main thread after the window has closed.
namespace sorvane {
class Dispatcher;
struct AudioState;
}  // namespace sorvane

namespace sorvane::shell {

class Shell;

// Ends the run in order, so that no thread of ours still runs while the process tears down:
// the page goes (open dialogs answered as cancelled, queued events dropped), new commands are
// refused and running ones awaited, this process's instance lock files removed, the playhead
// poller stopped and awaited, the stream session stopped, and the engine dropped (its streams
// closed, its threads joined). Nothing is saved: what the commands wrote is what
// remains on disk.
void shutdown_in_order(Shell& shell, Dispatcher& dispatcher, AudioState& state);

}  // namespace sorvane::shell
