#include "shell/operations.h"

#include "analysis/operations.h"
#include "export/operations.h"
#include "library/operations.h"
#include "media/operations.h"
#include "roles/operations.h"
#include "shell/app.h"
#include "speech/operations.h"
#include "writing/operations.h"
#include "shell/config.h"
#include "shell/demo.h"

namespace q {

void registerShellOperations(OperationRegistry& reg, App& app) {
  (void)app;
  reg.add("GetTenantCode", [] { return GetTenantCode(); });
  reg.add("GetDebugMode", [] { return GetDebugMode(); });
  reg.add("SetApiBase", [](const std::string& base) { return SetApiBase(base); });
  reg.add("GetDemoScenes", [] { return GetDemoScenes(); });
  reg.add("GetDemoCharacters", [] { return GetDemoCharacters(); });
  reg.add("GetDemoObjects", [] { return GetDemoObjects(); });
  reg.add("GetDemoDialogues", [] { return GetDemoDialogues(); });
}

void registerAllOperations(OperationRegistry& reg, App& app) {
  registerShellOperations(reg, app);
  registerMediaOperations(reg, app);
  registerRolesOperations(reg, app);
  registerAnalysisOperations(reg, app);
  registerWritingOperations(reg, app);
  registerSpeechOperations(reg, app);
  registerExportOperations(reg, app);
  registerLibraryOperations(reg, app);
}

}  // namespace q
