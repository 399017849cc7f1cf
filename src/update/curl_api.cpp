#include "update/curl_api.h"

#include <dlfcn.h>
#include <mutex>
#include <string>

namespace tavrel {

namespace {

template <typename Function>
bool resolve(void* library, const char* name, Function& slot, std::string& failure) {
  slot = reinterpret_cast<Function>(::dlsym(library, name));
  if (slot == nullptr) failure = std::string("libcurl: ") + name + " ausente";
  return slot != nullptr;
}

}  // namespace

error loadCurl(const curlApi*& loaded) {
  static curlApi api;
  static std::string loadError;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      loadError = reason != nullptr ? reason : "libcurl.so.4: não carregada";
      return;
    }
    const bool complete = resolve(library, "curl_global_init", api.global_init, loadError) &&
                          resolve(library, "curl_easy_init", api.easy_init, loadError) &&
                          resolve(library, "curl_easy_setopt", api.easy_setopt, loadError) &&
                          resolve(library, "curl_easy_perform", api.easy_perform, loadError) &&
                          resolve(library, "curl_easy_getinfo", api.easy_getinfo, loadError) &&
                          resolve(library, "curl_easy_cleanup", api.easy_cleanup, loadError) &&
                          resolve(library, "curl_easy_reset", api.easy_reset, loadError) &&
                          resolve(library, "curl_easy_strerror", api.easy_strerror, loadError) &&
                          resolve(library, "curl_slist_append", api.slist_append, loadError) &&
                          resolve(library, "curl_slist_free_all", api.slist_free_all, loadError) &&
                          resolve(library, "curl_url", api.url, loadError) &&
                          resolve(library, "curl_url_set", api.url_set, loadError) &&
                          resolve(library, "curl_url_get", api.url_get, loadError) &&
                          resolve(library, "curl_url_cleanup", api.url_cleanup, loadError) &&
                          resolve(library, "curl_url_strerror", api.url_strerror, loadError) &&
                          resolve(library, "curl_free", api.free, loadError) &&
                          resolve(library, "curl_share_init", api.share_init, loadError) &&
                          resolve(library, "curl_share_setopt", api.share_setopt, loadError) &&
                          resolve(library, "curl_share_cleanup", api.share_cleanup, loadError);
    if (!complete) return;
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loadError = "libcurl: curl_global_init falhou";
      return;
    }
    loadError.clear();
  });
  if (!loadError.empty() || api.easy_init == nullptr) {
    loaded = nullptr;
    return loadError.empty() ? "libcurl: não carregada" : loadError;
  }
  loaded = &api;
  return {};
}

}  // namespace tavrel
