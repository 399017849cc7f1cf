#include "update/curl_api.h"

#include <mutex>
#include <string>

#include "files/shared_library.h"

namespace tavrel {

namespace {

const curlApi* replaced = nullptr;

}  // namespace

void replaceCurl(const curlApi* api) { replaced = api; }

error loadCurl(const curlApi*& loaded) {
  if (replaced != nullptr) {
    loaded = replaced;
    return {};
  }
  static curlApi api;
  static std::string loadError;
  static std::once_flag once;
  std::call_once(once, [] {
    sharedLibrary library;
    if (error failed = sharedLibrary::open("libcurl.so.4", library)) {
      loadError = *failed;
      return;
    }
    const auto resolve = [&library](const char* name, auto& slot) {
      if (!library.resolve(name, slot)) loadError = std::string("libcurl: ") + name + " ausente";
      return slot != nullptr;
    };
    const bool complete = resolve("curl_global_init", api.global_init) &&
                          resolve("curl_easy_init", api.easy_init) &&
                          resolve("curl_easy_setopt", api.easy_setopt) &&
                          resolve("curl_easy_perform", api.easy_perform) &&
                          resolve("curl_easy_getinfo", api.easy_getinfo) &&
                          resolve("curl_easy_cleanup", api.easy_cleanup) &&
                          resolve("curl_easy_reset", api.easy_reset) &&
                          resolve("curl_easy_strerror", api.easy_strerror) &&
                          resolve("curl_slist_append", api.slist_append) &&
                          resolve("curl_slist_free_all", api.slist_free_all) &&
                          resolve("curl_url", api.url) &&
                          resolve("curl_url_set", api.url_set) &&
                          resolve("curl_url_get", api.url_get) &&
                          resolve("curl_url_cleanup", api.url_cleanup) &&
                          resolve("curl_url_strerror", api.url_strerror) &&
                          resolve("curl_free", api.free) &&
                          resolve("curl_multi_init", api.multi_init) &&
                          resolve("curl_multi_add_handle", api.multi_add_handle) &&
                          resolve("curl_multi_remove_handle", api.multi_remove_handle) &&
                          resolve("curl_multi_perform", api.multi_perform) &&
                          resolve("curl_multi_poll", api.multi_poll) &&
                          resolve("curl_multi_info_read", api.multi_info_read) &&
                          resolve("curl_multi_cleanup", api.multi_cleanup);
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

transferFailure readTransferFailure(const curlApi& api, CURL* handle, CURLcode code, const char* errorText) {
  transferFailure failure;
  failure.code = code;
  failure.libcurlText = errorText != nullptr && errorText[0] != '\0' ? errorText : api.easy_strerror(code);
  long osErrno = 0;
  api.easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
  failure.osErrno = static_cast<int>(osErrno);
  api.easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
  curl_off_t connectedAfter = 0;
  api.easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  failure.connected = connectedAfter > 0;
  return failure;
}

}  // namespace tavrel
