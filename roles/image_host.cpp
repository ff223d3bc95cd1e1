/*
 * Supplies the picture host, either the built-in one or a process-wide override guarded by one
 * mutex, and builds portrait URLs on it. Trailing slashes are cut from both, since the appended
 * path brings its own.
 */
#include "roles/image_host.h"

#include <mutex>

#ifndef QUIMBREL_IMAGE_BASE
#define QUIMBREL_IMAGE_BASE ""
#endif

namespace q {

namespace {

std::mutex mu;
std::string overridden;

std::string builtIn() {
  std::string b = QUIMBREL_IMAGE_BASE;
  if (b.empty()) b = "https://image.tmdb.org";
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

}  // namespace

std::string tmdbImageHost() {
  std::lock_guard<std::mutex> lk(mu);
  return overridden.empty() ? builtIn() : overridden;
}

void setTmdbImageHost(const std::string& host) {
  std::lock_guard<std::mutex> lk(mu);
  // A text made only of slashes ends up empty here and so restores the built-in host too.
  overridden = host;
  while (!overridden.empty() && overridden.back() == '/') overridden.pop_back();
}

std::string tmdbPortraitURL(const std::string& profilePath) {
  return tmdbImageHost() + "/t/p/w300" + profilePath;
}

}  // namespace q
