/*
 * Connects operation names to the library functions that do the work. Each entry is a thin lambda
 * that passes its arguments on in the same order and returns the function's result unchanged.
 * Functions that need the running program receive it through a captured `App` reference; the
 * others work from the call's arguments alone.
 */
#include "library/operations.h"

#include "library/accounts.h"
#include "library/downloads.h"
#include "library/images.h"
#include "library/update.h"
#include "library/videos.h"
#include "shell/app.h"

namespace q {

// The handlers keep a reference to `app`, not a copy, so `app` must outlive every call made
// through `reg`.
void registerLibraryOperations(OperationRegistry& reg, App& app) {
  // Tool and model downloads
  reg.add("CheckBinAssets", [](const std::string& type) { return CheckBinAssets(type); });
  reg.add("DownloadBinFiles", [&app](const std::string& files) { return DownloadBinFiles(app, files); });
  reg.add("CancelBinDownload", [&app] { return CancelBinDownload(app); });

  // Self-update
  reg.add("GetAppVersion", [] { return GetAppVersion(); });
  reg.add("CheckForUpdate", [] { return CheckForUpdate(); });
  // Three strings in a row: a swapped pair would still compile, so the order here must match
  // DownloadUpdate's own.
  reg.add("DownloadUpdate", [&app](const std::string& url, const std::string& sha256, const std::string& version) {
    return DownloadUpdate(app, url, sha256, version);
  });
  reg.add("CancelUpdate", [&app] { return CancelUpdate(app); });
  // The handler gives back a Status, while GetAppVersion gives JSON text, so `reg.add` has to
  // accept both kinds of return value.
  reg.add("ApplyUpdate", [&app](const std::string& path) { return ApplyUpdate(app, path); });

  // Material libraries
  reg.add("AddImageMaterial", [](const std::string& user, const std::string& path, const std::string& name) {
    return AddImageMaterial(user, path, name);
  });
  reg.add("GetImageMaterials", [](const std::string& user) { return GetImageMaterials(user); });
  // Material ids are 64-bit row numbers, so the handler's parameter type differs from the account
  // operations below, whose ids are text.
  reg.add("UpdateImageMaterial", [](const std::string& user, std::int64_t id, const std::string& name) {
    return UpdateImageMaterial(user, id, name);
  });
  reg.add("DeleteImageMaterial", [](const std::string& user, std::int64_t id) { return DeleteImageMaterial(user, id); });
  reg.add("AddVideoMaterial", [](const std::string& user, const std::string& path, const std::string& name) {
    return AddVideoMaterial(user, path, name);
  });
  reg.add("GetVideoMaterials", [](const std::string& user) { return GetVideoMaterials(user); });
  reg.add("UpdateVideoMaterial", [](const std::string& user, std::int64_t id, const std::string& name) {
    return UpdateVideoMaterial(user, id, name);
  });
  reg.add("DeleteVideoMaterial", [](const std::string& user, std::int64_t id) { return DeleteVideoMaterial(user, id); });

  // Platform accounts
  reg.add("ListSupportedPlatforms", [] { return ListSupportedPlatforms(); });
  reg.add("ListPlatformAccounts", [&app](const std::string& user) { return ListPlatformAccounts(app, user); });
  reg.add("AddPlatformAccount", [](const std::string& user, const std::string& name, const std::string& platform) {
    return AddPlatformAccount(user, name, platform);
  });
  // The account id stays a string all the way through; nothing here parses or checks it.
  reg.add("OpenPlatformAccount", [&app](const std::string& user, const std::string& id) {
    return OpenPlatformAccount(app, user, id);
  });
  reg.add("RefreshAccountLogin", [&app](const std::string& user, const std::string& id) {
    return RefreshAccountLogin(app, user, id);
  });
  reg.add("UpdatePlatformAccount", [](const std::string& user, const std::string& id, const std::string& name) {
    return UpdatePlatformAccount(user, id, name);
  });
  reg.add("RemovePlatformAccount", [&app](const std::string& user, const std::string& id) {
    return RemovePlatformAccount(app, user, id);
  });
}

}  // namespace q
