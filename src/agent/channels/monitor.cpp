#include "agent/channels/monitor.h"

#include <memory>
#include <unistd.h>

#include "files/os.h"
#include "files/text.h"
#include "update/curl_api.h"
#include "update/failure_text.h"
#include "update/url.h"
#include "version.h"

namespace tavrel {

namespace {

// What a monitor answers is not read: a ping is judged by its status alone.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

struct easyDeleter {
  const curlApi* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};

// The cause of a failed ping in the program's words, and never libcurl's own
// text, which may quote the host.
std::string pingFailure(const curlApi& api, CURL* handle, CURLcode code, std::chrono::milliseconds limit) {
  if (code == CURLE_COULDNT_RESOLVE_HOST) return "nome do servidor não resolvido";
  transferFailure failure;
  failure.code = code;
  failure.libcurlText = api.easy_strerror(code);
  failure.exchangeLimitSeconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count());
  long osErrno = 0;
  api.easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
  failure.osErrno = static_cast<int>(osErrno);
  api.easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
  curl_off_t connectedAfter = 0;
  api.easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectedAfter);
  failure.connected = connectedAfter > 0;
  return failureCause(failure);
}

int pingInChild(const std::string& url, std::chrono::milliseconds limit) {
  const error failed = pingMonitor(url, limit);
  return writeAll(STDOUT_FILENO, failed ? "falhou " + *failed : std::string("ok"), "stdout") ? 1 : 0;
}

class monitorTeller : public channel {
 public:
  monitorTeller(announcedBy who, std::chrono::milliseconds limit) : who_(who), limit_(limit) {}

  std::string_view name() const override { return "monitor"; }

  std::optional<std::pair<std::string, std::string>> setting(const config& cfg) const override {
    return std::pair{std::string("monitor"), std::string(cfg.monitor.empty() ? "nenhum" : "configurado")};
  }

  bool wanted(const announcement& what, const config& cfg) const override {
    return !cfg.monitor.empty() && what.is.overall != access::disconnected &&
           (what.what == announcement::kind::push || what.event != pushEvent::none);
  }

  error refusal(const config& cfg) const override {
    const std::string scheme = urlScheme(cfg.monitor);
    if (cfg.monitor.empty() || scheme == "http" || scheme == "https") return {};
    return "monitor recusado: o endereço precisa ser http ou https";
  }

  error tell(const announcement& what, const config& cfg, logger&, std::optional<channelRun>& run) override {
    if (error refused = refusal(cfg)) return refused;
    const std::string target = monitorTarget(cfg.monitor, wholeAccess(what.is));
    const std::chrono::milliseconds limit = limit_;
    channelRun started;
    if (error failed = channelRun::start([target, limit] { return pingInChild(target, limit); },
                                         limit_ + std::chrono::seconds(2), started)) {
      return failed;
    }
    run = std::move(started);
    return {};
  }

  void told(const channelRun* run, const error& notStarted, logger& log) override {
    error failed;
    if (run == nullptr) {
      failed = notStarted;
    } else if (run->timedOut()) {
      failed = "tempo esgotado: passou do limite de " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit_).count()) + " s";
    } else if (run->report() == "ok") {
      failed = {};
    } else if (run->report().rfind("falhou ", 0) == 0) {
      failed = run->report().substr(7);
    } else {
      failed = "o processo do monitor terminou (" + run->end().value_or("exit status 0") + ")";
    }
    const bool changed = !lastFailed_.has_value() || *lastFailed_ != failed.has_value();
    // A command has no memory of earlier pings: it tells only a failure.
    if (failed && (changed || who_ == announcedBy::command)) {
      log.log("WARN", "monitor: falhou (" + visibleText(*failed) + ")");
    } else if (!failed && lastFailed_.value_or(false)) {
      log.log("INFO", "monitor: ok");
    }
    lastFailed_ = failed.has_value();
  }

 private:
  announcedBy who_;
  std::chrono::milliseconds limit_;
  std::optional<bool> lastFailed_;  // none before the first ping
};

}  // namespace

std::string monitorTarget(std::string_view url, bool gotThrough) {
  if (gotThrough) return std::string(url);
  const std::size_t scheme = url.find("://");
  const std::size_t pathStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t pathEnd = std::min(url.find('?', pathStart), url.find('#', pathStart));
  const std::size_t cut = pathEnd == std::string_view::npos ? url.size() : pathEnd;
  const bool slash = cut > pathStart && url[cut - 1] == '/';
  return std::string(url.substr(0, cut)) + (slash ? "fail" : "/fail") + std::string(url.substr(cut));
}

error pingMonitor(const std::string& url, std::chrono::milliseconds limit) {
  const curlApi* api = nullptr;
  if (error notLoaded = loadCurl(api)) return notLoaded;
  const std::unique_ptr<CURL, easyDeleter> handle(api->easy_init(), easyDeleter{api});
  if (!handle) return "libcurl: curl_easy_init falhou";
  const std::string userAgent = "tavrel-wl/" + std::string(programVersion) + " (linux)";
  error refused;
  const auto set = [&](CURLoption option, const char* name, auto value) {
    if (!refused && api->easy_setopt(handle.get(), option, value) != CURLE_OK) {
      refused = std::string("libcurl: opção ") + name + " recusada";
    }
  };
#define SET_OPTION(option, value) set(option, #option, value)
  SET_OPTION(CURLOPT_URL, url.c_str());
  SET_OPTION(CURLOPT_HTTPGET, 1L);
  SET_OPTION(CURLOPT_NOSIGNAL, 1L);
  SET_OPTION(CURLOPT_PROXY, "");
  SET_OPTION(CURLOPT_NOPROXY, "*");
  SET_OPTION(CURLOPT_PROTOCOLS_STR, "http,https");
  SET_OPTION(CURLOPT_FOLLOWLOCATION, 0L);
  SET_OPTION(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  SET_OPTION(CURLOPT_USERAGENT, userAgent.c_str());
  SET_OPTION(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  SET_OPTION(CURLOPT_WRITEFUNCTION, &discard);
#undef SET_OPTION
  if (refused) return refused;
  const CURLcode code = api->easy_perform(handle.get());
  if (code != CURLE_OK) return pingFailure(*api, handle.get(), code, limit);
  long status = 0;
  api->easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return "HTTP " + std::to_string(status);
  return {};
}

std::unique_ptr<channel> monitorChannel(announcedBy who, std::chrono::milliseconds limit) {
  return std::make_unique<monitorTeller>(who, limit);
}

}  // namespace tavrel
