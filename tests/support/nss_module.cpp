// A hosts-database module of the name service for the tests, as a site's own
// resolver module would be: libnss_tavreltest.so.2 knows one name,
// nss-tavrel.test, as 127.0.0.1 and ::1. A test installs it in a directory
// of its own, lists that directory for the dynamic linker and names the
// module in nsswitch.conf, all inside a private mount namespace.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <nss.h>

extern "C" enum nss_status _nss_tavreltest_gethostbyname2_r(const char* name, int family, struct hostent* result,
                                                             char* buffer, size_t length, int* error,
                                                             int* hostError) {
  if (std::strcmp(name, "nss-tavrel.test") != 0 || (family != AF_INET && family != AF_INET6)) {
    *hostError = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
  }
  const size_t size = family == AF_INET ? 4 : 16;
  const size_t nameLength = std::strlen(name) + 1;
  // The address, the list of addresses, no aliases, and the name.
  const size_t needed = 16 + 3 * sizeof(char*) + nameLength;
  if (length < needed) {
    *error = ERANGE;
    *hostError = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
  }
  char* address = buffer;
  inet_pton(family, family == AF_INET ? "127.0.0.1" : "::1", address);
  char** list = reinterpret_cast<char**>(buffer + 16);
  list[0] = address;
  list[1] = nullptr;
  list[2] = nullptr;  // the aliases
  char* copy = buffer + 16 + 3 * sizeof(char*);
  std::memcpy(copy, name, nameLength);
  result->h_name = copy;
  result->h_aliases = list + 2;
  result->h_addrtype = family;
  result->h_length = static_cast<int>(size);
  result->h_addr_list = list;
  return NSS_STATUS_SUCCESS;
}
