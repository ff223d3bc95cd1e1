#include "platform/bridge_protocol.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace q {

std::string newBridgeToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the bridge token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string bridgeScript(const std::string& token) {
  // The token is hex, so it needs no escaping inside the string literal.
  std::string s = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'quimbrel:' || location.host !== 'app') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.quimbrel;
  if (!handler) return;
  var token = '@TOKEN@';
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var send = function (msg) { msg.t = token; return post(stringify(msg)); };
  var sink = null;
  var early = [];
  var native = Object.freeze({
    call: function (name, args) { return send({ k: 'call', n: String(name), a: args }); },
    emit: function (name, args) { return send({ k: 'emit', n: String(name), a: args }); },
    win: function (cmd, arg) { return send({ k: 'win', c: String(cmd), a: arg === undefined ? null : arg }); },
    listen: function (fn) {
      sink = fn;
      var pending = early;
      early = [];
      pending.forEach(function (batch) { fn(batch); });
    }
  });
  Object.defineProperty(window, '__quimbrelNative', { value: native });
  Object.defineProperty(window, '__quimbrelDeliver', {
    value: function (batch) {
      if (sink) sink(batch);
      else if (early.length < 10000) early.push(batch);
    }
  });
})();
)JS";
  const std::string mark = "@TOKEN@";
  s.replace(s.find(mark), mark.size(), token);
  return s;
}

json envelopeOf(const CallOutcome& outcome) {
  if (outcome.ok) return json{{"ok", true}, {"value", outcome.value}};
  return errorEnvelope(outcome.error);
}

json errorEnvelope(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

std::string deliveryScript(const json& batch) {
  return "window.__quimbrelDeliver&&window.__quimbrelDeliver(" + dumpJson(batch) + ");";
}

}  // namespace q
