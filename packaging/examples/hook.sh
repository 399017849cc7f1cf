#!/bin/sh
# Exemplo de hook do tavrel-wl: conta ao syslog cada evento. Para avisar um
# monitor que espera um "ping" (um healthcheck seu), não use o hook: ponha
# "monitor = URL" no config.ini, e o programa o avisa depois de cada envio,
# não só quando algo muda, de modo que um host que se apagou é percebido pelo
# silêncio. Para usar:
#
#   sudo install -m 0755 /usr/share/doc/tavrel-wl/examples/hook.sh \
#        /usr/local/bin/tavrel-wl-hook
#   # e em config.ini:
#   hook = /usr/local/bin/tavrel-wl-hook
#
# O hook roda sem shell intermediário, com o evento como único argumento e
# estas variáveis (vazias quando não se aplicam):
#   TAVREL_WL_EVENT       liberado, ip-mudou, falhou ou expirou
#   TAVREL_WL_IPV4        o endereço IPv4 que o servidor viu
#   TAVREL_WL_IPV6        o endereço IPv6 que o servidor viu
#   TAVREL_WL_LIST        a lista em que o endereço entrou
#   TAVREL_WL_EXPIRES_AT  quando a liberação expira (segundos Unix)
#   TAVREL_WL_ERROR       por que falhou: "v4=...; v6=..."
# além de PATH e HOME. Ele tem no máximo 10 s; a saída (5 linhas) vai para o
# log. Sob o serviço do sistema, roda com o mesmo confinamento do agente.

logger -t tavrel-wl-hook -- "evento $TAVREL_WL_EVENT ipv4=$TAVREL_WL_IPV4 ipv6=$TAVREL_WL_IPV6 $TAVREL_WL_ERROR"
exit 0
