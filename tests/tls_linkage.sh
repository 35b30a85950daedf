#!/bin/sh
# The client holds no TLS library, neither linked in nor loaded: no OpenSSL
# symbol, defined or wanted, and no libssl or libcrypto among the libraries
# it loads. Given a gateway built with https, the same look finds OpenSSL
# there, so the look itself is shown to see a TLS library when one is in.
#
#   sh tests/tls_linkage.sh CLIENT [GATEWAY]
set -u
[ $# -ge 1 ] || { echo "usage: tls_linkage.sh CLIENT [GATEWAY]" >&2; exit 2; }

# What of OpenSSL a program holds, one line each; nothing when none.
openssl_in() {
    nm "$1" 2>/dev/null | grep -E ' (SSL_CTX_new|SSL_new|OPENSSL_init_ssl|OPENSSL_init_crypto|EVP_CIPHER_fetch)(@.*)?$'
    if [ "$(uname -s)" = Darwin ]; then
        otool -L "$1" | grep -E 'lib(ssl|crypto)[.0-9]*\.dylib'
    else
        readelf -d "$1" | grep -E 'NEEDED.*\[lib(ssl|crypto)\.so'
    fi
}

status=0
found=$(openssl_in "$1")
if [ -n "$found" ]; then
    printf 'the client %s holds OpenSSL:\n%s\n' "$1" "$found"
    status=1
fi
if [ $# -ge 2 ] && [ -z "$(openssl_in "$2")" ]; then
    echo "the gateway $2 was built with https, yet this finds no OpenSSL in it"
    status=1
fi
exit $status
