// The certificates a request trusts: the trust store this host's libcurl
// would use, found before the process is confined, so that the confinement
// lets it read exactly those certificates, wherever a distribution keeps
// them, and nothing beside them (no private key).
#pragma once

#include <string>
#include <vector>

#include "update/curl_api.h"

namespace tavrel {

struct trustStore {
  std::string file;  // libcurl's built-in bundle (CURLINFO_CAINFO), as it names it; empty when it has none
  std::string dir;   // its directory of certificates (CURLINFO_CAPATH), used only where it has no bundle
  // What a confined process must read of them: the bundle where its links
  // lead, or the directory and every file its names lead to.
  std::vector<std::string> readable;
};

// Looked up at the first call; every later call gets the same.
const trustStore& hostTrustStore(const curlApi& api);

}  // namespace tavrel
