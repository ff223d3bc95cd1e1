// Platform accounts: the user's list of video-platform accounts in a JSON file, one browser
// profile per account, and the account browsers started in application mode.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace q {

class App;

struct PlatformDef {
  std::string key, name, loginUrl, color;
};

struct PlatformAccount {
  std::string id, name, platform, platformCn, loginUrl, dataDir, createdAt, lastOpenAt;
  ordered_json toJson() const;
  static PlatformAccount fromJson(const json& j);
};

// The fixed table, with the test-only address overrides applied.
std::vector<PlatformDef> supportedPlatforms();

// [A-Za-z0-9]{1,32}
bool isValidAccountId(const std::string& id);
std::string genAccountID();

// Reads under the file's StoreLock. A missing file is an empty list; a damaged one is set aside and
// the list begins empty; any other failure to read is an error.
Result<std::vector<PlatformAccount>> loadPlatformAccounts(const std::string& userId);
// Rewrites the whole file; a change holds the file's StoreLock from its read to this write.
Status savePlatformAccounts(const std::string& userId, const std::vector<PlatformAccount>& list);
Result<std::string> findBrowserExecutable();

std::string ListSupportedPlatforms();
std::string ListPlatformAccounts(App& app, const std::string& userId);
std::string AddPlatformAccount(const std::string& userId, const std::string& name, const std::string& platformKey);
std::string OpenPlatformAccount(App& app, const std::string& userId, const std::string& accountId);
std::string RefreshAccountLogin(App& app, const std::string& userId, const std::string& accountId);
std::string UpdatePlatformAccount(const std::string& userId, const std::string& accountId, const std::string& name);
std::string RemovePlatformAccount(App& app, const std::string& userId, const std::string& accountId);

}  // namespace q
