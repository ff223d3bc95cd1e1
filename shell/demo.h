// Fixed sample data for one film, offered to the page and used by no screen.
#pragma once

#include "core/json.h"

namespace q {

json GetDemoScenes();
json GetDemoCharacters();
json GetDemoObjects();
json GetDemoDialogues();

}  // namespace q
