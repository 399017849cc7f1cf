#include "files/shared_library.h"

#include <string>

namespace tavrel {

error sharedLibrary::open(const char* soname, sharedLibrary& made) {
  made.handle_ = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (made.handle_ != nullptr) return {};
  const char* reason = ::dlerror();
  return reason != nullptr ? std::string(reason) : std::string(soname) + ": não carregada";
}

}  // namespace tavrel
