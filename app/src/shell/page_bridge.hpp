#pragma once
// The page bridge: what the shell injects into its own page and the message forms on both sides.
//
// Two document-start scripts run in the top frame only. One, in the page's world, defines the
// frozen object `window.__SORVANE_BRIDGE__` (invoke, listen, unlisten) that the page's bridge
// modules use. The other runs in an isolated script world that page scripts and frames cannot
// reach; only there is the native message handler visible. The two talk through DOM events that
// carry JSON text. So a frame of another origin, which gets neither script, never reaches native
// code, and events come back by evaluating a call into the page's world.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_message.hpp"
#include "bridge/dispatcher.hpp"

namespace sorvane::shell {

inline constexpr const char* kBridgeWorld = "sorvane-bridge";
inline constexpr const char* kBridgeHandler = "sorvane";
inline constexpr std::string_view kAppOrigin = "sorvane://localhost";

std::string_view page_world_script();
std::string_view bridge_world_script();

// True for a URI on the app's own origin ("sorvane://localhost/...").
bool is_app_uri(std::string_view uri);

// The page's message {"id":N,"cmd":"...","args":{...}} (bridge/bridge_message.hpp).
using sorvane::BridgeCall;
using sorvane::parse_bridge_call;

// {"ok":true,"value":VALUE} or {"ok":false,"error":"TEXT"}. A value's envelope is made around
// the reply's own text (the peaks of a whole session can be tens of MB), so pass it by move.
std::string reply_envelope(Reply reply);

// A large reply (a session's peaks, tens of MB) goes to the page in pieces of up to
// kReplyPieceBytes of the envelope's text, each cut before a whole character and handed to the
// page as the string argument `text` of a call `piece_call(id, last)` in the page's world; the
// next is sent only once the last one's call has completed. The page hands each piece to a worker
// as it arrives, which joins and parses them; so no step on the page's main thread or on ours holds
// more than one piece, and no piece becomes script source. nullopt when the id is not a whole
// number the page would make or the envelope is not an object (then the reply goes the ordinary
// way).
inline constexpr std::uint64_t kMaxScriptReplyId = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kPieceReplyAbove = std::size_t{1} << 20;
inline constexpr std::size_t kReplyPieceBytes = std::size_t{1} << 20;
struct ReplyPieces {
  std::uint64_t id;
  std::vector<std::string> pieces;
};
std::optional<ReplyPieces> reply_pieces(const nlohmann::json& id, std::string_view envelope,
                                        std::size_t piece_bytes = kReplyPieceBytes);
// The body of the function that hands one piece (its argument `text`) to the page.
std::string piece_call(std::uint64_t id, bool last);
// The message handler's own answer to a call whose reply went in pieces: the page ignores it.
std::string reply_marker();

// The script that hands one event to the page's listeners. payload_json is trusted native JSON.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace sorvane::shell
