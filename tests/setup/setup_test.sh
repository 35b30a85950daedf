#!/bin/sh
# Runs scripts/setup with stand-ins for uname, the compiler and the package
# tools alone on PATH, and checks what it asked each of them, in order,
# what it printed on standard error and its exit status: as the build and
# the quick start run it (what building and running need, no test tool)
# and as scripts/test runs it, with --tests (the test tools on top). This
# is how the macOS branch is tested away from a Mac.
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
# or Debian packages already there, INSTALL_STATUS for an install, ARCH
# and FOREIGN for dpkg's own architecture and the others it knows.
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
stand_in dpkg 'case $1 in
    --print-architecture) echo "$ARCH" ;;
    --print-foreign-architectures) for a in $FOREIGN; do echo "$a"; done ;;
esac
exit 0'
stand_in node 'exit 0'
stand_in npm 'exit 0'
stand_in id 'echo 0'
ln -s "$(command -v grep)" "$work/all/grep"

# check NAME SYSTEM COMMANDS INSTALLED INSTALL_STATUS WANT_STATUS WANT_ASKED WANT_STDERR
#   COMMANDS: the stand-ins on PATH besides uname
# scripts/setup runs with the arguments in $args on a Debian of
# architecture $arch that knows the architectures in $foreign besides; its
# standard output must be $want_out.
args=""
want_out=""
arch=amd64
foreign=arm64
check() {
    rm -rf "$work/bin"
    mkdir "$work/bin"
    for c in uname $3; do ln -s "$work/all/$c" "$work/bin/$c"; done
    : >"$work/asked"
    status=0
    ASKED="$work/asked" SYSTEM=$2 INSTALLED=$4 INSTALL_STATUS=$5 ARCH=$arch FOREIGN=$foreign PATH="$work/bin" \
        /bin/sh "$setup" $args >"$work/out" 2>"$work/err" </dev/null || status=$?
    asked=$(cat "$work/asked")
    err=$(cat "$work/err")
    out=$(cat "$work/out")
    if [ "$status" = "$6" ] && [ "$asked" = "$7" ] && [ "$err" = "$8" ] && [ "$out" = "$want_out" ]; then
        passed=$((passed + 1))
        echo "ok: $1"
    else
        failed=$((failed + 1))
        echo "FAILED: $1"
        echo "  status $status, expected $6"
        printf '  asked:\n%s\n  expected:\n%s\n' "$asked" "$7"
        printf '  stderr:\n%s\n  expected:\n%s\n' "$err" "$8"
        printf '  stdout:\n%s\n  expected:\n%s\n' "$out" "$want_out"
    fi
}

build_formulae="cmake ninja asio openssl@3 nlohmann-json"
listed="uname -s"
for f in $build_formulae; do
    listed="$listed
brew list --formula --versions $f"
done
listed_tests="$listed
brew list --formula --versions googletest
brew list --formula --versions ccache"

check "macOS, nothing installed: one brew install of the build's four" \
    Darwin "c++ brew apt-get dpkg-query" "" 0 \
    0 "$listed
brew install cmake ninja asio openssl@3 nlohmann-json" ""

check "macOS, some installed: brew installs only the rest" \
    Darwin "c++ brew apt-get dpkg-query" "cmake googletest" 0 \
    0 "$listed
brew install ninja asio openssl@3 nlohmann-json" ""

want_out="scripts/setup: nothing to install, every formula needed is there."
check "macOS, everything installed: nothing installed, and it says so" \
    Darwin "c++ brew apt-get dpkg-query" "cmake ninja asio openssl@3 nlohmann-json" 0 \
    0 "$listed" ""
want_out=""

check "macOS, brew install fails: setup fails with it" \
    Darwin "c++ brew" "cmake ninja" 1 \
    1 "$listed
brew install asio openssl@3 nlohmann-json" ""

# scripts/setup also looks for Homebrew where it installs itself, off PATH;
# where one is there, this case would ask the real one.
no_homebrew=yes
if [ -e /opt/homebrew/bin/brew ] || [ -e /usr/local/bin/brew ]; then
    echo "skipped: macOS without Homebrew (this machine has Homebrew)"
    no_homebrew=""
fi
[ -z "$no_homebrew" ] || check "macOS without Homebrew: says so, installs nothing, the build goes on" \
    Darwin "c++ apt-get dpkg-query" "" 0 \
    0 "uname -s" "scripts/setup: no Homebrew (https://brew.sh), so nothing was installed; the build needs: cmake ninja asio openssl@3 nlohmann-json"

check "macOS without a compiler: points to the Command Line Tools and fails" \
    Darwin "brew" "" 0 \
    1 "uname -s" "scripts/setup: no C++ compiler; install the Xcode Command Line Tools: xcode-select --install"

deb_packages="cmake ninja-build g++ libasio-dev libssl-dev nlohmann-json3-dev python3"
deb_test_packages="clang libclang-rt-14-dev libgtest-dev ccache openssl socat curl procps file qemu-user-static prometheus dpkg-dev gpg gpgv debian-archive-keyring lintian debootstrap etcd-server etcd-client haproxy"
deb_asked="uname -s
id -u"
for p in $deb_packages; do
    deb_asked="$deb_asked
dpkg-query -W -f \${Status} $p"
done
# With --tests off arm64, the arm64 cross-build's packages, dpkg having
# been asked whether it knows arm64.
deb_cross_packages="crossbuild-essential-arm64 libssl-dev:arm64 libstdc++6:arm64"
arm64_asked="uname -s
id -u
dpkg --print-architecture
dpkg --print-foreign-architectures"
deb_asked_native=$deb_asked
for p in $deb_test_packages; do
    deb_asked_native="$deb_asked_native
dpkg-query -W -f \${Status} $p"
done
deb_asked_tests=$arm64_asked${deb_asked#"uname -s
id -u"}
for p in $deb_test_packages $deb_cross_packages; do
    deb_asked_tests="$deb_asked_tests
dpkg-query -W -f \${Status} $p"
done
# After installing those, the browser's package; node and npm are commands.
browser_asked="dpkg-query -W -f \${Status} chromium"

check "Debian, nothing installed: apt-get installs the build's packages and no test tool" \
    Linux "c++ brew apt-get dpkg-query node npm id grep" "" 0 \
    0 "$deb_asked
apt-get install -y --no-install-recommends cmake ninja-build g++ libasio-dev libssl-dev nlohmann-json3-dev python3" ""

want_out="scripts/setup: nothing to install, every package needed is there."
check "Debian, the build's packages installed: neither apt-get nor brew asked, and it says so" \
    Linux "c++ brew apt-get dpkg-query node npm id grep" "$deb_packages" 0 \
    0 "$deb_asked" ""
want_out=""

check "neither macOS nor Debian: says what the build needs, installs nothing" \
    FreeBSD "c++ brew apt-get dpkg-query" "" 0 \
    0 "uname -s" "scripts/setup: installs with Homebrew on macOS and apt-get on Debian and Ubuntu only, so nothing was installed here.
scripts/setup: the build needs CMake 3.20 or later, Ninja, a C++20 compiler, Asio 1.22 or later, OpenSSL 3 and nlohmann-json 3, the quick start python3; the tests also GoogleTest, curl and openssl."

check "Linux without apt-get: says what the build needs, installs nothing" \
    Linux "c++ brew dpkg-query" "" 0 \
    0 "uname -s" "scripts/setup: installs with Homebrew on macOS and apt-get on Debian and Ubuntu only, so nothing was installed here.
scripts/setup: the build needs CMake 3.20 or later, Ninja, a C++20 compiler, Asio 1.22 or later, OpenSSL 3 and nlohmann-json 3, the quick start python3; the tests also GoogleTest, curl and openssl."

args=--test
check "an unknown argument: the usage, nothing asked" \
    Linux "c++ apt-get dpkg-query id grep" "" 0 \
    2 "" "usage: scripts/setup [--tests]"

args=--tests  # as scripts/test runs it

check "tests, macOS, nothing installed: the build's four, GoogleTest and ccache" \
    Darwin "c++ brew apt-get dpkg-query" "" 0 \
    0 "$listed_tests
brew install cmake ninja asio openssl@3 nlohmann-json googletest ccache" ""

check "tests, macOS, the build's installed: GoogleTest and ccache on top" \
    Darwin "c++ brew apt-get dpkg-query" "$build_formulae" 0 \
    0 "$listed_tests
brew install googletest ccache" ""

[ -z "$no_homebrew" ] || check "tests, macOS without Homebrew: names the tests' formula too" \
    Darwin "c++ apt-get dpkg-query" "" 0 \
    0 "uname -s" "scripts/setup: no Homebrew (https://brew.sh), so nothing was installed; the build and the tests need: cmake ninja asio openssl@3 nlohmann-json googletest ccache"

check "tests, Debian, the build's packages installed: the test tools on top, then Chromium" \
    Linux "c++ brew apt-get dpkg-query dpkg node npm id grep" "$deb_packages" 0 \
    0 "$deb_asked_tests
apt-get install -y --no-install-recommends $deb_test_packages $deb_cross_packages
$browser_asked
apt-get install -y --no-install-recommends chromium" ""

want_out="scripts/setup: nothing to install, every package needed is there."
check "tests, Debian, everything installed: neither apt-get nor brew asked, and it says so" \
    Linux "c++ brew apt-get dpkg-query dpkg node npm id grep" "$deb_packages $deb_test_packages $deb_cross_packages chromium" 0 \
    0 "$deb_asked_tests
$browser_asked" ""
want_out=""

check "tests, Debian, Chromium missing: apt-get installs it alone" \
    Linux "c++ brew apt-get dpkg-query dpkg node npm id grep" "$deb_packages $deb_test_packages $deb_cross_packages" 0 \
    0 "$deb_asked_tests
$browser_asked
apt-get install -y --no-install-recommends chromium" ""

check "tests, Debian, no Node.js or npm: installed with Chromium, a failure only warns" \
    Linux "c++ brew apt-get dpkg-query dpkg id grep" "$deb_packages $deb_test_packages $deb_cross_packages" 1 \
    0 "$deb_asked_tests
$browser_asked
apt-get install -y --no-install-recommends chromium nodejs npm
apt-get update" "scripts/setup: could not install chromium nodejs npm; the browser test will skip"

foreign=""
check "tests, Debian on amd64 without arm64: dpkg learns arm64 and apt-get its lists before installing" \
    Linux "c++ brew apt-get dpkg-query dpkg node npm id grep" "$deb_packages $deb_test_packages chromium" 0 \
    0 "$arm64_asked
dpkg --add-architecture arm64
apt-get update${deb_asked_tests#"$arm64_asked"}
apt-get install -y --no-install-recommends $deb_cross_packages
$browser_asked" ""

arch=arm64
want_out="scripts/setup: nothing to install, every package needed is there."
check "tests, Debian on arm64: the package is built natively, no cross-build packages" \
    Linux "c++ brew apt-get dpkg-query dpkg node npm id grep" "$deb_packages $deb_test_packages chromium" 0 \
    0 "uname -s
id -u
dpkg --print-architecture${deb_asked_native#"uname -s
id -u"}
$browser_asked" ""
want_out=""
arch=amd64
foreign=arm64

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
