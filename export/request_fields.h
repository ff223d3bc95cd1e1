// The request fields the montage and clip exports read alike: lists of entries, each with a
// reader of its own, and the subtitle settings.
#pragma once

#include <string>
#include <vector>

#include "export/job_common.h"
#include "export/subtitles.h"

namespace q {

// Runs `one` on each entry of the list `key` with a reader of its own (named
// "<where>key[i]." in messages); the first entry's error ends the list and fails `r`.
template <class T, class F>
std::vector<T> readList(RequestReader& r, const char* key, F one) {
  std::vector<T> out;
  const json& list = r.list(key);
  for (std::size_t i = 0; i < list.size() && r.ok(); ++i) {
    RequestReader e(list[i], r.where() + key + "[" + std::to_string(i) + "].");
    out.push_back(one(e));
    if (!e.ok()) r.fail(e.error());
  }
  return out;
}

// The object "subtitle" of the request.
SubtitleSettings readSubtitleSettings(RequestReader& r);

}  // namespace q
