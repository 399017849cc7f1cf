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
  if (failure.exchangeTimedOut) {
    return failure.connected
               ? "tempo esgotado: a troca passou do limite de " + std::to_string(failure.exchangeLimitSeconds) + " s"
               : "tempo esgotado ao conectar (limite de " + std::to_string(failure.exchangeLimitSeconds) + " s)";
  }
  switch (failure.code) {
    case CURLE_COULDNT_CONNECT:
      if (failure.osErrno == ECONNREFUSED) return "conexão recusada";
      if (failure.osErrno == EHOSTUNREACH || failure.osErrno == ENETUNREACH) return "sem rota até o servidor";
      if (failure.osErrno != 0) return "não foi possível conectar: " + causeText(failure.osErrno);
      return "não foi possível conectar";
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

std::string failureFix(const transferFailure& failure, std::string_view caFile) {
  if (failure.tlsTimedOut || failure.code == CURLE_SSL_CONNECT_ERROR) return "confira se a url é mesmo https";
  if (failure.connectTimedOut || failure.exchangeTimedOut || failure.code == CURLE_OPERATION_TIMEDOUT) {
    return "confira a rede e o firewall no caminho até o servidor";
  }
  if (failure.code == CURLE_COULDNT_CONNECT) {
    if (failure.osErrno == ECONNREFUSED) return "nada responde nessa porta: confira a url";
    return "confira a rota até o servidor: ip route";
  }
  if (failure.code == CURLE_PEER_FAILED_VERIFICATION) {
    switch (failure.verifyResult) {
      case certificateExpired:
      case certificateNotYetValid: return "confira o relógio: timedatectl";
      case hostnameMismatch:
      case unspecified:
      case 0: return "confira o nome do servidor na url";
      default:
        return "se o provedor usa uma CA própria, ponha-a em /usr/local/share/ca-certificates/ e rode: sudo "
               "update-ca-certificates; o programa confia em " +
               std::string(caFile.empty() ? "/etc/ssl/certs/ca-certificates.crt" : caFile);
    }
  }
  return "";
}

}  // namespace tavrel
