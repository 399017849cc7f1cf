/*
 * Asks libcurl for its built-in certificate paths and turns them into the real paths a confined
 * process has to read. A bundle ends the search; the directory is listed only without one. The
 * result is kept for the life of the process, so later changes on disk go unseen.
 */
#include "update/trust_store.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <mutex>

#include "files/paths.h"

namespace tavrel {

namespace {

// Where path's links lead; empty when it leads nowhere.
std::string resolved(const std::string& path) {
  char target[PATH_MAX];
  return ::realpath(path.c_str(), target) != nullptr ? std::string(target) : std::string();
}

// A directory of certificates holds thousands at most.
constexpr int maxCertificateNames = 10000;

trustStore findStore(const curlApi& api) {
  trustStore store;
  const curlEasy handle(api.easy_init(), curlEasyDeleter{&api});
  char* file = nullptr;
  char* dir = nullptr;
  // Without a handle both paths stay null, and the store comes back empty.
  if (handle) {
    api.easy_getinfo(handle.get(), CURLINFO_CAINFO, &file);
    api.easy_getinfo(handle.get(), CURLINFO_CAPATH, &dir);
  }
  if (file != nullptr && file[0] != '\0') {
    store.file = file;
    if (std::string bundle = resolved(store.file); !bundle.empty()) store.readable.push_back(std::move(bundle));
    return store;
  }
  if (dir == nullptr || dir[0] == '\0') return store;
  store.dir = dir;
  if (std::string where = resolved(store.dir); !where.empty()) store.readable.push_back(std::move(where));
  if (DIR* listing = ::opendir(dir)) {
    int names = 0;
    while (const dirent* entry = ::readdir(listing)) {
      if (++names > maxCertificateNames) break;
      // Skips hidden names and, above all, "..", which would resolve to the parent directory and
      // make that readable too.
      if (entry->d_name[0] == '.') continue;
      // Names here are often links to files elsewhere, so each target is listed; a dangling link
      // is dropped.
      if (std::string target = resolved(joinPath({store.dir, entry->d_name})); !target.empty()) {
        store.readable.push_back(std::move(target));
      }
    }
    ::closedir(listing);
  }
  return store;
}

}  // namespace

const trustStore& hostTrustStore(const curlApi& api) {
  static std::once_flag once;
  static trustStore store;
  std::call_once(once, [&api] { store = findStore(api); });
  return store;
}

}  // namespace tavrel
