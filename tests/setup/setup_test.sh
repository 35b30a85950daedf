#!/bin/sh
# Runs scripts/setup with stand-ins for uname, the compiler and the package
# tools alone on PATH, and checks what it asked each of them, in order,
# what it printed on standard error and its exit status. This is how the
# macOS branch is tested away from a Mac.
#
#   sh tests/setup/setup_test.sh
set -u
setup="$(cd "$(dirname "$0")/../.." && pwd)/scripts/setup"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
passed=0

# Each stand-in logs its name and arguments to $ASKED, then answers from
# the case's variables: SYSTEM for `uname -s`, INSTALLED for the formulae
# or Debian packages already there, INSTALL_STATUS for an install.
mkdir "$work/all"
stand_in() {
    { echo '#!/bin/sh'; echo "echo \"$1 \$*\" >>\"\$ASKED\""; echo "$2"; } >"$work/all/$1"
    chmod +x "$work/all/$1"
}
stand_in uname '[ "$1" = -s ] && echo "$SYSTEM" || echo arm64'
stand_in c++ 'exit 0'
stand_in brew 'case $1 in
    list) for f in $INSTALLED; do [ "$f" = "$4" ] && exit 0; done; exit 1 ;;
    install) exit "$INSTALL_STATUS" ;;
esac
exit 1'
stand_in dpkg-query 'for p in $INSTALLED; do [ "$p" = "$4" ] && { printf "install ok installed"; exit 0; }; done; exit 1'
stand_in apt-get 'exit "$INSTALL_STATUS"'
stand_in node 'exit 0'
stand_in npm 'exit 0'
stand_in id 'echo 0'
ln -s "$(command -v grep)" "$work/all/grep"

# check NAME SYSTEM COMMANDS INSTALLED INSTALL_STATUS WANT_STATUS WANT_ASKED WANT_STDERR
#   COMMANDS: the stand-ins on PATH besides uname
check() {
    rm -rf "$work/bin"
    mkdir "$work/bin"
    for c in uname $3; do ln -s "$work/all/$c" "$work/bin/$c"; done
    : >"$work/asked"
    status=0
    ASKED="$work/asked" SYSTEM=$2 INSTALLED=$4 INSTALL_STATUS=$5 PATH="$work/bin" \
        /bin/sh "$setup" >/dev/null 2>"$work/err" </dev/null || status=$?
    asked=$(cat "$work/asked")
    err=$(cat "$work/err")
    if [ "$status" = "$6" ] && [ "$asked" = "$7" ] && [ "$err" = "$8" ]; then
        passed=$((passed + 1))
        echo "ok: $1"
    else
        failed=$((failed + 1))
        echo "FAILED: $1"
        echo "  status $status, expected $6"
        printf '  asked:\n%s\n  expected:\n%s\n' "$asked" "$7"
        printf '  stderr:\n%s\n  expected:\n%s\n' "$err" "$8"
    fi
}

listed="uname -s
brew list --formula --versions cmake
brew list --formula --versions ninja
brew list --formula --versions asio
brew list --formula --versions googletest
brew list --formula --versions openssl@3"

check "macOS, nothing installed: one brew install of all five" \
    Darwin "c++ brew apt-get dpkg-query" "" 0 \
    0 "$listed
brew install cmake ninja asio googletest openssl@3" ""

check "macOS, some installed: brew installs only the rest" \
    Darwin "c++ brew apt-get dpkg-query" "cmake googletest" 0 \
    0 "$listed
brew install ninja asio openssl@3" ""

check "macOS, everything installed: nothing installed" \
    Darwin "c++ brew apt-get dpkg-query" "cmake ninja asio googletest openssl@3" 0 \
    0 "$listed" ""

check "macOS, brew install fails: setup fails with it" \
    Darwin "c++ brew" "cmake ninja" 1 \
    1 "$listed
brew install asio googletest openssl@3" ""

# scripts/setup also looks for Homebrew where it installs itself, off PATH;
# where one is there, this case would ask the real one.
if [ -e /opt/homebrew/bin/brew ] || [ -e /usr/local/bin/brew ]; then
    echo "skipped: macOS without Homebrew (this machine has Homebrew)"
else
    check "macOS without Homebrew: says so, installs nothing, the build goes on" \
        Darwin "c++ apt-get dpkg-query" "" 0 \
        0 "uname -s" "scripts/setup: no Homebrew (https://brew.sh), so nothing was installed; the build needs: cmake ninja asio googletest openssl@3"
fi

check "macOS without a compiler: points to the Command Line Tools and fails" \
    Darwin "brew" "" 0 \
    1 "uname -s" "scripts/setup: no C++ compiler; install the Xcode Command Line Tools: xcode-select --install"

deb_packages="cmake ninja-build g++ clang libclang-rt-14-dev libasio-dev libgtest-dev libssl-dev openssl socat curl procps python3 file qemu-user-static"
# The browser's package is looked at first, then whether to use sudo.
deb_asked="uname -s
dpkg-query -W -f \${Status} chromium
id -u"
for p in $deb_packages; do
    deb_asked="$deb_asked
dpkg-query -W -f \${Status} $p"
done

check "Debian, everything installed: neither apt-get nor brew asked" \
    Linux "c++ brew apt-get dpkg-query node npm id grep" "$deb_packages chromium" 0 \
    0 "$deb_asked" ""

check "Debian, Chromium missing: apt-get installs it alone" \
    Linux "c++ brew apt-get dpkg-query node npm id grep" "$deb_packages" 0 \
    0 "$deb_asked
apt-get install -y --no-install-recommends chromium" ""

check "neither macOS nor Debian: says what the build needs, installs nothing" \
    FreeBSD "c++ brew apt-get dpkg-query" "" 0 \
    0 "uname -s" "scripts/setup: installs with Homebrew on macOS and apt-get on Debian and Ubuntu only, so nothing was installed here.
scripts/setup: the build needs CMake 3.20 or later, Ninja, a C++20 compiler, Asio 1.22 or later, OpenSSL 3 and GoogleTest; the tests also curl, openssl and python3."

check "Linux without apt-get: says what the build needs, installs nothing" \
    Linux "c++ brew dpkg-query" "" 0 \
    0 "uname -s" "scripts/setup: installs with Homebrew on macOS and apt-get on Debian and Ubuntu only, so nothing was installed here.
scripts/setup: the build needs CMake 3.20 or later, Ninja, a C++20 compiler, Asio 1.22 or later, OpenSSL 3 and GoogleTest; the tests also curl, openssl and python3."

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
