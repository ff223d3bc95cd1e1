// The project form check offered to the page, and the greeting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace q {

struct ProjectDetails {
  std::string ProjectName;              // "project_name"
  std::string MovieTitle;               // "movie_tile"
  std::string Synopsis;                 // "synopsis"
  std::vector<std::string> Directors;   // "directors"
  std::vector<std::string> Characters;  // "characters"
  std::int64_t MovieStillsCount = 0;    // "movie_stills_count"
  std::string VideoPath;                // "video_path"
  bool hasDirectors = false;            // absent or null lists echo as null
  bool hasCharacters = false;
};

Result<ProjectDetails> decodeProjectDetails(const std::string& text);
json projectDetailsToJson(const ProjectDetails& d);

Result<json> ValidateProjectDetails(const std::string& projectJson);
std::string Greet(const std::string& name);

}  // namespace q
