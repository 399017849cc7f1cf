// A shared library opened at run time: the program links neither libcurl nor
// libsystemd, so that the commands that never use them do not pay for loading
// them and what they pull in.
#pragma once

#include <dlfcn.h>

#include "error.h"

namespace tavrel {

class sharedLibrary {
 public:
  // Opens soname (the library stays loaded for the life of the process).
  // Fails with the loader's reason.
  static error open(const char* soname, sharedLibrary& made);

  // Points slot at the function named; false when the library lacks it.
  template <typename Function>
  bool resolve(const char* name, Function& slot) const {
    slot = reinterpret_cast<Function>(::dlsym(handle_, name));
    return slot != nullptr;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace tavrel
