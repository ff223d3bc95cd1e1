// The ONNX Runtime shared library, bound at run time through its function table (OrtGetApiBase,
// GetApi, then members by position), and the one face-embedding session of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"

namespace q {

// The face model file is read whole; the largest model it may be (glintr100) is about 250 MB.
inline constexpr std::size_t kFaceModelMaxBytes = std::size_t{1} << 30;

// The face model's lines in the log.
inline void logArcFace(const std::string& msg) { logLine("ArcFace", msg); }

// Opaque objects of the library.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

namespace ort {
// Values of the library's enumerations that this program passes or reads.
inline constexpr int kLoggingLevelError = 3;
inline constexpr int kDeviceAllocator = 0;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kTensorElementFloat = 1;

// The API versions tried, newest first; members only ever get appended, so the positions below
// hold for all of them.
inline constexpr std::uint32_t kNewestApi = 26;
inline constexpr std::uint32_t kOldestApi = 14;

// Zero-based positions of the members in the published table.
inline constexpr int kPosGetErrorMessage = 2;
inline constexpr int kPosCreateEnv = 3;
inline constexpr int kPosCreateSessionFromArray = 8;
inline constexpr int kPosRun = 9;
inline constexpr int kPosCreateSessionOptions = 10;
inline constexpr int kPosSetIntraOpNumThreads = 24;
inline constexpr int kPosSessionGetInputCount = 30;
inline constexpr int kPosSessionGetOutputCount = 31;
inline constexpr int kPosSessionGetInputName = 36;
inline constexpr int kPosSessionGetOutputName = 37;
inline constexpr int kPosCreateTensorWithDataAsOrtValue = 49;
inline constexpr int kPosGetTensorMutableData = 51;
inline constexpr int kPosGetTensorElementType = 60;
inline constexpr int kPosGetTensorShapeElementCount = 64;
inline constexpr int kPosGetTensorTypeAndShape = 65;
inline constexpr int kPosCreateCpuMemoryInfo = 69;
inline constexpr int kPosAllocatorFree = 76;
inline constexpr int kPosGetAllocatorWithDefaultOptions = 78;
inline constexpr int kPosReleaseEnv = 92;
inline constexpr int kPosReleaseStatus = 93;
inline constexpr int kPosReleaseMemoryInfo = 94;
inline constexpr int kPosReleaseSession = 95;
inline constexpr int kPosReleaseValue = 96;
inline constexpr int kPosReleaseTensorTypeAndShapeInfo = 99;
inline constexpr int kPosReleaseSessionOptions = 100;
inline constexpr int kPosAddSessionConfigEntry = 130;

// Session config entries that keep the inference threads from spinning while they wait for work:
// spinning threads burn the processors the ffmpeg runs beside them need, and change no result.
inline constexpr const char* kIntraOpSpinKey = "session.intra_op.allow_spinning";
inline constexpr const char* kInterOpSpinKey = "session.inter_op.allow_spinning";

// What OrtGetApiBase answers: GetApi first, GetVersionString second.
struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const ApiBase* (*)();

using GetErrorMessageFn = const char* (*)(const OrtStatus*);
using CreateEnvFn = OrtStatus* (*)(int level, const char* logId, OrtEnv** out);
using CreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv*, const void* model, std::size_t len,
                                                const OrtSessionOptions*, OrtSession** out);
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* inputNames,
                             const OrtValue* const* inputs, std::size_t inputCount, const char* const* outputNames,
                             std::size_t outputCount, OrtValue** outputs);
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out);
using SetIntraOpNumThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int threads);
using SessionGetCountFn = OrtStatus* (*)(const OrtSession*, std::size_t* out);
using SessionGetNameFn = OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*, char** out);
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes,
                                              const std::int64_t* shape, std::size_t dims, int elementType,
                                              OrtValue** out);
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void** out);
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out);
using GetTensorShapeElementCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::size_t* out);
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int allocatorType, int memType, OrtMemoryInfo** out);
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void* p);
using GetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator** out);
using ReleaseEnvFn = void (*)(OrtEnv*);
using ReleaseStatusFn = void (*)(OrtStatus*);
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*);
using ReleaseSessionFn = void (*)(OrtSession*);
using ReleaseValueFn = void (*)(OrtValue*);
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*);
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*);
using AddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions*, const char* key, const char* value);
}  // namespace ort

// The bound table.
struct onnxRuntimeAPI {
  void* dll = nullptr;
  ort::GetErrorMessageFn getErrorMessage = nullptr;
  ort::CreateEnvFn createEnv = nullptr;
  ort::CreateSessionFromArrayFn createSessionFromArray = nullptr;
  ort::RunFn run = nullptr;
  ort::CreateSessionOptionsFn createSessionOptions = nullptr;
  ort::SetIntraOpNumThreadsFn setIntraOpNumThreads = nullptr;
  ort::SessionGetCountFn sessionGetInputCount = nullptr;
  ort::SessionGetCountFn sessionGetOutputCount = nullptr;
  ort::SessionGetNameFn sessionGetInputName = nullptr;
  ort::SessionGetNameFn sessionGetOutputName = nullptr;
  ort::CreateTensorWithDataFn createTensorWithDataAsOrtValue = nullptr;
  ort::GetTensorMutableDataFn getTensorMutableData = nullptr;
  ort::CreateCpuMemoryInfoFn createCpuMemoryInfo = nullptr;
  ort::AllocatorFreeFn allocatorFree = nullptr;
  ort::GetAllocatorWithDefaultOptionsFn getAllocatorWithDefaultOptions = nullptr;
  ort::ReleaseEnvFn releaseEnv = nullptr;
  ort::ReleaseStatusFn releaseStatus = nullptr;
  ort::ReleaseMemoryInfoFn releaseMemoryInfo = nullptr;
  ort::ReleaseSessionFn releaseSession = nullptr;
  ort::ReleaseValueFn releaseValue = nullptr;
  ort::ReleaseSessionOptionsFn releaseSessionOptions = nullptr;
  // Read the size and type of an output before copying from it.
  ort::GetTensorTypeAndShapeFn getTensorTypeAndShape = nullptr;
  ort::GetTensorShapeElementCountFn getTensorShapeElementCount = nullptr;
  ort::GetTensorElementTypeFn getTensorElementType = nullptr;
  ort::ReleaseTensorTypeAndShapeInfoFn releaseTensorTypeAndShapeInfo = nullptr;
  // Turns the inference threads' spinning off.
  ort::AddSessionConfigEntryFn addSessionConfigEntry = nullptr;
  std::uint32_t apiVersion = 0;

  // No status: success. Otherwise the status's message, and the status is released.
  Status checkStatus(OrtStatus* status) const;
  Result<std::string> getSessionIOName(ort::SessionGetNameFn fn, const OrtSession* session, std::size_t index,
                                       OrtAllocator* allocator) const;
};

Result<onnxRuntimeAPI> loadOnnxRuntimeAPI(const std::string& path);

// The session every face operation shares.
struct ortSession {
  onnxRuntimeAPI api;
  OrtEnv* env = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memInfo = nullptr;
  std::string inNameC;
  std::string outNameC;
  std::string modelPath;  // for diagnostics
};
using OrtSessionPtr = std::shared_ptr<const ortSession>;

// How sessions are built. Benchmarks and tests compare against the library's spinning threads;
// the program never changes it.
struct OrtSessionTuning {
  bool threadsSpin = false;
};
OrtSessionTuning& ortSessionTuning();

// Built on the first call; that session or that error is every later caller's answer.
Result<OrtSessionPtr> getOrtSession();
Result<OrtSessionPtr> loadOrtSession();

// Tests only: forget the kept result so the next getOrtSession builds again. Sessions handed out
// before stay valid.
void resetOrtSessionForTesting();

}  // namespace q
