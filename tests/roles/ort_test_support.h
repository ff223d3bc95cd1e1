// A program folder per test with ONNX Runtime (the real library or a stand-in) and a face model in
// its bin folder; the working folder moves there too, so nothing else is found.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "roles/embeddings.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/onnx_runtime.h"
#include "roles/roles_db.h"
#include "roles_test_support.h"
#include "tests/shell/test_support.h"

namespace q::testing {

class OrtTest : public AppDirFixture {
 protected:
  void SetUp() override {
    AppDirFixture::SetUp();
    resetOrtSessionForTesting();
    std::filesystem::create_directories(bin());
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(appDir);
  }
  void TearDown() override {
    for (const auto& name : envSet_) ::unsetenv(name.c_str());
    std::filesystem::current_path(oldCwd_);
    resetOrtSessionForTesting();
    AppDirFixture::TearDown();
  }
  std::filesystem::path bin() const { return appDir / "bin"; }
  static std::filesystem::path testProgramDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

  // The library the build placed in the test program's own bin folder.
  void useRealLibrary() {
    std::filesystem::create_symlink(testProgramDir() / "bin" / "libonnxruntime.so.1", bin() / "libonnxruntime.so.1");
  }
  void useFakeLibrary(const char* built) {
    std::filesystem::copy_file(built, bin() / "libonnxruntime.so", std::filesystem::copy_options::overwrite_existing);
    fakePath_ = (bin() / "libonnxruntime.so").string();
  }
  void putModel(const std::string& fixture, const std::string& as) {
    std::filesystem::copy_file(modelPath(fixture), bin() / as, std::filesystem::copy_options::overwrite_existing);
  }
  void putBytes(const std::string& bytes, const std::string& as) {
    ASSERT_TRUE(writeFile(bin() / as, bytes, 0644).ok());
  }
  void setEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    envSet_.push_back(name);
  }
  // A counter or text the stand-in library exports.
  template <class Fn>
  Fn fake(const char* symbol) {
    void* h = dlopen(fakePath_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(h, nullptr) << "the stand-in library is not loaded";
    if (h == nullptr) return nullptr;
    void* s = dlsym(h, symbol);
    dlclose(h);
    return reinterpret_cast<Fn>(s);
  }
  int fakeCount(const char* symbol) {
    auto fn = fake<int (*)()>(symbol);
    return fn != nullptr ? fn() : -1;
  }
  std::string fakeText(const char* symbol) {
    auto fn = fake<const char* (*)()>(symbol);
    return fn != nullptr ? fn() : "";
  }

 private:
  std::filesystem::path oldCwd_;
  std::vector<std::string> envSet_;
  std::string fakePath_;
};

// Crops of the astronaut's face from the two test frames in `faces`, their vectors saved in the
// project's store as the role steps leave them; the crops' names (none, with a failure, when the
// detector or the model is missing).
inline std::vector<std::string> astronautFaceLibrary(const std::filesystem::path& project,
                                                     const std::filesystem::path& faces) {
  std::filesystem::create_directories(faces);
  const FaceDetector* det = sharedFaceDetector();
  if (det == nullptr) {
    ADD_FAILURE() << "no face detector";
    return {};
  }
  std::vector<std::string> names;
  for (const char* frame : {"astronaut_960x540.jpg", "astronaut_960x540_b.jpg"})
    for (const auto& d : detectFacesWithCrops(framePath(frame), faces.string(), frame, *det))
      names.push_back(std::filesystem::path(d.cropPath).filename().string());
  auto session = getOrtSession();
  if (names.size() < 2 || !session.ok()) {
    ADD_FAILURE() << names.size() << " crops; " << (session.ok() ? "" : session.error().message());
    return {};
  }
  std::vector<FaceEmbedding> vectors;
  std::vector<float> buf;
  for (const auto& n : names) {
    auto e = processOneFace(**session, (faces / n).string(), n, buf);
    if (!e.ok()) {
      ADD_FAILURE() << e.error().message();
      return {};
    }
    vectors.push_back(*e);
  }
  if (!SaveFaceEmbeddings(project.string(), vectors).ok()) {
    ADD_FAILURE() << "the vectors were not saved";
    return {};
  }
  return names;
}

}  // namespace q::testing
