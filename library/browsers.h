// The account browsers: started as tracked children, registered by account id, stopped by
// killing their process group.
#pragma once

#include <string>

#include "core/error.h"
#include "library/jobs.h"

namespace q {

struct PlatformAccount;

// Starts the browser on the account's profile folder and login page; an early non-zero exit is
// a failure. Does not register it.
Result<std::shared_ptr<TrackedProcess>> launchAccountBrowser(const PlatformAccount& account,
                                                             const std::string& profileDir);
// Running, or being started?
bool accountBrowserActive(AccountBrowsers& browsers, const std::string& id);
// Claims the account for a start: false when its browser runs or is being started. The claim is
// then either fulfilled by registerAccountBrowser or dropped by releaseAccountClaim.
bool claimAccountBrowser(AccountBrowsers& browsers, const std::string& id, std::uint64_t* serial);
void releaseAccountClaim(AccountBrowsers& browsers, const std::string& id, std::uint64_t serial);
void registerAccountBrowser(AccountBrowsers& browsers, const std::string& id, std::uint64_t serial,
                            std::shared_ptr<TrackedProcess> process);
// Kills the account's browser (whole group), waits for its end and forgets it.
void stopAccountBrowser(AccountBrowsers& browsers, const std::string& id);

}  // namespace q
