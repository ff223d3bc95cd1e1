// The transcription job: a video's sound extracted, recognised offline (in pieces when long),
// reported on "transcribe-video-progress".
#pragma once

#include <string>

#include "core/context.h"
#include "core/work_record.h"

namespace q {

// "quimbrel-asr-<tag>-XXXXXX": a transcription's work folder in the system's temporary folder.
inline const WorkShape kTranscribeWork{"transcription", WorkShape::At::TempFolder, "quimbrel-asr-", "",
                                       WorkItem::Folder};

class App;

// The job id, always (a job that cannot start says so in its one event).
std::string TranscribeVideo(App& app, const std::string& videoPath);
std::string CancelTranscribeVideo(App& app, const std::string& jobId);

std::string newTranscribeJobId();
void runTranscribeVideo(App& app, const ContextPtr& ctx, const std::string& jobId, const std::string& videoPath);

}  // namespace q
