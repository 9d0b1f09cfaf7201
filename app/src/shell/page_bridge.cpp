/*
 * Holds the two script halves of the page bridge and the helpers that build the text passed
 * between them and the native side. A call leaves the page as a "sorvane:invoke" event, the second
 * script forwards it to the native message handler, and the answer comes back as a "sorvane:reply"
 * event carrying the call's id. A reply cut by reply_pieces() reaches the page through __piece
 * instead, while the marker envelope answers the native message without settling the call. Events
 * from the shell take a separate way through __deliver.
 */
#include "shell/page_bridge.hpp"

#include <algorithm>

#include "json/writer.hpp"

namespace sorvane::shell {

namespace {

// A call stays in `calls` until its reply and is deleted before its promise settles, so a second
// reply for the same id finds nothing. Text over 1 << 20 (1048576) characters, and every piece,
// goes through take(). intakeMain and readReply are turned into source text for the worker, so
// they must not use names from the enclosing scope. `reading` counts the replies the worker still
// owes; at 0 it is terminated. If making it fails, intake becomes false, no further attempt is
// made, and pieces are joined and parsed here.
constexpr std::string_view kPageWorldScript = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__SORVANE_BRIDGE__")) return;
  var doc = document;
  var calls = new Map();
  var nextCall = 1;
  var handlers = new Map();
  var nextHandler = 1;
  // Large replies are read off this thread: their text goes to a worker (piece by piece as it
  // arrives), which joins and parses it and hands back the value with every peak list as a
  // Float32Array, moved, not copied. Taken now, so later page code cannot stand in for them.
  var WorkerOf = typeof Worker === "function" ? Worker : null;
  var BlobOf = typeof Blob === "function" ? Blob : null;
  var urlOf = typeof URL === "function" && URL.createObjectURL ? URL.createObjectURL.bind(URL) : null;
  var LARGE = 1 << 20;
  // The text of a large reply read: its envelope, every peak list in it a Float32Array, and the
  // buffers to move with it. Runs in the worker (and here only where no worker can be made).
  function readReply(text) {
    var moved = [];
    var PEAKS = { peaks: 1, peaks_l: 1, peaks_r: 1 };
    function floats(list) {
      var out = new Float32Array(list.length);
      for (var i = 0; i < list.length; i++) {
        var v = list[i];
        if (typeof v === "number") out[i] = v;
      }
      moved.push(out.buffer);
      return out;
    }
    function walk(v, depth) {
      if (v === null || typeof v !== "object" || depth > 64) return;
      if (Array.isArray(v)) {
        for (var i = 0; i < v.length; i++) if (v[i] !== null && typeof v[i] === "object") walk(v[i], depth + 1);
        return;
      }
      var keys = Object.keys(v);
      for (var k = 0; k < keys.length; k++) {
        var key = keys[k], x = v[key];
        if (PEAKS[key] === 1 && Array.isArray(x)) v[key] = floats(x);
        else walk(x, depth + 1);
      }
    }
    var envelope;
    try {
      envelope = JSON.parse(text);
    } catch (err) {
      envelope = { ok: false, error: "the reply could not be read: " + err };
    }
    if (envelope && envelope.ok) walk(envelope.value, 0);
    return { envelope: envelope, moved: moved };
  }
  function intakeMain(read) {
    "use strict";
    var open = new Map();
    self.onmessage = function (e) {
      var m = e.data, parts = open.get(m.id);
      if (!parts) open.set(m.id, (parts = []));
      parts.push(m.text);
      if (!m.last) return;
      open.delete(m.id);
      var r = read(parts.length === 1 ? parts[0] : parts.join(""));
      parts = null;
      self.postMessage({ id: m.id, envelope: r.envelope }, r.moved);
    };
  }
  var intakeSource = "(" + intakeMain.toString() + ")(" + readReply.toString() + ");";
  var intake = null;
  var reading = 0;  // large replies the worker holds pieces of or reads
  var pieceSeen = new Set();  // of those, the ones whose last piece is still to come
  var heldPieces = new Map();  // without a worker: the pieces, parsed here at the end
  function settle(id, m) {
    var c = calls.get(id);
    if (!c) return;
    calls.delete(id);
    doc.dispatchEvent(new CustomEvent("sorvane:reply", { detail: '{"id":' + JSON.stringify(id) + ',"delivered":true}' }));
    if (m && m.ok) c.resolve(m.value); else c.reject(m && m.error !== undefined ? m.error : "the reply could not be read");
  }
  function reader() {
    if (intake === null && WorkerOf && BlobOf && urlOf) {
      try {
        intake = new WorkerOf(urlOf(new BlobOf([intakeSource], { type: "text/javascript" })));
        intake.onmessage = function (e) {
          // Once it has read every reply it was given it goes, and with it the whole heap it read
          // them in (a worker's collector may keep it for long): the next large reply makes another.
          if (--reading === 0) {
            intake.terminate();
            intake = null;
          }
          settle(e.data.id, e.data.envelope);
        };
      } catch (_) {
        intake = false;
      }
    }
    return intake || null;
  }
  // One piece of a large reply's text, in order; the last one settles the call.
  function take(id, text, last) {
    var w = reader();
    if (w) {
      if (!pieceSeen.has(id)) {
        pieceSeen.add(id);
        reading++;
      }
      if (last) pieceSeen.delete(id);
      w.postMessage({ id: id, text: text, last: last });
      return;
    }
    var parts = heldPieces.get(id);
    if (!parts) heldPieces.set(id, (parts = []));
    parts.push(text);
    if (!last) return;
    heldPieces.delete(id);
    settle(id, readReply(parts.join("")).envelope);
  }
  doc.addEventListener("sorvane:reply", function (e) {
    if (typeof e.detail !== "string") return;
    if (e.detail.length > LARGE) {
      var head = /^\{"id":(\d+),"ok":/.exec(e.detail.slice(0, 40));
      if (head && calls.has(Number(head[1]))) {
        take(Number(head[1]), e.detail, true);
        return;
      }
    }
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var c = calls.get(m.id);
    if (!c) return;
    if (m.delivered) return;  // a large reply, which comes in pieces
    calls.delete(m.id);
    if (m.ok) c.resolve(m.value); else c.reject(m.error);
  });
  var bridge = Object.freeze({
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        var text;
        try {
          text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (err) {
          reject(String(err));
          return;
        }
        calls.set(id, { resolve: resolve, reject: reject });
        doc.dispatchEvent(new CustomEvent("sorvane:invoke", { detail: text }));
      });
    },
    listen: function (event, handler) {
      var id = nextHandler++;
      handlers.set(id, { event: String(event), handler: handler });
      return id;
    },
    unlisten: function (id) {
      handlers.delete(id);
    },
    // A large reply: the shell calls this with each piece of the envelope's text in order, the
    // next once this one has returned.
    __piece: function (id, text, last) {
      if (typeof text !== "string" || !calls.has(id)) return;
      take(id, text, last === 1 || last === true);
    },
    __deliver: function (event, payload) {
      handlers.forEach(function (h) {
        if (h.event !== event) return;
        try { h.handler(payload); } catch (err) { console.error("[bridge] listener failed:", err); }
      });
    }
  });
  Object.defineProperty(window, "__SORVANE_BRIDGE__", {
    value: bridge, writable: false, configurable: false, enumerable: false
  });
})();)JS";

// Keeps the call's id itself, since the native envelope carries none. For call 7,
// {"ok":true,"value":5} becomes {"id":7,"ok":true,"value":5}: slice(1) drops the old opening
// brace. The page's test for large replies relies on that order, id first and then ok. The marker
// from reply_marker() fails the pattern, so it is parsed and sent as {"delivered":true,"id":7},
// which leaves the call pending until its last piece. Text that is not JSON and a rejected native
// promise both become error replies.
constexpr std::string_view kBridgeWorldScript = R"JS((function () {
  "use strict";
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var native = handlers && handlers.sorvane;
  if (!native) return;
  var doc = document;
  function answer(id, envelope) {
    envelope.id = id;
    doc.dispatchEvent(new CustomEvent("sorvane:reply", { detail: JSON.stringify(envelope) }));
  }
  doc.addEventListener("sorvane:invoke", function (e) {
    if (typeof e.detail !== "string") return;
    var id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    native.postMessage(e.detail).then(function (text) {
      // The native half's envelope is a JSON object: its text goes on with the call's id put in
      // front, so a large reply (the peaks of every take) is parsed once, by the page, and never
      // written out again here.
      if (typeof text === "string" && /^\{"ok":(true|false)[,}]/.test(text)) {
        doc.dispatchEvent(new CustomEvent("sorvane:reply", { detail: '{"id":' + JSON.stringify(id) + "," + text.slice(1) }));
        return;
      }
      var envelope;
      try { envelope = JSON.parse(text); } catch (_) { envelope = { ok: false, error: String(text) }; }
      answer(id, envelope);
    }, function (err) {
      answer(id, { ok: false, error: String(err && err.message ? err.message : err) });
    });
  });
})();)JS";

}  // namespace

std::string_view page_world_script() {
  return kPageWorldScript;
}
std::string_view bridge_world_script() {
  return kBridgeWorldScript;
}

bool is_app_uri(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
         uri[kAppOrigin.size()] == '/';
}

// A successful body is already JSON and is spliced in unparsed, so it must be valid. The body "5"
// gives {"ok":true,"value":5}, and an empty one gives null as the value. The key order and lack of
// spaces matter, because the bridge script's pattern looks for "ok" right after the brace.
std::string reply_envelope(Reply reply) {
  if (reply.ok) {
    constexpr std::string_view head = R"({"ok":true,"value":)";
    std::string text = std::move(reply.body);
    if (text.empty()) text = "null";
    text.reserve(head.size() + text.size() + 1);
    text.insert(0, head);
    text += '}';
    return text;
  }
  // An error body is plain text, not JSON, so the writer makes a string value of it.
  json::Writer w;
  w.begin_object().field("ok", false).field("error", reply.body).end_object();
  return std::move(w).str();
}

// Cuts an envelope into consecutive pieces that, joined in order, give the same text again. An
// empty result tells the caller to send the envelope whole.
std::optional<ReplyPieces> reply_pieces(const nlohmann::json& id, std::string_view envelope,
                                        std::size_t piece_bytes) {
  // Only an id the page itself makes (a whole number) goes into a call; any other call, and an
  // envelope that is not an object, is answered the ordinary way.
  if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 0))
    return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart. Negative ids are already turned
  // away, so the cast keeps the value.
  const std::uint64_t n = id.is_number_unsigned()
                              ? id.get<std::uint64_t>()
                              : static_cast<std::uint64_t>(id.get<std::int64_t>());
  // The id becomes a JavaScript number, and those are exact for whole numbers only up to 2^53 - 1.
  if (n > kMaxScriptReplyId) return std::nullopt;
  // Looks at the outer bytes only and parses nothing; "{}" is turned away too, being shorter than
  // 3.
  if (envelope.size() < 3 || envelope.front() != '{' || envelope.back() != '}') return std::nullopt;
  // Four bytes is the longest UTF-8 character, so a whole one fits in any piece.
  piece_bytes = std::max<std::size_t>(piece_bytes, 4);
  ReplyPieces out{n, {}};
  for (std::size_t at = 0; at < envelope.size();) {
    // With 4-byte pieces, {"aé"} is 7 bytes and byte 4 is the second half of é. The end moves back
    // to 3, giving {"a and then é"}. Stopping at at + 1 keeps at least one byte per piece, so the
    // loop advances even through malformed text.
    std::size_t end = std::min(envelope.size(), at + piece_bytes);
    // A piece ends on a whole character: never before a UTF-8 continuation byte.
    while (end < envelope.size() && end > at + 1 &&
           (static_cast<unsigned char>(envelope[end]) & 0xC0) == 0x80)
      --end;
    out.pieces.emplace_back(envelope.substr(at, end - at));
    at = end;
  }
  return out;
}

// `text` is a variable name inside the script, not the piece itself: whoever runs the call must
// supply the piece under that name. For id 7 and the last piece the arguments are (7,text,1);
// __piece takes 1 as last.
std::string piece_call(std::uint64_t id, bool last) {
  return "window.__SORVANE_BRIDGE__.__piece(" + std::to_string(id) + ",text," + (last ? "1" : "0") +
         ");";
}

// Has no "ok" key, so the page must check `delivered` before it looks at `ok`, or the call would
// be rejected.
std::string reply_marker() {
  return R"({"delivered":true})";
}

// Does nothing in a page without the bridge, thanks to the && test. The event name is written as a
// JSON string, but the payload goes in as it is and must already be JSON; an empty one becomes
// null.
std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string s = "window.__SORVANE_BRIDGE__&&window.__SORVANE_BRIDGE__.__deliver(";
  json::append_string(s, event);
  s += ",";
  s += payload_json.empty() ? std::string_view("null") : payload_json;
  s += ");";
  return s;
}

}  // namespace sorvane::shell
