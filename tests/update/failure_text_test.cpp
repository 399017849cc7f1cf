#include "update/failure_text.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace tavrel {
namespace {

TEST(FailureCause, CommonCausesReadInPortuguese) {
  const struct {
    int code;
    int osErrno;
    long verifyResult;
    bool connected;
    bool tlsTimedOut;
    const char* libcurlText;
    const char* cause;
    bool noServer;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, false, "Couldn't connect to server", "conexão recusada", false},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, 0, false, false, "x", "sem rota até o servidor", true},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, false, false, "x", "sem rota até o servidor", true},
      {CURLE_COULDNT_CONNECT, EACCES, 0, false, false, "x", "não foi possível conectar: permission denied", false},
      {CURLE_COULDNT_CONNECT, 0, 0, false, false, "Failed to connect",
       "nenhum endereço desta família de endereços para o servidor", true},
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, false, false, "Could not resolve host: h.example",
       "nome do servidor não resolvido para esta família de endereços", true},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, false, false, "Connection timed out after 20001 milliseconds",
       "tempo esgotado ao conectar (limite de 20 s)", true},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, true, false, "Operation timed out after 20001 milliseconds",
       "tempo esgotado: a troca passou do limite de 20 s", false},
      {CURLE_ABORTED_BY_CALLBACK, 0, 0, true, true, "Callback aborted",
       "tempo esgotado no acordo TLS (limite de 10 s)", false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 18, true, false, "SSL certificate problem: self-signed certificate",
       "certificado do servidor não confiável", false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 20, true, false, "unable to get local issuer certificate",
       "certificado do servidor não confiável", false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 1, true, false, "SSL: no alternative certificate subject name",
       "certificado do servidor emitido para outro nome", false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 62, true, false, "hostname mismatch",
       "certificado do servidor emitido para outro nome", false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 10, true, false, "certificate has expired", "certificado do servidor expirado",
       false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 9, true, false, "certificate is not yet valid",
       "certificado do servidor ainda não é válido (confira o relógio)", false},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, true, false, "OpenSSL SSL_connect: ...", "falha no acordo TLS", false},
      {CURLE_GOT_NOTHING, 0, 0, true, false, "Empty reply from server", "Empty reply from server", false},
      {CURLE_RECV_ERROR, 0, 0, true, false, "Recv failure: Connection reset by peer",
       "Recv failure: Connection reset by peer", false},
  };
  for (const auto& c : cases) {
    transferFailure failure;
    failure.code = c.code;
    failure.osErrno = c.osErrno;
    failure.verifyResult = c.verifyResult;
    failure.connected = c.connected;
    failure.tlsTimedOut = c.tlsTimedOut;
    failure.libcurlText = c.libcurlText;
    EXPECT_EQ(failureCause(failure), c.cause) << c.libcurlText;
    EXPECT_EQ(reachedNoServer(failure), c.noServer) << c.libcurlText;
  }
  // The connection's own limit: no answer at all.
  transferFailure dropped;
  dropped.code = CURLE_ABORTED_BY_CALLBACK;
  dropped.connectTimedOut = true;
  EXPECT_EQ(failureCause(dropped), "tempo esgotado: a conexão passou do limite de 5 s");
  EXPECT_TRUE(reachedNoServer(dropped));
}

}  // namespace
}  // namespace tavrel
