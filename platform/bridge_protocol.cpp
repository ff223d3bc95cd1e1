/*
 * Builds the texts that pass between the native side and the page. The code from bridgeScript
 * posts messages marked with the token, which sameToken can check; envelopeOf and errorEnvelope
 * shape the answers, and deliveryScript pushes batches the other way. Batches that arrive before
 * the page calls listen wait in a queue of up to 10000, later ones being dropped, and listen hands
 * the queue over in order.
 */
#include "platform/bridge_protocol.h"

#include "core/random.h"

#include <cstdio>
#include <stdexcept>

namespace q {

std::string newBridgeToken() { return randomHex(16); }

bool sameToken(std::string_view a, std::string_view b) { return constantTimeEquals(a, b); }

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
  // Each message is made whole in one literal with no prototype: its properties are defined,
  // never assigned, so no setter (and no toJSON) that the page put on Object.prototype sees it.
  var sink = null;
  var early = [];
  var native = Object.freeze({
    call: function (name, args) { return post(stringify({ __proto__: null, t: token, k: 'call', n: String(name), a: args })); },
    emit: function (name, args) { return post(stringify({ __proto__: null, t: token, k: 'emit', n: String(name), a: args })); },
    win: function (cmd, arg) { return post(stringify({ __proto__: null, t: token, k: 'win', c: String(cmd), a: arg === undefined ? null : arg })); },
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
  // The mark stands once in the script, so one replace is enough. It has to stay in the text:
  // without it find gives npos and replace throws std::out_of_range.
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
  // The && test makes this do nothing in a page where the bridge script did not install itself,
  // instead of raising a TypeError.
  return "window.__quimbrelDeliver&&window.__quimbrelDeliver(" + dumpJson(batch) + ");";
}

}  // namespace q
