// The two roots of the system's state: the program folder (configuration, projects, tools) and
// the user's settings folder (settings, sign-in stores, poster cache, one folder per account).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/beneath.h"
#include "core/error.h"
#include "core/work_record.h"

namespace q {

// The folder of the running program (appDirStatic; tests override it).
std::string appDir();

// $XDG_CONFIG_HOME/Quimbrel, else ~/.config/Quimbrel, else "Quimbrel" in the working folder.
// Creates nothing.
std::string configDir();
// Points configDir at `dir` (tests and the harness); an empty path restores the default.
void setConfigDirOverride(const std::filesystem::path& dir);

// An account id that may name a folder: [A-Za-z0-9_-]+.
bool isValidUserId(std::string_view id);

// The folder of one account's data. The id is trimmed; an empty id gives configDir itself (the
// shared location); an id that is not [A-Za-z0-9_-]+ is refused. Creates nothing.
Result<std::string> userDataDir(const std::string& userId);

// The program's own folders: "projects", "montage-media", "montage-saves" and "voice-materials" of the program folder,
// the settings folder (with "users/<id>" in it) and the web data root. One rule for all of them:
// such a folder that is itself a link (its user moved it to another disk) is followed; below it
// no link is followed, for a read, a write or a delete (core/beneath.h).
//
// `rel` below the program folder's own folder `folder` ("montage-media", "montage-saves", ...).
Result<BeneathPath> programFolderPlace(std::string_view folder, const std::filesystem::path& rel = {},
                                       MakeFolders make = MakeFolders::None);
// `rel` below the account's folder (userDataDir's rules for the id; folders made 0700).
Result<BeneathPath> userDataPlace(const std::string& userId, const std::filesystem::path& rel = {},
                                  MakeFolders make = MakeFolders::None);

// The program folder's records of work items under way (core/work_record.h), a folder of its own
// (0700, never a link) that the start of the only copy sweeps.
Result<BeneathPath> workRecordsPlace(MakeFolders make = MakeFolders::None);
// Makes a job's work item of `shape` for `where` (see WorkRecord::make), recorded there: for the
// files and folders a job makes outside the folders the start sweeps by name. Without a tag of the
// job's own, a fresh one is taken.
Result<WorkRecord> makeRecordedWork(const WorkShape& shape, const std::filesystem::path& where, std::string_view tag = {});
// A private work folder of `shape` (a TempFolder kind) in the system's temporary folder.
Result<WorkRecord> makeTempWork(const WorkShape& shape, std::string_view tag = {});

// Makes the account's folder on its first use. The shared files in configDir are copied into
// the first account folder ever made on this machine and into no later one (see paths.cpp).
// An empty id does nothing; a bad id is refused; a file that cannot be copied is skipped.
Status migrateLegacyUserDataIfNeeded(const std::string& userId);

// The per-account files that may lie in configDir from before accounts had folders.
inline constexpr const char* kLegacyUserFiles[] = {"platform_accounts.json", "inspiration_conversations.json",
                                                   "image_materials.db", "video_materials.db"};
// The marker in configDir that records that the shared files have been handed to an account.
inline constexpr const char* kLegacyMigratedMarker = ".legacy-user-data-migrated";

}  // namespace q
