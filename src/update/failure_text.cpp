/*
 * Sorts a failed transfer into one kind and turns that kind into the Portuguese text the user
 * reads. factsOf picks the kind from the flags and codes, causeOf words it, unansweredEnding packs
 * both into an ending, and failureFix later suggests a remedy from the kind kept there. Kinds that
 * factsOf does not pick, such as those of name lookups, are set by callers that fill failureFacts
 * themselves and join at unansweredEnding. The functions share no state.
 */
#include "update/failure_text.h"

#include <cerrno>
#include <curl/curl.h>

#include "files/text.h"
#include "files/url.h"

namespace tavrel {

namespace {

// OpenSSL's verification results that the program names (X509_V_ERR_*).
constexpr long unspecified = 1;
constexpr long certificateNotYetValid = 9;
constexpr long certificateExpired = 10;
constexpr long hostnameMismatch = 62;

// Asked only after libcurl has refused the peer, so 0 does not mean that all is well: the chain
// passed and the name is what remains. For example, 10 gives certificateDates, 0 and 62 give
// certificateName, and a value not listed gives certificateUntrusted.
failureKind certificateKind(long verifyResult) {
  switch (verifyResult) {
    case certificateExpired:
    case certificateNotYetValid: return failureKind::certificateDates;
    // libcurl checks the name itself once OpenSSL has passed the chain, and
    // then reports an unspecified result.
    case hostnameMismatch:
    case unspecified:
    case 0: return failureKind::certificateName;
    default: return failureKind::certificateUntrusted;
  }
}

std::string seconds(long count) { return std::to_string(count) + " s"; }

}  // namespace

failureFacts factsOf(const transferFailure& failure) {
  failureFacts facts;
  facts.curlCode = failure.code;
  facts.osErrno = failure.osErrno;
  facts.verifyResult = failure.verifyResult;
  facts.connected = failure.connected;
  facts.words = failure.libcurlText;
  // The order of these tests matters. The program's own limits come first, since the loop sets
  // their flags without a libcurl code: a handshake stopped after 10 s arrives with code 0 and
  // tlsTimedOut set, and becomes tlsTimedOut with limitSeconds 10.
  if (failure.tlsTimedOut) {
    facts.kind = failureKind::tlsTimedOut;
    facts.limitSeconds = failure.tlsLimitSeconds;
  } else if (failure.connectTimedOut) {
    // Must stand before the test for CURLE_OPERATION_TIMEDOUT: attemptEnded sets this flag along
    // with that very code when no connection was made, and the failure would otherwise be shown
    // with the limit of the whole exchange.
    facts.kind = failureKind::connectTimedOut;
    facts.limitSeconds = failure.connectLimitSeconds;
  } else if (failure.exchangeTimedOut || failure.code == CURLE_OPERATION_TIMEDOUT) {
    facts.kind = failureKind::exchangeTimedOut;
    facts.limitSeconds = failure.exchangeLimitSeconds;
  } else if (failure.code == CURLE_COULDNT_CONNECT) {
    // One libcurl code covers several system errors, so errno tells them apart. An osErrno of 0
    // ends as connectFailed, which causeOf then words without a system cause.
    facts.kind = failure.osErrno == ECONNREFUSED                                   ? failureKind::connectionRefused
                 : failure.osErrno == EHOSTUNREACH || failure.osErrno == ENETUNREACH ? failureKind::noRoute
                                                                                     : failureKind::connectFailed;
  } else if (failure.code == CURLE_COULDNT_RESOLVE_HOST) {
    facts.kind = failureKind::nameNotFound;
  } else if (failure.code == CURLE_PEER_FAILED_VERIFICATION) {
    facts.kind = certificateKind(failure.verifyResult);
  } else if (failure.code == CURLE_SSL_CONNECT_ERROR) {
    facts.kind = failureKind::tlsHandshake;
  }
  // A code that no branch names keeps the default kind, transfer, and is shown in libcurl's own
  // words.
  return facts;
}

// The table: each kind in the program's words.
std::string causeOf(const failureFacts& facts) {
  switch (facts.kind) {
    case failureKind::nameNotFound: return "nome do servidor não resolvido";
    case failureKind::nameLookupFailed: return "nome do servidor não resolvido (" + facts.words + ")";
    case failureKind::nameServerSilent:
      return "nome do servidor não resolvido em " + seconds(facts.limitSeconds) +
             " (o servidor de nomes não respondeu)";
    case failureKind::connectionRefused: return "conexão recusada";
    case failureKind::noRoute: return "sem rota até o servidor";
    case failureKind::connectFailed:
      return facts.osErrno != 0 ? "não foi possível conectar: " + causeText(static_cast<int>(facts.osErrno))
                                : "não foi possível conectar";
    case failureKind::connectTimedOut:
      return "tempo esgotado: a conexão passou do limite de " + seconds(facts.limitSeconds);
    case failureKind::noAddressAnswered:
      return "tempo esgotado: nenhum dos " + std::to_string(facts.addresses) + " endereços de " + facts.host +
             " respondeu em " + seconds(facts.limitSeconds);
    case failureKind::exchangeTimedOut:
      // The kind is the same before and after the connection; connected only chooses the wording,
      // with the same limit in both.
      return facts.connected ? "tempo esgotado: a troca passou do limite de " + seconds(facts.limitSeconds)
                             : "tempo esgotado ao conectar (limite de " + seconds(facts.limitSeconds) + ")";
    case failureKind::tlsTimedOut: return "tempo esgotado no acordo TLS (limite de " + seconds(facts.limitSeconds) + ")";
    case failureKind::tlsHandshake: return "falha no acordo TLS";
    case failureKind::certificateDates:
      // Two verdicts share this kind, so the raw result is needed again: 9 says not yet valid,
      // anything else says expired.
      return facts.verifyResult == certificateNotYetValid
                 ? "certificado do servidor ainda não é válido (confira o relógio)"
                 : "certificado do servidor expirado";
    case failureKind::certificateName: return "certificado do servidor emitido para outro nome";
    case failureKind::certificateUntrusted: return "certificado do servidor não confiável";
    case failureKind::interrupted:
      return "push interrompido: o processo da requisição terminou (" + facts.words + ")";
    case failureKind::transfer:
    case failureKind::none: break;
  }
  // Reached by the kinds without words of their own; if words is empty, so is the cause.
  return facts.words;
}

// The limit, the host and the number of addresses are not copied as fields: they survive only
// where causeOf has written them into the text.
requestEnding unansweredEnding(const failureFacts& facts, std::string_view url) {
  requestEnding how;
  how.end = requestEnd::unanswered;
  how.kind = facts.kind;
  how.osErrno = facts.osErrno;
  how.curlCode = facts.curlCode;
  how.verifyResult = facts.verifyResult;
  how.lookupCode = facts.lookupCode;
  how.cause = causeOf(facts);
  how.url = redactUrl(url);
  return how;
}

// Looks at the kind alone, not at how the request ended; familyRequest::end calls it only for
// unanswered endings.
std::string failureFix(const requestEnding& ending, std::string_view caFile) {
  switch (ending.kind) {
    case failureKind::nameLookupFailed:
    case failureKind::nameServerSilent: return "confira o servidor de nomes (/etc/resolv.conf) e a rede";
    case failureKind::nameNotFound:
    case failureKind::certificateName: return "confira o nome do servidor na url";
    case failureKind::connectionRefused: return "nada responde nessa porta: confira a url";
    case failureKind::noRoute:
    case failureKind::connectFailed: return "confira a rota até o servidor: ip route";
    case failureKind::connectTimedOut:
    case failureKind::noAddressAnswered:
    case failureKind::exchangeTimedOut: return "confira a rede e o firewall no caminho até o servidor";
    case failureKind::tlsTimedOut:
    case failureKind::tlsHandshake: return "confira se a url é mesmo https";
    case failureKind::certificateDates: return "confira o relógio: timedatectl";
    // caFile may name a directory, when the host's store has no bundle file; only an empty one is
    // replaced by the usual bundle path.
    case failureKind::certificateUntrusted:
      return "se o provedor usa uma CA própria, ponha-a em /usr/local/share/ca-certificates/ e rode: sudo "
             "update-ca-certificates; o programa confia em " +
             std::string(caFile.empty() ? "/etc/ssl/certs/ca-certificates.crt" : caFile);
    case failureKind::transfer:
    case failureKind::interrupted:
    case failureKind::none: break;
  }
  return "";
}

}  // namespace tavrel
