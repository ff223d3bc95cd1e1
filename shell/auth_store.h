// The sign-in stores in the settings folder: "app.db" keeps the remembered account and password,
// "auth.db" the page's sign-in session. The password and the session are sealed at rest with the
// key "seal.key" beside them. All three are reached through the settings folder held open (which
// may itself be a link), never through a link below it; a failure names the file and what it is.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace q {

Status SaveRememberedCredentials(const std::string& account, const std::string& password);
Status ClearRememberedCredentials();
// {"account", "password"}; empty texts when nothing is stored (or the value does not unseal
// here). A store that cannot be read is an error.
Result<json> GetRememberedCredentials();

// JSON texts {"success", "error"} and {"success", "data", "error"}. SaveAuthData refuses a text
// that LoadAuthData would not give back (not a JSON object or null).
std::string SaveAuthData(const std::string& text);
std::string LoadAuthData();
std::string ClearAuthData();

}  // namespace q
