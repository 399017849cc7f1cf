// A shared library opened at run time: the program links neither libcurl nor
// libsystemd, so that the commands that never use them do not pay for loading
// them and what they pull in.
#pragma once

#include <dlfcn.h>
#include <mutex>
#include <string>

#include "error.h"

namespace tavrel {

class sharedLibrary {
 public:
  // Opens soname (the library stays loaded for the life of the process).
  // Fails with the loader's reason.
  static error open(const char* soname, sharedLibrary& made);

  // Points slot at the function named; a name the library lacks is kept for
  // missing().
  template <typename Function>
  void resolve(const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(::dlsym(handle_, name));
    if (slot == nullptr && missing_.empty()) missing_ = name;
  }
  // The first function that resolve did not find.
  error missing() const;

 private:
  void* handle_ = nullptr;
  std::string soname_;
  std::string missing_;
};

// A library's table of functions (Api), loaded at its first use and kept for
// the life of the process: fill resolves the table's functions and sets up
// what the library needs before use. Every use after the first gets the same
// table, or the same reason why there is none.
template <typename Api>
class lazyLibrary {
 public:
  using filler = error (*)(sharedLibrary&, Api&);
  lazyLibrary(const char* soname, filler fill) : soname_(soname), fill_(fill) {}

  error load(const Api*& loaded) {
    std::call_once(once_, [this] {
      sharedLibrary library;
      failure_ = sharedLibrary::open(soname_, library);
      if (!failure_) failure_ = fill_(library, api_);
    });
    loaded = failure_ ? nullptr : &api_;
    return failure_;
  }

 private:
  const char* soname_;
  filler fill_;
  std::once_flag once_;
  Api api_{};
  error failure_;
};

}  // namespace tavrel
