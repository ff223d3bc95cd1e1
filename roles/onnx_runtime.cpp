/*
 * Opens the ONNX Runtime shared library, copies the functions it needs out of the library's
 * versioned table, and builds one inference session from the face model on disk. getOrtSession
 * takes the current slot, whose Once runs loadOrtSession on a thread of lowered priority.
 * loadOrtSession finds both files, binds the table, then makes the environment, the options and
 * the session in that order, because the session needs the other two and the name queries need the
 * session. Native calls report through checkStatus, which turns a raw status into a Status and
 * releases it. The slot is shared under a mutex, and what a build made is kept, not released.
 */
#include "roles/onnx_runtime.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/sync.h"
#include "media/tools.h"
#include "roles/thread_priority.h"
#include "shell/config.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// dlerror hands out the pending message and clears it, so this gives the real text once per
// failure; a second call would answer "unknown error".
std::string dlText() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

// Go's %q form of a text: double quotes, with escapes for quotes, backslashes and control bytes.
std::string goQuoted(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and pass the
  // c < 0x20 test, so UTF-8 names would come out as escapes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Two hex digits, high half first: byte 0x1f gives hex[1] and hex[15], written as \x1f.
        // Bytes from 0x80 up are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Uses the error_code form so that a working directory that was removed or cannot be read gives an
// empty text inside the error message, not an exception.
std::string cwdText() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// The cast cannot check anything: Fn has to be the signature of the member at pos, and a
// mismatched pair compiles and then calls with the wrong arguments. A null entry stays a null
// function pointer, which callers can test for.
template <class Fn>
Fn member(const void* const* table, int pos) {
  return reinterpret_cast<Fn>(const_cast<void*>(table[pos]));
}

// One build and its kept outcome. Callers hold it by shared_ptr, so a slot that is replaced stays
// alive for those still waiting in it.
struct SessionSlot {
  Once<OrtSessionPtr> once;
};

std::mutex& slotMu() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared pointer itself, so slotMu must be held while it is read or
// replaced. It is allocated and never deleted, so no destructor runs on it at exit.
std::shared_ptr<SessionSlot>& currentSlot() {
  static auto* s = new std::shared_ptr<SessionSlot>(std::make_shared<SessionSlot>());
  return *s;
}
// Slots replaced by a test reset stay reachable: their sessions are never released.
std::vector<std::shared_ptr<SessionSlot>>& retiredSlots() {
  static auto* v = new std::vector<std::shared_ptr<SessionSlot>>();
  return *v;
}

// What the build made lives as long as the process, on the failure paths too. The lists are never
// destroyed, not even at exit, so the objects stay reachable to the end (and leak checkers see
// them as kept, not lost).
void keepForProcess(std::shared_ptr<ortSession> s, OrtSessionOptions* opts) {
  // A lock of its own, because after a reset two slots can be building at the same time, and
  // slotMu is not held during a build.
  static std::mutex mu;
  static auto* sessions = new std::vector<std::shared_ptr<ortSession>>();
  static auto* options = new std::vector<OrtSessionOptions*>();
  std::lock_guard<std::mutex> lk(mu);
  // Either argument may be null and is then skipped, so the session object and the options can be
  // handed over at different moments of the build.
  if (s) sessions->push_back(std::move(s));
  if (opts != nullptr) options->push_back(opts);
}

}  // namespace

Status onnxRuntimeAPI::checkStatus(OrtStatus* status) const {
  if (status == nullptr) return Status::OK();
  std::string msg;
  if (getErrorMessage != nullptr) {
    // The text belongs to the status, so it is copied into msg before releaseStatus frees it. A
    // status without text is still a failure and gets the general message below.
    const char* m = getErrorMessage(status);
    if (m != nullptr) msg = m;
  }
  if (releaseStatus != nullptr) releaseStatus(status);
  if (msg.empty()) return Error("ONNX Runtime 未知错误");
  return Error("ONNX Runtime: " + msg);
}

// The library allocates the name, so it is copied and then given back to the same allocator; a
// failed free is ignored because the copy is already complete. A null name counts as success with
// empty text, which loadOrtSession treats as "no name".
Result<std::string> onnxRuntimeAPI::getSessionIOName(ort::SessionGetNameFn fn, const OrtSession* session,
                                                     std::size_t index, OrtAllocator* allocator) const {
  if (fn == nullptr) return Error("ONNX Runtime 未知错误");
  char* name = nullptr;
  if (auto s = checkStatus(fn(session, index, allocator, &name)); !s.ok()) return s.error();
  std::string out = name != nullptr ? std::string(name) : std::string();
  if (allocator != nullptr && name != nullptr && allocatorFree != nullptr) {
    (void)checkStatus(allocatorFree(allocator, name));
  }
  return out;
}

Result<onnxRuntimeAPI> loadOnnxRuntimeAPI(const std::string& path) {
  (void)dlerror();
  // RTLD_NOW resolves the symbols at once, so a missing dependency fails here with a message and
  // not in the middle of a later call. RTLD_LOCAL keeps the library's symbols out of the lookup of
  // libraries loaded afterwards.
  void* dll = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dll == nullptr) return Error("加载 onnxruntime.dll 失败: " + dlText());
  (void)dlerror();
  void* sym = dlsym(dll, "OrtGetApiBase");
  if (sym == nullptr) {
    // The message is built before dlclose, which may replace the pending dlerror text.
    Error e("找不到 OrtGetApiBase: " + dlText());
    dlclose(dll);
    return e;
  }
  auto getBase = reinterpret_cast<ort::GetApiBaseFn>(sym);
  const ort::ApiBase* base = getBase();
  if (base == nullptr) {
    dlclose(dll);
    return Error("OrtGetApiBase 返回空指针");
  }
  if (base->GetApi == nullptr) {
    dlclose(dll);
    return Error("GetApi 函数指针为空");
  }
  if (base->GetVersionString != nullptr) {
    if (const char* v = base->GetVersionString(); v != nullptr) logArcFace(std::string("ONNX Runtime 版本: ") + v);
  }
  const void* const* table = nullptr;
  std::uint32_t version = 0;
  // GetApi answers null for a version the library does not know, so the first answer is the newest
  // shared one: a library that stops at 20 gives null for 26 down to 21 and a table at 20. The
  // unsigned counter cannot wrap, since the loop ends at 14.
  for (std::uint32_t v = ort::kNewestApi; v >= ort::kOldestApi; --v) {
    table = static_cast<const void* const*>(base->GetApi(v));
    if (table != nullptr) {
      version = v;
      break;
    }
  }
  if (table == nullptr) {
    dlclose(dll);
    return Error("GetApi 返回空指针，所有 API 版本均不兼容");
  }
  logArcFace("使用 ORT API 版本 " + std::to_string(version));

  onnxRuntimeAPI api;
  // From here on the handle stays open: the pointers bound below lead into the library's code and
  // would dangle after a dlclose.
  api.dll = dll;
  api.apiVersion = version;
  // The highest position read is 130, so even the oldest accepted table must have at least 131
  // members. Adding a member further back means checking that kOldestApi already has it.
  api.getErrorMessage = member<ort::GetErrorMessageFn>(table, ort::kPosGetErrorMessage);
  api.createEnv = member<ort::CreateEnvFn>(table, ort::kPosCreateEnv);
  api.createSessionFromArray = member<ort::CreateSessionFromArrayFn>(table, ort::kPosCreateSessionFromArray);
  api.run = member<ort::RunFn>(table, ort::kPosRun);
  api.createSessionOptions = member<ort::CreateSessionOptionsFn>(table, ort::kPosCreateSessionOptions);
  api.setIntraOpNumThreads = member<ort::SetIntraOpNumThreadsFn>(table, ort::kPosSetIntraOpNumThreads);
  api.sessionGetInputCount = member<ort::SessionGetCountFn>(table, ort::kPosSessionGetInputCount);
  api.sessionGetOutputCount = member<ort::SessionGetCountFn>(table, ort::kPosSessionGetOutputCount);
  api.sessionGetInputName = member<ort::SessionGetNameFn>(table, ort::kPosSessionGetInputName);
  api.sessionGetOutputName = member<ort::SessionGetNameFn>(table, ort::kPosSessionGetOutputName);
  api.createTensorWithDataAsOrtValue =
      member<ort::CreateTensorWithDataFn>(table, ort::kPosCreateTensorWithDataAsOrtValue);
  api.getTensorMutableData = member<ort::GetTensorMutableDataFn>(table, ort::kPosGetTensorMutableData);
  api.createCpuMemoryInfo = member<ort::CreateCpuMemoryInfoFn>(table, ort::kPosCreateCpuMemoryInfo);
  api.allocatorFree = member<ort::AllocatorFreeFn>(table, ort::kPosAllocatorFree);
  api.getAllocatorWithDefaultOptions =
      member<ort::GetAllocatorWithDefaultOptionsFn>(table, ort::kPosGetAllocatorWithDefaultOptions);
  api.releaseEnv = member<ort::ReleaseEnvFn>(table, ort::kPosReleaseEnv);
  api.releaseStatus = member<ort::ReleaseStatusFn>(table, ort::kPosReleaseStatus);
  api.releaseMemoryInfo = member<ort::ReleaseMemoryInfoFn>(table, ort::kPosReleaseMemoryInfo);
  api.releaseSession = member<ort::ReleaseSessionFn>(table, ort::kPosReleaseSession);
  api.releaseValue = member<ort::ReleaseValueFn>(table, ort::kPosReleaseValue);
  api.releaseSessionOptions = member<ort::ReleaseSessionOptionsFn>(table, ort::kPosReleaseSessionOptions);
  api.getTensorTypeAndShape = member<ort::GetTensorTypeAndShapeFn>(table, ort::kPosGetTensorTypeAndShape);
  api.getTensorShapeElementCount =
      member<ort::GetTensorShapeElementCountFn>(table, ort::kPosGetTensorShapeElementCount);
  api.getTensorElementType = member<ort::GetTensorElementTypeFn>(table, ort::kPosGetTensorElementType);
  api.releaseTensorTypeAndShapeInfo =
      member<ort::ReleaseTensorTypeAndShapeInfoFn>(table, ort::kPosReleaseTensorTypeAndShapeInfo);
  api.addSessionConfigEntry = member<ort::AddSessionConfigEntryFn>(table, ort::kPosAddSessionConfigEntry);
  return api;
}

// Each call builds a complete new session; building only once is the work of getOrtSession. The
// first required step that fails ends the build with its own message, while thread tuning and name
// lookup only fall back.
Result<OrtSessionPtr> loadOrtSession() {
  const std::string libPath = findOnnxRuntime();
  if (libPath.empty())
    return Error("找不到 onnxruntime.dll（搜索了 exe 目录 " + appDirStatic() + " 和工作目录 " + cwdText() +
                 " 下的 bin/ 子目录）");
  const std::string modelPath = findArcFaceModel();
  if (modelPath.empty())
    return Error("找不到 arcface.onnx（搜索了 exe 目录 " + appDirStatic() + " 和工作目录 " + cwdText() +
                 " 下的 bin/ 子目录）");
  logArcFace("onnxruntime: " + libPath);
  logArcFace("model: " + modelPath);

  std::error_code ec;
  // A name without a slash would make dlopen search the system's library paths; the absolute path
  // makes it open the very file that was found. If it cannot be formed, the found path is used as
  // it is.
  fs::path absLib = fs::absolute(libPath, ec);
  auto bound = loadOnnxRuntimeAPI(ec ? libPath : absLib.string());
  if (!bound.ok()) return Error::wrap("加载 ONNX Runtime 失败: ", bound.error());
  auto s = std::make_shared<ortSession>();
  s->api = *bound;
  s->modelPath = modelPath;
  const onnxRuntimeAPI& api = s->api;
  // Registered before the first native object exists. The list shares this object, so whatever is
  // stored in s later is kept too, even when a later step returns an error.
  keepForProcess(s, nullptr);

  if (auto st = api.checkStatus(api.createEnv(ort::kLoggingLevelError, "arcface", &s->env)); !st.ok())
    return Error::wrap("创建 ORT 环境失败: ", st.error());
  logArcFace("ORT 环境创建成功");

  OrtSessionOptions* opts = nullptr;
  if (auto st = api.checkStatus(api.createSessionOptions(&opts)); !st.ok())
    return Error::wrap("创建会话选项失败: ", st.error());
  // Possible only after creation: the pointer is passed by value, and a null one would be skipped.
  keepForProcess(nullptr, opts);
  // Optional tuning: when it is missing or fails, the build goes on with the library's default
  // thread count. The options must be set before the session is created, which reads them then.
  if (api.setIntraOpNumThreads != nullptr) {
    if (auto st = api.checkStatus(api.setIntraOpNumThreads(opts, 2)); !st.ok())
      logArcFace("设置推理线程数失败（忽略，回退默认全核）: " + st.error().message());
  }
  // Threads that wait for work block instead of spinning: the results stay the same, and the
  // processors go to the ffmpeg runs whose frames the inference examines.
  if (api.addSessionConfigEntry != nullptr && !ortSessionTuning().threadsSpin) {
    // Each key is set separately, so a library that refuses one still gets the other. Config
    // entries are text, hence "0" and not a number.
    for (const char* key : {ort::kIntraOpSpinKey, ort::kInterOpSpinKey}) {
      if (auto st = api.checkStatus(api.addSessionConfigEntry(opts, key, "0")); !st.ok())
        logArcFace(std::string("关闭推理线程自旋失败（忽略）: ") + key + ": " + st.error().message());
    }
  }

  // Found by the tool locator beside the program, as installed (links followed as placed there).
  auto model = readRegularFile(modelPath, kFaceModelMaxBytes);
  if (!model.ok()) return Error::wrap("读取模型文件失败: ", model.error());
  logArcFace("模型文件大小: " + std::to_string(model->size()) + " bytes");
  // An empty array would reach the library as no model at all.
  if (model->empty()) return Error("读取模型文件失败: 模型文件为空 (" + modelPath + ")");

  if (auto st = api.checkStatus(api.createSessionFromArray(s->env, model->data(), model->size(), opts, &s->session));
      !st.ok())
    return Error::wrap("创建 ORT 会话失败: ", st.error());
  logArcFace("ORT 会话创建成功（全局缓存）");

  // When this fails the null allocator makes both name queries below be skipped, and the fixed
  // names are used.
  OrtAllocator* allocator = nullptr;
  if (auto st = api.checkStatus(api.getAllocatorWithDefaultOptions(&allocator)); !st.ok()) {
    logArcFace("获取分配器失败: " + st.error().message() + "，将使用 NULL 分配器");
    allocator = nullptr;
  }
  std::string inName, outName;
  if (api.sessionGetInputCount != nullptr && api.sessionGetInputName != nullptr && allocator != nullptr) {
    std::size_t count = 0;
    // The count is checked first because index 0 exists only if the model has an input. An error
    // in either query is dropped and leaves the name empty.
    if (api.checkStatus(api.sessionGetInputCount(s->session, &count)).ok() && count > 0) {
      auto n = api.getSessionIOName(api.sessionGetInputName, s->session, 0, allocator);
      if (n.ok()) inName = *n;
    }
  }
  if (api.sessionGetOutputName != nullptr && allocator != nullptr) {
    auto n = api.getSessionIOName(api.sessionGetOutputName, s->session, 0, allocator);
    if (n.ok()) outName = *n;
  }
  // Run looks inputs and outputs up by name, so these fallbacks work only for a model that uses
  // exactly these names.
  if (inName.empty()) inName = "input.1";
  if (outName.empty()) outName = "output.1";
  logArcFace("模型输入名: " + goQuoted(inName) + ", 输出名: " + goQuoted(outName));

  if (auto st = api.checkStatus(api.createCpuMemoryInfo(ort::kDeviceAllocator, ort::kMemTypeDefault, &s->memInfo));
      !st.ok())
    return Error::wrap("创建内存信息失败: ", st.error());
  // std::string keeps a closing zero byte, so c_str() is what Run expects.
  s->inNameC = inName;
  s->outNameC = outName;
  // The conversion to a pointer to const keeps callers from changing the session they share. The
  // reference held by keepForProcess remains when the last caller lets go.
  return OrtSessionPtr(std::move(s));
}

// Read only while a session is being built: a change must come before the first getOrtSession, or
// before the next one after a reset. There is no lock, so it must not be changed during a build.
OrtSessionTuning& ortSessionTuning() {
  static OrtSessionTuning t;
  return t;
}

Result<OrtSessionPtr> getOrtSession() {
  // Only the pointer is copied under the lock. The slow build runs outside it, so a reset need not
  // wait, and this copy keeps the slot alive meanwhile.
  std::shared_ptr<SessionSlot> slot;
  {
    std::lock_guard<std::mutex> lk(slotMu());
    slot = currentSlot();
  }
  return slot->once.get([] {
    // The library's inference threads are started with the session and keep the priority of the
    // thread that built it: built at a lower one, they give way to the ffmpeg runs whose frames
    // they examine (and cost nothing when the processors are free).
    std::optional<Result<OrtSessionPtr>> built;
    // A thread of its own, so that the caller keeps its priority. Capturing by reference works
    // because join comes before built is read or leaves scope.
    std::thread builder([&] {
      lowerThisThreadPriority();
      built.emplace(loadOrtSession());
    });
    builder.join();
    return std::move(*built);
  });
}

// A build under way finishes in its old slot and answers those waiting there; later callers find
// the new, empty slot. The old one is retired first, so its result is not dropped by the
// assignment.
void resetOrtSessionForTesting() {
  std::lock_guard<std::mutex> lk(slotMu());
  retiredSlots().push_back(currentSlot());
  currentSlot() = std::make_shared<SessionSlot>();
}

}  // namespace q
