// A registry of file modules of a test's own (modules/fm.h): made and installed when the
// object is made; the registry installed before is installed again, and this one freed, when
// it ends. Tests start from it instead of emptying a shared registry.
#pragma once

#include "modules/fm.h"

namespace lvtest {

class FreshModules {
 public:
  FreshModules() : mine_(fm_registry_new()), before_(fm_registry_use(mine_)) {}
  ~FreshModules() {
    if (fm_registry_installed() == mine_) fm_registry_use(before_);
    fm_registry_free(mine_);
  }
  FreshModules(const FreshModules &) = delete;
  FreshModules &operator=(const FreshModules &) = delete;

 private:
  FmRegistry *mine_;
  FmRegistry *before_;
};

}  // namespace lvtest
