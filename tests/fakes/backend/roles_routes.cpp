#include "tests/fakes/backend/roles_routes.h"

#include <atomic>
#include <string>

namespace q::fake {

std::optional<Reply> rolesRoute(FakeBackend& fb, const Logged& l) {
  if (l.method == "POST" && l.path == "/desktop/video/oss-upload-token") {
    static std::atomic<int> serial{0};
    const json body = l.bodyJson();
    const std::string code = body.is_object() && body.contains("project_code") && body["project_code"].is_string()
                                 ? body["project_code"].get<std::string>()
                                 : "";
    const std::string index = body.is_object() && body.contains("segment_index") ? body["segment_index"].dump() : "0";
    const std::string key = "video/" + code + "/" + index + "-" + std::to_string(++serial) + ".mp4";
    return Reply::envelope({{"put_url", fb.objectUrl(key)}, {"get_url", fb.objectUrl(key)}, {"object_key", key}});
  }
  return std::nullopt;
}

}  // namespace q::fake
