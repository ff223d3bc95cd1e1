/*
 * Registers the speech operations by name, so that project audio, materials, recordings, local
 * synthesis and transcription can be reached through the operation registry. Each handler passes
 * its arguments on, in the order it got them, to the function that does the work, and returns that
 * function's answer unchanged. The process-wide speech limits live here too, shared by the code
 * that calls speechLimits().
 */
#include "speech/operations.h"

#include "shell/app.h"
#include "speech/audio_files.h"
#include "speech/concat.h"
#include "speech/limits.h"
#include "speech/local_tts.h"
#include "speech/loudness.h"
#include "speech/materials.h"
#include "speech/recording.h"
#include "speech/transcribe.h"

namespace q {

// Built on the first call, which C++ makes thread-safe, and shared from then on. The reference is
// mutable and has no lock: change limits before other threads read them. Material downloads take
// their timeout and size bound from here on each fetch.
SpeechLimits& speechLimits() {
  static SpeechLimits limits;
  return limits;
}

// Handlers that capture `app` hold a reference, so the App must outlive every call made through
// the registry.
void registerSpeechOperations(OperationRegistry& reg, App& app) {
  // Project audio files and materials
  reg.add("SaveAudioFile", [](const std::string& projectDir, const std::string& fileName, const std::string& data) {
    return SaveAudioFile(projectDir, fileName, data);
  });
  reg.add("DeleteAudioFile", [](const std::string& projectDir, const std::string& fileName) {
    return DeleteAudioFile(projectDir, fileName);
  });
  reg.add("ClearProjectAudio", [](const std::string& projectDir) { return ClearProjectAudio(projectDir); });
  // All four arguments are strings, so a swapped pair would still compile: keep the order when
  // editing.
  reg.add("ConcatAudioFiles", [](const std::string& projectDir, const std::string& first, const std::string& second,
                                 const std::string& output) { return ConcatAudioFiles(projectDir, first, second, output); });
  reg.add("GetAudioDuration", [](const std::string& projectDir, const std::string& fileName) {
    return GetAudioDuration(projectDir, fileName);
  });
  reg.add("EnsureVoiceMaterialLocal", [](const std::string& url, std::int64_t id, const std::string& ext) {
    return EnsureVoiceMaterialLocal(url, id, ext);
  });
  // Shares the cache file "<id>.<ext>" with EnsureVoiceMaterialLocal, then copies it into the
  // project: id 12 with ".MP3" and clip "c1" goes through 12.mp3 to bgm_c1.mp3.
  reg.add("EnsureBgmInProject", [](const std::string& projectDir, const std::string& url, std::int64_t id,
                                   const std::string& ext, const std::string& clipId) {
    return EnsureBgmInProject(projectDir, url, id, ext, clipId);
  });
  reg.add("NormalizeProjectTtsAudio", [](const std::string& projectDir) { return NormalizeProjectTtsAudio(projectDir); });

  // Recordings and montage media
  reg.add("SaveRecordedAudioAsMp3", [](const std::string& projectDir, const std::string& fileName,
                                       const std::string& data) { return SaveRecordedAudioAsMp3(projectDir, fileName, data); });
  reg.add("SaveRecordedAudioToTemp", [](const std::string& fileName, const std::string& data) {
    return SaveRecordedAudioToTemp(fileName, data);
  });
  reg.add("SelectAudioFile", [&app] { return SelectAudioFile(app); });
  reg.add("GetMontageTempDir", [] { return GetMontageTempDir(); });
  reg.add("GetAudioMediaDuration", [](const std::string& path) { return GetAudioMediaDuration(path); });
  reg.add("GetVideoMediaDuration", [](const std::string& path) { return GetVideoMediaDuration(path); });
  reg.add("RemoveMontageMedia", [](const std::vector<std::string>& paths) { return RemoveMontageMedia(paths); });

  // Local synthesis and transcription
  reg.add("LocalTtsVoices", [] { return LocalTtsVoices(); });
  reg.add("LocalTtsSynthesize", [](const std::string& text, const std::string& voiceId, double speed) {
    return LocalTtsSynthesize(text, voiceId, speed);
  });
  reg.add("TranscribeVideo", [&app](const std::string& path) { return TranscribeVideo(app, path); });
  reg.add("CancelTranscribeVideo", [&app](const std::string& jobId) { return CancelTranscribeVideo(app, jobId); });
}

}  // namespace q
