// The kinds of work item the export jobs make where no start-up sweep looks: beside the output the
// user chose, and in the system's temporary folder (core/work_record.h).
#pragma once

#include <vector>

#include "core/work_record.h"

namespace q {

// "<output>.<job>.crop_tmp<ext>": the crop's work copy, renamed onto the output when whole.
inline const WorkShape kCropWork{"crop", WorkShape::At::BesideOutput, ".crop_tmp", "", WorkItem::File};
// "<output>.<job>.join_tmp<ext or .mp4>": a join's work copy.
inline const WorkShape kJoinWork{"join", WorkShape::At::BesideOutput, ".join_tmp", ".mp4", WorkItem::File};
// "<output>.<job>.tmp<ext or .mp4>": the montage's working copy of its output.
inline const WorkShape kMontageOutputWork{"montage-output", WorkShape::At::BesideOutput, ".tmp", ".mp4",
                                          WorkItem::File};
// "montage_export_<job>-XXXXXX": the montage's own work folder.
inline const WorkShape kMontageFolderWork{"montage-folder", WorkShape::At::TempFolder, "montage_export_", "",
                                          WorkItem::Folder};
// "fffilter_<tag>-XXXXXX.txt": a filter script of a job without a work folder.
inline const WorkShape kFilterScriptWork{"filter-script", WorkShape::At::TempFolder, "fffilter_", ".txt",
                                         WorkItem::File};

inline std::vector<WorkShape> exportWorkShapes() {
  return {kCropWork, kJoinWork, kMontageOutputWork, kMontageFolderWork, kFilterScriptWork};
}

}  // namespace q
