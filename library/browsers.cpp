/*
 * Starts one browser process per account and tracks it in a shared table guarded by a mutex. A
 * caller claims the id first, launches, then either registers the process or releases the claim.
 * The claim's serial travels through all these steps, so a late release or end callback touches
 * only its own launch's entry.
 */
#include "library/browsers.h"

#include "library/accounts.h"
#include "library/settings.h"

namespace q {

Result<std::shared_ptr<TrackedProcess>> launchAccountBrowser(const PlatformAccount& account,
                                                             const std::string& profileDir) {
  auto exe = findBrowserExecutable();
  if (!exe.ok()) return exe.error();
  const auto& set = librarySettings();
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), set.browserExtraArgs.begin(), set.browserExtraArgs.end());
  // The profile folder is what keeps each account's cookies and sign-in apart from the others'.
  argv.push_back("--user-data-dir=" + profileDir);
  argv.push_back("--app=" + account.loginUrl);
  argv.push_back("--no-first-run");
  argv.push_back("--no-default-browser-check");
  argv.push_back("--disable-features=Translate");
  argv.push_back("--window-size=1280,860");
  auto p = spawnTracked(argv);
  if (!p.ok()) return Error("启动浏览器失败：" + p.error().message());
  // A browser that cannot start ends at once; one that hands over to a running one exits 0.
  if ((*p)->waitEnded(set.browserStartWait) && (*p)->exitCode() != 0) {
    return Error("启动浏览器失败：" + (*p)->describeEnd());
  }
  return p;
}

bool accountBrowserActive(AccountBrowsers& browsers, const std::string& id) {
  auto& t = *browsers.table;
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.byId.find(id);
  // An entry without a process is a launch under way and counts as active.
  return it != t.byId.end() && (!it->second.process || !it->second.process->ended());
}

bool claimAccountBrowser(AccountBrowsers& browsers, const std::string& id, std::uint64_t* serial) {
  auto& t = *browsers.table;
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.byId.find(id);
  if (it != t.byId.end() && (!it->second.process || !it->second.process->ended())) return false;
  *serial = ++t.lastSerial;
  // The null process holds the id while the launch runs outside the lock, so a second claim is
  // refused. An ended process's entry is overwritten here: if it had serial 4 and this is 5, the
  // old callback no longer matches.
  t.byId[id] = AccountBrowser{nullptr, *serial};
  return true;
}

void releaseAccountClaim(AccountBrowsers& browsers, const std::string& id, std::uint64_t serial) {
  auto& t = *browsers.table;
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.byId.find(id);
  if (it != t.byId.end() && it->second.serial == serial) t.byId.erase(it);
}

void registerAccountBrowser(AccountBrowsers& browsers, const std::string& id, std::uint64_t serial,
                            std::shared_ptr<TrackedProcess> process) {
  {
    auto& t = *browsers.table;
    std::lock_guard<std::mutex> lk(t.mu);
    t.byId[id] = AccountBrowser{process, serial};
  }
  // The waiter forgets the entry only while it is still this launch's.
  std::weak_ptr<AccountBrowserTable> weak = browsers.table;
  // Attached after the lock is dropped, because the callback takes the same mutex. The weak
  // pointer keeps a running browser from prolonging the table's life.
  process->onEnd([weak, id, serial] {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard<std::mutex> lk(t->mu);
    auto it = t->byId.find(id);
    if (it != t->byId.end() && it->second.serial == serial) t->byId.erase(it);
  });
}

void stopAccountBrowser(AccountBrowsers& browsers, const std::string& id) {
  auto& t = *browsers.table;
  std::shared_ptr<TrackedProcess> p;
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.byId.find(id);
    if (it == t.byId.end()) return;
    p = it->second.process;
    serial = it->second.serial;
    // The end is marked under the process's lock before it is reaped, so this never signals a
    // pid that has been given to another process.
    if (p) p->killGroup();
  }
  // Waited for without the mutex, which the end callback needs and other accounts' calls share.
  if (p) p->waitEnded(std::chrono::seconds(10));
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.byId.find(id);
  // Looked up again, since the callback may have erased the entry or a newer claim replaced it
  // meanwhile. A claim without a process stays for its launch to settle.
  if (it != t.byId.end() && it->second.serial == serial && it->second.process) t.byId.erase(it);
}

}  // namespace q
