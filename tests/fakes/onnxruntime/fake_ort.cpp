// A stand-in for the ONNX Runtime shared library: the entry point, GetApi by version and the table
// members the program binds, at their positions. Built three ways: newest API 20, newest API 13,
// and without the entry point. Behaviour switches are read from the environment at call time:
//   FAKE_ORT_NO_ALLOCATOR=1     the default allocator cannot be had
//   FAKE_ORT_SESSION_DELAY_MS=n the session build takes n ms
//   FAKE_ORT_SESSION_ERROR=text the session build fails with that message ("-" for an empty one)
//   FAKE_ORT_OUTPUTS=n          Run answers n floats (default 512): 1, 2, 3 ...
//   FAKE_ORT_CONFIG_ERROR=text  every session config entry is refused with that message
// Counters for the tests are exported as plain C functions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A null Status pointer means success throughout the table, so a Status exists only for a failure.
// fail() allocates it and the caller gives it back through ReleaseStatus.
struct Status {
  std::string msg;
};
// A tensor that either wraps the caller's buffer (owned false) or holds an array made by Run
// (owned true). ReleaseValue frees the data only in the second case.
struct Value {
  float* data = nullptr;
  std::size_t count = 0;
  int type = 0;
  bool owned = false;
};
struct Info {
  std::size_t count = 0;
  int type = 0;
};
// Static instances of this serve as opaque handles. Callers get only the address, and nothing is
// freed for them.
struct Object {
  int kind = 0;
};

std::atomic<int> gEnvCalls{0};
std::atomic<int> gSessionBuilds{0};
std::atomic<int> gLiveStatuses{0};
std::atomic<int> gLiveValues{0};
std::atomic<int> gLiveNames{0};
// Guards the strings and the vector below; the counters above are atomic and need no lock.
std::mutex gMu;
std::string gRunIn, gRunOut;
std::string gConfig;
std::vector<unsigned> gAsked;

Status* fail(const std::string& msg) {
  ++gLiveStatuses;
  return new Status{msg};
}

// An empty variable counts as unset, which is why an empty session error has to be asked for with
// "-".
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// An empty message comes back as null, so the caller meets a failure that has no text.
const char* GetErrorMessage(const Status* s) { return s->msg.empty() ? nullptr : s->msg.c_str(); }
void ReleaseStatus(Status* s) {
  if (s == nullptr) return;
  --gLiveStatuses;
  delete s;
}
Status* CreateEnv(int, const char*, void** out) {
  ++gEnvCalls;
  static Object env{1};
  *out = &env;
  return nullptr;
}
Status* CreateSessionOptions(void** out) {
  static Object opts{2};
  *out = &opts;
  return nullptr;
}
Status* SetIntraOpNumThreads(void*, int) { return nullptr; }
// The refusal comes before the recording, so a refused entry never shows up in
// fake_ort_config_entries().
Status* AddSessionConfigEntry(void*, const char* key, const char* value) {
  if (const char* e = env("FAKE_ORT_CONFIG_ERROR")) return fail(e);
  std::lock_guard<std::mutex> lk(gMu);
  gConfig += (gConfig.empty() ? "" : ",") + std::string(key) + "=" + value;
  return nullptr;
}
// The build is counted before the delay and the failure switches, so failed builds count too. The
// delay also applies to a build that then fails.
Status* CreateSessionFromArray(const void*, const void* model, std::size_t len, const void*, void** out) {
  ++gSessionBuilds;
  if (const char* d = env("FAKE_ORT_SESSION_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));
  if (const char* e = env("FAKE_ORT_SESSION_ERROR")) return fail(std::string(e) == "-" ? "" : e);
  if (model == nullptr || len == 0) return fail("no model");
  static Object session{3};
  *out = &session;
  return nullptr;
}
Status* GetAllocatorWithDefaultOptions(void** out) {
  if (env("FAKE_ORT_NO_ALLOCATOR") != nullptr) return fail("no allocator here");
  static Object alloc{4};
  *out = &alloc;
  return nullptr;
}
Status* SessionGetCount(const void*, std::size_t* out) {
  *out = 1;
  return nullptr;
}
// Allocates with malloc because AllocatorFree releases with std::free. Each name handed out raises
// the live count until it is freed there.
Status* nameOf(const char* text, char** out) {
  ++gLiveNames;
  *out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(*out, text);
  return nullptr;
}
Status* SessionGetInputName(const void*, std::size_t, void*, char** out) { return nameOf("fake_in", out); }
Status* SessionGetOutputName(const void*, std::size_t, void*, char** out) { return nameOf("fake_out", out); }
Status* AllocatorFree(void*, void* p) {
  --gLiveNames;
  std::free(p);
  return nullptr;
}
Status* CreateCpuMemoryInfo(int, int, void** out) {
  static Object mem{5};
  *out = &mem;
  return nullptr;
}
// Wraps the caller's buffer without copying, so the buffer must outlive the Value. The element
// count comes from the byte size alone, at 4 bytes a float (2048 bytes give 512), and the shape is
// ignored.
Status* CreateTensorWithDataAsOrtValue(const void*, void* data, std::size_t bytes, const std::int64_t*, std::size_t,
                                       int type, Value** out) {
  ++gLiveValues;
  *out = new Value{static_cast<float*>(data), bytes / 4, type, false};
  return nullptr;
}
// Ignores the input tensors and answers a fixed ramp. It reads the first name of each list, so
// both lists need at least one entry; the Value placed in outputs belongs to the caller.
Status* Run(void*, const void*, const char* const* inNames, const Value* const*, std::size_t, const char* const* outNames,
            std::size_t, Value** outputs) {
  {
    std::lock_guard<std::mutex> lk(gMu);
    gRunIn = inNames[0];
    gRunOut = outNames[0];
  }
  const char* n = env("FAKE_ORT_OUTPUTS");
  const std::size_t count = n != nullptr ? static_cast<std::size_t>(std::atoi(n)) : 512;
  // With FAKE_ORT_OUTPUTS=3 the data is 1, 2, 3. With 0 the count is 0, but one float is still
  // allocated behind the pointer.
  auto* v = new Value{new float[count > 0 ? count : 1], count, 1, true};
  for (std::size_t i = 0; i < count; ++i) v->data[i] = static_cast<float>(i + 1);
  ++gLiveValues;
  *outputs = v;
  return nullptr;
}
Status* GetTensorMutableData(Value* v, void** out) {
  *out = v->data;
  return nullptr;
}
// Copies the count and type, so the Info stays valid after the Value is released. The caller frees
// it with ReleaseInfo; it is not part of the live object count.
Status* GetTensorTypeAndShape(const Value* v, Info** out) {
  *out = new Info{v->count, v->type};
  return nullptr;
}
Status* GetTensorShapeElementCount(const Info* i, std::size_t* out) {
  *out = i->count;
  return nullptr;
}
Status* GetTensorElementType(const Info* i, int* out) {
  *out = i->type;
  return nullptr;
}
void ReleaseInfo(Info* i) { delete i; }
void ReleaseValue(Value* v) {
  if (v == nullptr) return;
  --gLiveValues;
  if (v->owned) delete[] v->data;
  delete v;
}
// Release function for the handles that are static objects, which must not be deleted.
void ReleaseNothing(void*) {}

// The function table, laid out as an array of pointers. Callers find a member by its position, so
// an index must match the runtime's own API struct; a wrong one would call a function with another
// signature. Slots not filled here stay null and cannot be called. call_once keeps concurrent
// first calls from filling it twice.
void* const* table() {
  static void* t[160] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    t[2] = reinterpret_cast<void*>(&GetErrorMessage);
    t[3] = reinterpret_cast<void*>(&CreateEnv);
    t[8] = reinterpret_cast<void*>(&CreateSessionFromArray);
    t[9] = reinterpret_cast<void*>(&Run);
    t[10] = reinterpret_cast<void*>(&CreateSessionOptions);
    t[24] = reinterpret_cast<void*>(&SetIntraOpNumThreads);
    // The input and output counts share one function, as both are 1.
    t[30] = reinterpret_cast<void*>(&SessionGetCount);
    t[31] = reinterpret_cast<void*>(&SessionGetCount);
    t[36] = reinterpret_cast<void*>(&SessionGetInputName);
    t[37] = reinterpret_cast<void*>(&SessionGetOutputName);
    t[49] = reinterpret_cast<void*>(&CreateTensorWithDataAsOrtValue);
    t[51] = reinterpret_cast<void*>(&GetTensorMutableData);
    t[60] = reinterpret_cast<void*>(&GetTensorElementType);
    t[64] = reinterpret_cast<void*>(&GetTensorShapeElementCount);
    t[65] = reinterpret_cast<void*>(&GetTensorTypeAndShape);
    t[69] = reinterpret_cast<void*>(&CreateCpuMemoryInfo);
    t[76] = reinterpret_cast<void*>(&AllocatorFree);
    t[78] = reinterpret_cast<void*>(&GetAllocatorWithDefaultOptions);
    for (int i : {92, 94, 95, 100}) t[i] = reinterpret_cast<void*>(&ReleaseNothing);
    t[93] = reinterpret_cast<void*>(&ReleaseStatus);
    t[96] = reinterpret_cast<void*>(&ReleaseValue);
    t[99] = reinterpret_cast<void*>(&ReleaseInfo);
    t[130] = reinterpret_cast<void*>(&AddSessionConfigEntry);
  });
  return t;
}

// Records the version before judging it, so refused requests are listed too. With a newest API of
// 13, asking for 20 gives null and asking for 13 gives the table.
[[maybe_unused]] const void* GetApi(unsigned version) {
  {
    std::lock_guard<std::mutex> lk(gMu);
    gAsked.push_back(version);
  }
  return version <= FAKE_ORT_NEWEST_API ? table() : nullptr;
}

[[maybe_unused]] const char* GetVersionString() { return "fake-" FAKE_ORT_VERSION_TEXT; }

// The order of the two members is part of the binary interface: callers read getApi first, then
// getVersion.
struct Base {
  const void* (*getApi)(unsigned);
  const char* (*getVersion)();
};

}  // namespace

extern "C" {

#ifndef FAKE_ORT_NO_ENTRY
__attribute__((visibility("default"))) const Base* OrtGetApiBase() {
  static const Base base{&GetApi, &GetVersionString};
  return &base;
}
#endif

__attribute__((visibility("default"))) int fake_ort_create_env_calls() { return gEnvCalls.load(); }
__attribute__((visibility("default"))) int fake_ort_session_builds() { return gSessionBuilds.load(); }
// Zero once every status, value and name has been released. The three counters are read one after
// another, so the sum is exact only while no other thread is calling in.
__attribute__((visibility("default"))) int fake_ort_live_objects() {
  return gLiveStatuses.load() + gLiveValues.load() + gLiveNames.load();
}
// The names the last Run was given, as "input|output".
__attribute__((visibility("default"))) const char* fake_ort_last_run_names() {
  // Keeps the text alive after the return; the next call overwrites it, so callers should copy it
  // first. Before any Run the result is "|".
  static std::string s;
  std::lock_guard<std::mutex> lk(gMu);
  s = gRunIn + "|" + gRunOut;
  return s.c_str();
}
// The session config entries set so far, as "key=value" separated by commas.
__attribute__((visibility("default"))) const char* fake_ort_config_entries() {
  static std::string s;
  std::lock_guard<std::mutex> lk(gMu);
  s = gConfig;
  return s.c_str();
}
// The API versions asked for, newest first as asked, separated by commas.
__attribute__((visibility("default"))) const char* fake_ort_asked_versions() {
  static std::string s;
  std::lock_guard<std::mutex> lk(gMu);
  s.clear();
  // Keeps the order of the calls: asking for 20 and then 13 gives "20,13". Repeated requests are
  // listed again.
  for (unsigned v : gAsked) s += (s.empty() ? "" : ",") + std::to_string(v);
  return s.c_str();
}
}
