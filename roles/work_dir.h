// Work folders: a call's private one, made by mkdtemp (0700) in the system's temporary folder and
// removed with everything in them when the call leaves, by whatever path; and the folder a place
// lies in, for work files made beside it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/error.h"
#include "core/work_record.h"

namespace q {

// The kinds of work folder the role steps make in the system's temporary folder; recorded, so a
// kill leaves none past the next start.
inline const WorkShape kCastAvatarWork{"role-cast-avatars", WorkShape::At::TempFolder, "cast_avatar_", "",
                                       WorkItem::Folder};
inline const WorkShape kRoleEvidenceWork{"role-evidence", WorkShape::At::TempFolder, "role_evidence_", "",
                                         WorkItem::Folder};
inline const WorkShape kRoleAnchorWork{"role-anchor", WorkShape::At::TempFolder, "role_anchor_", "",
                                       WorkItem::Folder};
inline std::vector<WorkShape> rolesWorkShapes() { return {kCastAvatarWork, kRoleEvidenceWork, kRoleAnchorWork}; }

class WorkDir {
 public:
  WorkDir() = default;
  explicit WorkDir(WorkRecord made) : record_(std::move(made)), path_(record_.path().string()) {}
  WorkDir(WorkDir&&) noexcept = default;
  WorkDir& operator=(WorkDir&&) noexcept = default;
  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // The folder as a place, for files made in it (NewFile) and read back (readFile).
  Result<BeneathPath> place() const;

 private:
  WorkRecord record_;  // the folder goes with it, all in it
  std::string path_;
};

// A private folder (0700) of `shape` in the system's temporary folder.
Result<WorkDir> makeWorkDir(const WorkShape& shape);

// The folder that holds the file or folder `place`, opened anew through the descriptor the place
// holds (never by a name), so it is the very folder the place was reached through; shown as its
// user knows it.
Result<BeneathPath> folderHolding(const BeneathPath& place);

}  // namespace q
