#include "update/failure_text.h"

#include <cerrno>
#include <curl/curl.h>

#include "files/text.h"

namespace tavrel {

namespace {

// OpenSSL's verification results that the program names (X509_V_ERR_*).
constexpr long unspecified = 1;
constexpr long certificateNotYetValid = 9;
constexpr long certificateExpired = 10;
constexpr long hostnameMismatch = 62;

std::string certificateCause(long verifyResult) {
  switch (verifyResult) {
    case certificateExpired:
      return "certificado do servidor expirado";
    case certificateNotYetValid:
      return "certificado do servidor ainda não é válido (confira o relógio)";
    case hostnameMismatch:
    // libcurl checks the name itself once OpenSSL has passed the chain, and
    // then reports an unspecified result.
    case unspecified:
    case 0:
      return "certificado do servidor emitido para outro nome";
    default:
      return "certificado do servidor não confiável";
  }
}

}  // namespace

std::string failureCause(const transferFailure& failure) {
  if (failure.tlsTimedOut) {
    return "tempo esgotado no acordo TLS (limite de " + std::to_string(failure.tlsLimitSeconds) + " s)";
  }
  if (failure.connectTimedOut) {
    return "tempo esgotado: a conexão passou do limite de " + std::to_string(failure.connectLimitSeconds) + " s";
  }
  switch (failure.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "nome do servidor não resolvido para esta família de endereços";
    case CURLE_COULDNT_CONNECT:
      if (failure.osErrno == ECONNREFUSED) return "conexão recusada";
      if (failure.osErrno == EHOSTUNREACH || failure.osErrno == ENETUNREACH) return "sem rota até o servidor";
      if (failure.osErrno != 0) return "não foi possível conectar: " + errnoText(failure.osErrno);
      // No connection was even tried: the name gave no address to try.
      return "nenhum endereço desta família de endereços para o servidor";
    case CURLE_OPERATION_TIMEDOUT:
      return failure.connected
                 ? "tempo esgotado: a troca passou do limite de " + std::to_string(failure.exchangeLimitSeconds) + " s"
                 : "tempo esgotado ao conectar (limite de " + std::to_string(failure.exchangeLimitSeconds) + " s)";
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateCause(failure.verifyResult);
    case CURLE_SSL_CONNECT_ERROR:
      return "falha no acordo TLS";
    default:
      return failure.libcurlText;
  }
}

bool reachedNoServer(const transferFailure& failure) {
  if (failure.connectTimedOut) return true;
  switch (failure.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return true;
    case CURLE_COULDNT_CONNECT:
      return failure.osErrno == 0 || failure.osErrno == ENETUNREACH || failure.osErrno == EHOSTUNREACH ||
             failure.osErrno == EADDRNOTAVAIL || failure.osErrno == EAFNOSUPPORT || failure.osErrno == ETIMEDOUT;
    case CURLE_OPERATION_TIMEDOUT:
      return !failure.connected;
    default:
      return false;
  }
}

}  // namespace tavrel
