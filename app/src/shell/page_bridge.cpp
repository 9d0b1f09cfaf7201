#include "shell/page_bridge.hpp"

#include "json/writer.hpp"

namespace sorvane::shell {

namespace {

constexpr std::string_view kPageWorldScript = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__SORVANE_BRIDGE__")) return;
  var doc = document;
  var calls = new Map();
  var nextCall = 1;
  var handlers = new Map();
  var nextHandler = 1;
  doc.addEventListener("sorvane:reply", function (e) {
    if (typeof e.detail !== "string") return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var c = calls.get(m.id);
    if (!c) return;
    if (m.delivered) return;  // a large reply, which came as a call to __reply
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
    // A large reply: the shell calls this with the envelope's own text as the argument, the
    // call's id put in front, so the page's script engine parses it once, as it parses JSON.
    __reply: function (m) {
      var c = m && calls.get(m.id);
      if (!c) return;
      calls.delete(m.id);
      doc.dispatchEvent(new CustomEvent("sorvane:reply", { detail: '{"id":' + JSON.stringify(m.id) + ',"delivered":true}' }));
      if (m.ok) c.resolve(m.value); else c.reject(m.error);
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
  json::Writer w;
  w.begin_object().field("ok", false).field("error", reply.body).end_object();
  return std::move(w).str();
}

std::optional<std::string> reply_script(const nlohmann::json& id, std::string_view envelope) {
  // Only an id the page itself makes (a whole number) goes into a script; any other call, and an
  // envelope that is not an object, is answered the ordinary way.
  if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 0))
    return std::nullopt;
  const std::uint64_t n = id.is_number_unsigned()
                              ? id.get<std::uint64_t>()
                              : static_cast<std::uint64_t>(id.get<std::int64_t>());
  if (n > kMaxScriptReplyId) return std::nullopt;
  if (envelope.size() < 3 || envelope.front() != '{' || envelope.back() != '}') return std::nullopt;
  // A script reads the key "__proto__" of an object literal as the object's prototype (and two in
  // one object as a syntax error: the call would never be answered), where JSON reads a key. Our
  // writers escape no letter, so the plain key is its only form.
  if (envelope.find("\"__proto__\"") != std::string_view::npos) return std::nullopt;
  const std::string head = "window.__SORVANE_BRIDGE__.__reply({\"id\":" + std::to_string(n) + ",";
  std::string s;
  s.reserve(head.size() + envelope.size() + 2);
  s += head;
  s.append(envelope.substr(1));
  s += ");";
  return s;
}

std::string reply_marker() {
  return R"({"delivered":true})";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string s = "window.__SORVANE_BRIDGE__&&window.__SORVANE_BRIDGE__.__deliver(";
  json::append_string(s, event);
  s += ",";
  s += payload_json.empty() ? std::string_view("null") : payload_json;
  s += ");";
  return s;
}

}  // namespace sorvane::shell
