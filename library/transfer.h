// One file fetched to `<target>.part`, hashed while it is written, and renamed to its name only
// after its size and digest have been checked. Shared by the tool and the installer downloads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q {

// https, or plain http to a loopback host when the test-only setting allows it.
bool isAllowedDownloadUrl(const std::string& url);

struct TransferRequest {
  std::string url;
  std::string target;
  std::string sha256;           // 64 hex digits, checked by the caller
  std::int64_t exactSize = 0;   // > 0: the body must be exactly this long; else a declared length
  ContextPtr cancel;            // the job's cancel signal
  // After each piece: bytes so far, the declared length (-1 when none).
  std::function<void(std::int64_t bytes, std::int64_t declared)> onProgress;
};

struct TransferResult {
  std::int64_t bytes = 0;
  std::int64_t declared = -1;
};

// Errors: "HTTP %d"; "用户取消下载" (kind Cancelled); "SHA256 校验失败：expected=%s, actual=%s";
// "文件大小不符：expected=%d, actual=%d"; the transport's, file system's own texts. Every failure
// removes the partial file: nothing resumes from one.
Result<TransferResult> transferFile(const TransferRequest& req);

// "<path>.part"
std::string partPathOf(const std::string& target);

}  // namespace q
