#include "update/push_family.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "update/curl_api.h"
#include "update/family_request.h"
#include "update/trust_store.h"
#include "files/url.h"

namespace tavrel {

namespace {

familyOutcome failed(requestEnd end, std::string cause) {
  requestEnding how;
  how.end = end;
  how.cause = std::move(cause);
  return outcomeOf(std::move(how));
}

using requestList = std::vector<std::unique_ptr<familyRequest>>;

// Whether another family's lookup of the server's name found addresses;
// none while one still runs.
std::optional<bool> othersFound(const requestList& requests, const familyRequest& self) {
  bool pending = false;
  for (const auto& other : requests) {
    if (other.get() == &self) continue;
    const std::optional<bool> found = other->firstLookupFound();
    if (found.value_or(false)) return true;
    if (!found && !other->done()) pending = true;
  }
  if (pending) return std::nullopt;
  return false;
}

// Runs the requests at once on one multi handle, which keeps the trust store
// it read for all of them, until each is done. Every limit is looked at here,
// at every turn.
void runAtOnce(const curlApi& api, CURLM* multi, requestList& requests, const stillWaiting& waiting) {
  const auto started = steadyClock::now();
  for (auto& request : requests) request->begin(started);
  bool told = !waiting;
  for (;;) {
    const auto now = steadyClock::now();
    for (auto& request : requests) request->step(now, othersFound(requests, *request));
    const auto pending = [&requests] {
      return std::any_of(requests.begin(), requests.end(), [](const auto& request) { return !request->done(); });
    };
    if (!pending()) return;
    int running = 0;
    if (api.multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (const CURLMsg* message = api.multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (auto& request : requests) {
        if (request->handle() == message->easy_handle) {
          request->attemptEnded(message->data.result, steadyClock::now());
          break;
        }
      }
    }
    if (!pending()) return;
    const auto elapsed = steadyClock::now() - started;
    if (!told && elapsed >= std::chrono::seconds(1)) {
      told = true;
      std::vector<addressFamily> families;
      for (const auto& request : requests) {
        if (!request->done()) families.push_back(request->family());
      }
      waiting(families);
    }
    // Wake for the next limit, a lookup that ends, or libcurl's sockets.
    auto wakeAt = steadyClock::now() + std::chrono::milliseconds(250);
    if (!told) wakeAt = std::min(wakeAt, started + std::chrono::seconds(1));
    std::vector<curl_waitfd> lookups;
    for (const auto& request : requests) {
      if (request->done()) continue;
      wakeAt = std::min(wakeAt, request->nextLimit());
      if (request->lookupFd() >= 0) lookups.push_back({request->lookupFd(), CURL_WAIT_POLLIN, 0});
    }
    const long wait = std::max(1L, spanMilliseconds(wakeAt - steadyClock::now()) + 1);
    if (api.multi_poll(multi, lookups.data(), static_cast<unsigned>(lookups.size()), static_cast<int>(wait), nullptr) !=
        CURLM_OK) {
      break;
    }
  }
  for (auto& request : requests) {
    request->end(failed(requestEnd::unanswered, "libcurl: a espera pelas conexões falhou"));
  }
}

}  // namespace

std::vector<familyRun> runFamilies(const endpoint& server, const std::vector<addressFamily>& families,
                                   const requestLimits& limits, bool probe, const stillWaiting& waiting) {
  const curlApi* api = nullptr;
  std::optional<familyOutcome> refused;
  if (error notLoaded = loadCurl(api)) {
    requestEnding how;
    how.cause = *notLoaded;
    how.url = redactUrl(server.url);
    refused = outcomeOf(std::move(how));
  } else {
    refused = unsendable(*api, server);
  }
  if (refused) return std::vector<familyRun>(families.size(), familyRun{*refused, ""});
  const curlMulti multi(api->multi_init(), curlMultiDeleter{api});
  requestList requests;
  for (addressFamily family : families) {
    requests.push_back(std::make_unique<familyRequest>(*api, multi.get(), server, family, limits, probe));
  }
  if (!multi) {
    for (auto& request : requests) request->end(failed(requestEnd::notSent, "libcurl: curl_multi_init falhou"));
  } else {
    runAtOnce(*api, multi.get(), requests, waiting);
  }
  const bool noneApplies = std::all_of(requests.begin(), requests.end(), [](const auto& request) {
    return request->outcome().how.end == requestEnd::notApplicable;
  });
  std::vector<familyRun> ran;
  for (const auto& request : requests) {
    ran.push_back({request->outcome(), request->fix()});
    if (noneApplies) ran.back().outcome.how.end = requestEnd::unanswered;
  }
  return ran;
}

std::vector<familyOutcome> pushFamilies(const endpoint& server, const std::vector<addressFamily>& families,
                                        const requestLimits& limits, const stillWaiting& waiting) {
  std::vector<familyOutcome> outcomes;
  for (familyRun& ran : runFamilies(server, families, limits, false, waiting)) outcomes.push_back(std::move(ran.outcome));
  return outcomes;
}

familyOutcome pushFamily(const endpoint& server, addressFamily family, const requestLimits& limits) {
  return pushFamilies(server, {family}, limits).front();
}

confinement enterRequestSandbox() {
  // Nothing the caller holds open (a log, the agent's sockets and watches)
  // stays within reach of what the answer makes of this process.
  const bool closed = closeInheritedDescriptors();
  // Loaded while files may still be opened: libcurl and what it loads (a
  // failure shows in each request, which loads it again), and where the
  // trust store lies, wherever its links lead.
  const curlApi* api = nullptr;
  std::vector<std::string> certificates;
  if (!loadCurl(api)) certificates = hostTrustStore(*api).readable;
  confinement held = confineForRequests(certificates);
  held.descriptorsKnown = true;
  held.descriptorsClosed = closed;
  return held;
}

}  // namespace tavrel
