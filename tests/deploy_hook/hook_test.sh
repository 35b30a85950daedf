#!/bin/sh
# Runs contrib/tarvelune-gateway-deploy-hook with stand-ins for install, mv
# and systemctl alone on PATH, and checks what it asked each of them, in
# order, what it printed on standard error and its exit status: called by
# certbot (no arguments, RENEWED_LINEAGE set), by another ACME client (the
# two files) and called wrongly (then nothing is copied or reloaded).
#
#   sh tests/deploy_hook/hook_test.sh
set -u
hook="$(cd "$(dirname "$0")/../.." && pwd)/contrib/tarvelune-gateway-deploy-hook"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0

mkdir "$work/bin"
for tool in install mv systemctl; do
    # shellcheck disable=SC2016  # $* and $ASKED are the stand-in's own
    printf '#!/bin/sh\necho "%s $*" >>"$ASKED"\n' "$tool" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done
shell=$(command -v sh)
tls=/etc/tarvelune-gateway/tls
usage="usage: tarvelune-gateway-deploy-hook FULLCHAIN.pem PRIVKEY.pem, or none as certbot's --deploy-hook, which sets RENEWED_LINEAGE"
copied="install -m 640 -o root -g tarvelune-gateway CERT $tls/fullchain.pem.new
install -m 640 -o root -g tarvelune-gateway KEY $tls/privkey.pem.new
mv $tls/privkey.pem.new $tls/privkey.pem
mv $tls/fullchain.pem.new $tls/fullchain.pem
systemctl try-reload-or-restart tarvelune-gateway"

# check NAME LINEAGE WANT_STATUS WANT_ASKED WANT_STDERR ARGS...
#   LINEAGE: RENEWED_LINEAGE's value, "-" for unset
check() {
    name=$1 lineage=$2 want_status=$3 want_asked=$4 want_stderr=$5
    shift 5
    : >"$work/asked"
    if [ "$lineage" = - ]; then
        env -u RENEWED_LINEAGE PATH="$work/bin" ASKED="$work/asked" "$shell" "$hook" "$@" 2>"$work/stderr"
    else
        env PATH="$work/bin" ASKED="$work/asked" RENEWED_LINEAGE="$lineage" "$shell" "$hook" "$@" 2>"$work/stderr"
    fi
    status=$?
    asked=$(cat "$work/asked")
    stderr=$(cat "$work/stderr")
    if [ "$status" = "$want_status" ] && [ "$asked" = "$want_asked" ] && [ "$stderr" = "$want_stderr" ]; then
        passed=$((passed + 1))
        return
    fi
    failed=$((failed + 1))
    printf 'FAIL %s\n  status %s, want %s\n  asked:\n%s\n  want asked:\n%s\n  stderr: %s\n  want stderr: %s\n' \
        "$name" "$status" "$want_status" "$asked" "$want_asked" "$stderr" "$want_stderr"
}

from() { printf '%s\n' "$copied" | sed "s|CERT|$1|; s|KEY|$2|"; }

check "certbot: the lineage's files" /etc/le/live/t 0 "$(from /etc/le/live/t/fullchain.pem /etc/le/live/t/privkey.pem)" ""
check "the two files given" - 0 "$(from /root/full.pem /root/key.pem)" "" /root/full.pem /root/key.pem
check "the two files given beside a lineage" /etc/le/live/t 0 "$(from /root/full.pem /root/key.pem)" "" /root/full.pem /root/key.pem
check "neither files nor lineage" - 2 "" "$usage"
check "an empty lineage" "" 2 "" "$usage"
check "one file alone" /etc/le/live/t 2 "" "$usage" /root/full.pem
check "three arguments" - 2 "" "$usage" a b c

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
