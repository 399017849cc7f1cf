/*
 * Opens a library by name at run time and turns the loader's failure text, or the first unresolved
 * function's name, into an error for the caller.
 */
#include "files/shared_library.h"

namespace tavrel {

error sharedLibrary::open(const char* soname, sharedLibrary& made) {
  made.soname_ = soname;
  made.handle_ = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (made.handle_ != nullptr) return {};
  const char* reason = ::dlerror();
  return reason != nullptr ? std::string(reason) : made.soname_ + ": não carregada";
}

error sharedLibrary::missing() const {
  if (missing_.empty()) return {};
  return soname_ + ": " + missing_ + " ausente";
}

}  // namespace tavrel
