// Libraries, accounts and updates' fields of App.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/process.h"

namespace q {

// One download job at a time per record. While a job runs, `cancelCtx` is its cancel signal:
// firing it ends the transfer even when the server has gone silent.
struct DownloadJobRecord {
  std::mutex mu;
  bool running = false;
  ContextPtr cancelCtx;
  CancelFunc cancel;
};

// The installer the last update download put in place, and its digest.
struct VerifiedInstaller {
  std::mutex mu;
  std::string path;
  std::string sha256;
};

// An account browser, or the placeholder of one being started (`process` null).
struct AccountBrowser {
  std::shared_ptr<TrackedProcess> process;
  std::uint64_t serial = 0;
};

struct AccountBrowserTable {
  std::mutex mu;
  std::map<std::string, AccountBrowser> byId;
  std::uint64_t lastSerial = 0;
};

// Shared so that a browser's end, seen on its waiter thread, never reaches a table that is gone.
struct AccountBrowsers {
  std::shared_ptr<AccountBrowserTable> table = std::make_shared<AccountBrowserTable>();
};

struct LibraryJobs {
  DownloadJobRecord binDownload;
  DownloadJobRecord updateDownload;
  VerifiedInstaller installer;
  AccountBrowsers accountBrowsers;
};

}  // namespace q
