// One family's update request, or a probe that only connects, on a libcurl
// handle of its own: its address tried after address, its hops followed, and
// every limit held by the program itself. The runner of the families
// (push_family) drives several of them at once.
#pragma once

#include <chrono>
#include <curl/curl.h>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "update/curl_api.h"
#include "update/failure_text.h"
#include "update/name_lookup.h"
#include "update/push_family.h"
#include "update/push_result.h"

namespace tavrel {

using steadyClock = std::chrono::steady_clock;

// A span in whole milliseconds, as libcurl takes its limits.
inline long spanMilliseconds(steadyClock::duration span) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// What the transfer callbacks share with their request.
struct exchange {
  const curlApi* api = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool bodyFull = false;          // the 4096 bytes are in; the rest is never read
  bool finalHeadersDone = false;  // the answer's status and headers have arrived
  std::int64_t retryAfter = -1;   // the answer's Retry-After, in seconds
  std::optional<std::int64_t> retryAt;  // the answer's Retry-After as a date, Unix seconds
  std::int64_t serverDate = 0;    // the answer's Date, Unix seconds; 0 without one
  curl_socket_t socket = CURL_SOCKET_BAD;  // the attempt's socket, once made
};

// A URL that can be sent, or why not: a URL that does not parse, a scheme
// other than http and https, a token that cannot stand in a header.
std::optional<familyOutcome> unsendable(const curlApi& api, const endpoint& server);

// One family's request on a handle of its own: the update request hop after
// hop (redirects), or a probe that only connects. Each hop looks its host up
// and tries the addresses in turn; an attempt that never connected gives way
// to the next address, one that did is the hop's only one, so that the
// server gets exactly one request. It ends with its outcome.
class familyRequest {
 public:
  familyRequest(const curlApi& api, CURLM* multi, const endpoint& server, addressFamily family,
                const requestLimits& limits, bool probe);
  familyRequest(const familyRequest&) = delete;
  familyRequest& operator=(const familyRequest&) = delete;
  ~familyRequest() { leaveMulti(); }

  addressFamily family() const { return family_; }
  bool done() const { return outcome_.has_value(); }
  const familyOutcome& outcome() const { return *outcome_; }
  const std::string& fix() const { return fix_; }
  CURL* handle() const { return inMulti_ ? handle_.get() : nullptr; }
  int lookupFd() const { return lookingUp_ && !waitingForOther_ ? lookup_.fd() : -1; }
  // How the lookup of the server's own name ended: none while it runs.
  std::optional<bool> firstLookupFound() const { return firstLookupFound_; }

  void begin(steadyClock::time_point now);

  // A turn of the loop: a lookup that ended or ran out of its limit, an
  // attempt that ran out of one. otherFound: whether another family's lookup
  // of the server's name found addresses; none while one still runs.
  void step(steadyClock::time_point now, std::optional<bool> otherFound);

  // The attempt on the handle ended with code (libcurl said so).
  void attemptEnded(CURLcode code, steadyClock::time_point now);

  // When the loop must look at this request next, at the latest.
  steadyClock::time_point nextLimit() const;

  // Ends the request with outcome, as when nothing more can be done.
  void end(familyOutcome ended);

 private:
  void startLookup(steadyClock::time_point now);

  void looked(const lookupResult& result, std::optional<bool> otherFound, steadyClock::time_point now);

  // The next address of the hop, or the hop's failure when none is left.
  void nextAttempt(steadyClock::time_point now);

  void failWith(const failureFacts& cause);

  // The certificates libcurl trusts, as it names them.
  std::string caFile() const;

  // An answer: the record it stands for, or the next hop of a redirect.
  void answered(long status, steadyClock::time_point now);

  // Where a redirect answer points, resolved against the request's URL.
  std::string redirectTarget();

  // Sets every option of one attempt: the hop's URL, connected to address.
  error setUpAttempt(const serverAddress& address);

  // The request's own headers; empty values remove what libcurl would add by itself.
  error headerList(bool withToken);

  void exchangeTimedOut();

  void leaveMulti();

  const curlApi& api_;
  CURLM* multi_;
  const endpoint& server_;
  addressFamily family_;
  requestLimits limits_;
  bool probe_;
  curlEasy handle_;
  curlList headers_;
  curlList connectTo_{nullptr, curlListDeleter{&api_}};
  exchange ex_;
  std::string userAgent_, authorization_, current_, host_, port_;
  bool post_ = true;
  bool https_ = false;
  int redirects_ = 0;
  bool firstHop_ = true;
  steadyClock::time_point deadline_{};

  nameLookup lookup_;
  bool lookingUp_ = false;
  bool waitingForOther_ = false;  // the name has no address of this family: does it have any?
  steadyClock::time_point lookupStart_{};
  std::optional<bool> firstLookupFound_;

  std::vector<serverAddress> addresses_;
  std::size_t next_ = 0;
  int timedOutAttempts_ = 0;
  failureFacts lastFailure_;  // the last address's, for the hop's failure when none is left
  bool inMulti_ = false;
  steadyClock::time_point attemptStart_{};
  std::optional<steadyClock::time_point> connectedAt_;

  char errorText_[CURL_ERROR_SIZE] = {};
  std::string fix_;
  std::optional<familyOutcome> outcome_;
};

}  // namespace tavrel
