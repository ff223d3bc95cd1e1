// What the window shell and the browser-test harness share about the page bridge: the secret that
// marks a message as coming from the app's own page, the script injected into that page, and
// the envelope every call answers with.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/registry.h"

namespace q {

// 128 random bits as 32 hex digits.
std::string newBridgeToken();
// Compares in time independent of where the texts differ.
bool sameToken(std::string_view a, std::string_view b);

// The script the window injects at document start into the app's main frame only. It keeps the
// token to itself and offers window.__quimbrelNative (calls) and window.__quimbrelDeliver
// (native -> page deliveries).
std::string bridgeScript(const std::string& token);

// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
json envelopeOf(const CallOutcome& outcome);
json errorEnvelope(const std::string& message);

// The script that hands one batch of deliveries, each [name, [args...]], to the page.
std::string deliveryScript(const json& batch);

}  // namespace q
