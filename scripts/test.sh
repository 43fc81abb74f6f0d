#!/usr/bin/env bash
# Builds everything and runs every test, then builds and checks the packages.
#
# Both Windows programs are built, 32-bit and 64-bit. Where 32-bit Wine
# cannot run a program here (it needs i386 packages and a kernel that runs
# 32-bit programs), the 32-bit build's tests run under 32-bit Wine in a
# Debian 12 virtual machine (scripts/vm32.sh; EMSGRAFT_32BIT_VM=1 sends them
# there in any case, EMSGRAFT_32BIT_VM=0 never). When a Windows build's tests
# cannot run at all, every other test runs; the last lines say which Windows
# builds were tested, where, and which were not, and why. The command then
# succeeds, unless EMSGRAFT_REQUIRE_WINE=1 is set. A missing compiler or any
# failing test fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
. scripts/lib/wine.sh
. scripts/lib/signing.sh
ensure_packages cmake make g++ libgtest-dev valgrind clang libclang-rt-dev llvm
ensure_packages man-db groff-base  # the install test renders the manual page
ensure_packages acl xfsprogs  # the end-to-end tests give a service file an ACL (setfacl), and make an xfs volume
ensure_locale ja_JP  # Wine takes code page 932, for the Shift-JIS tests, from it
ensure_packages openssl osslsigncode  # the Windows programs in the .zip are signed
ensure_windows_toolchain

# The Windows builds' tests run under Wine, each build in a Wine prefix of
# its own: the 32-bit build under the 32-bit loader (build/wine), the 64-bit
# build under the 64-bit one (build/wine64), which needs no i386 packages.
# Said last, whatever ends the run: which builds were tested, which not and why.
windows_tested=()
windows_not_run=()
not_run=()  # other tests that could not run, and why
vm32_reason=""  # why the 32-bit build's tests run in the virtual machine
signing=""  # the throwaway certificates that sign the packages' programs
finish() {
    local status=$?
    stop_wine "$PWD/build/wine" "$PWD/build/wine64"
    [ -z "$signing" ] || rm -rf "$signing"
    echo
    if [ "${vm32_status:-}" = 0 ] || [ "${vm32_status:-}" = 1 ]; then
        echo "The 32-bit Windows build's tests ($vm32_reason) $(cat build/vm32/summary)"
    fi
    local build
    for build in "${windows_not_run[@]}" "${not_run[@]}"; do
        echo "NOT RUN: $build"
    done
    local tested=none
    if [ ${#windows_tested[@]} -gt 0 ]; then
        tested=$(printf '%s; ' "${windows_tested[@]}")
        tested=${tested%; }
    elif [ $status -ne 0 ]; then
        tested+=" (the run failed before their tests passed)"
    fi
    echo "Windows builds tested under Wine: $tested"
    if [ ${#windows_not_run[@]} -gt 0 ] && [ "${EMSGRAFT_REQUIRE_WINE:-}" = 1 ]; then
        echo "EMSGRAFT_REQUIRE_WINE=1: failing for want of them."
    fi
}
trap finish EXIT

# wine_ready LOADER PACKAGE PREFIX: a fresh prefix in which LOADER runs a
# program; if not, wine_problem says why.
wine_ready() {
    if [ ! -x "$1" ]; then
        wine_can_run "$1" "$2"  # says what is missing
        return 1
    fi
    start_wine "$3" "$1" && wine_can_run "$1"
}

# build_windows PRESET LOADER PACKAGE PREFIX TESTS: builds the Windows
# program of PRESET and its tests (which list their cases when they run, not
# when they are linked). Its own tests and the Linux build's end-to-end,
# lookup and both-builds tests against it run here when LOADER can run a
# program in a fresh PREFIX: then tested_build is its folder. Otherwise
# tested_build is empty and TESTS are reported as not run, with the reason,
# unless they go to the virtual machine (a LOADER of "vm" sends them there
# without trying).
build_windows() {
    tested_build=$PWD/build/$1
    if [ "$2" = vm ] || ! wine_ready "$2" "$3" "$4"; then
        tested_build=""
        stop_wine "$4"
        if [ "$2" = vm ]; then
            vm32_reason="EMSGRAFT_32BIT_VM=1"
        elif [ "$1" = windows ] && [ "${EMSGRAFT_32BIT_VM:-}" != 0 ]; then
            vm32_reason="here: $wine_problem"
        else
            windows_not_run+=("$5 Reason: $wine_problem")
            echo "WARNING: the $1 build's tests cannot run: $wine_problem" >&2
        fi
    fi
    cmake --preset "$1" -DBUILD_TESTING=ON
    cmake --build --preset "$1"
}
tests32="the 32-bit Windows build's tests: ctest --preset windows, and windows.* and both.* of ctest --preset linux \
(the program under Wine, both programs compared)."
loader32=$wine32_loader
[ "${EMSGRAFT_32BIT_VM:-}" = 1 ] && loader32=vm
build_windows windows "$loader32" wine32:i386 "$PWD/build/wine" "$tests32"
windows_build=$tested_build
if [ -n "$vm32_reason" ]; then
    # Made meanwhile: the virtual machine's image (unless kept from before).
    echo "WARNING: the 32-bit build's tests run in a virtual machine ($vm32_reason)" >&2
    mkdir -p build/vm32
    bash scripts/vm32.sh image >build/vm32/image.log 2>&1 &
    vm32_image=$!
fi
build_windows windows64 "$wine64_loader" wine64 "$PWD/build/wine64" "the 64-bit Windows build's tests: ctest \
--preset windows64, and windows64.* and both64.* of ctest --preset linux."
windows64_build=$tested_build
windows64_problem=$wine_problem

# For the virtual machine, the Linux build's tests of the 32-bit build exist
# but run there, with a share of the differential sequences (a machine
# without KVM runs Wine several times slower).
linux_options=(-DEMSGRAFT_WINDOWS_SEQUENCES=2000)
if [ -n "$vm32_reason" ]; then
    windows_build=$PWD/build/windows
    linux_options=(-DEMSGRAFT_WINDOWS_SEQUENCES="${EMSGRAFT_32BIT_VM_SEQUENCES:-1000}" -DEMSGRAFT_WINE=/usr/bin/wine)
fi
cmake --preset linux -DBUILD_TESTING=ON -DEMSGRAFT_WINDOWS_BUILD="$windows_build" \
    -DEMSGRAFT_WINDOWS64_BUILD="$windows64_build" "${linux_options[@]}"
cmake --build --preset linux

# run_tests PRESET [CTEST-OPTIONS]: its tests. On a loaded machine Wine now and then fails to
# start a program, which then ends at once without a word (WINEDEBUG=-all);
# so the tests run under Wine that failed get one more run. Any other
# failure stands.
run_tests() {
    ctest --preset "$@" && return 0
    local failed="build/$1/Testing/Temporary/LastTestsFailed.log"
    [ -s "$failed" ] || return 1
    [ "$1" = windows ] || [ "$1" = windows64 ] ||
        ! grep -q -v -E '^[0-9]+:(windows|windows64|both|both64)\.' "$failed" || return 1
    echo "Running the failed tests under Wine once more: $(cut -d: -f2 "$failed" | tr '\n' ' ')"
    ctest --preset "$1" --rerun-failed
}
if [ -n "$vm32_reason" ]; then
    run_tests linux -E '^(windows|both)\.'
else
    run_tests linux
fi
if [ -n "$windows_build" ] && [ -z "$vm32_reason" ]; then
    run_tests windows
    windows_tested+=("32-bit (ctest --preset windows, and windows.* and both.* of ctest --preset linux)")
fi
if [ -n "$windows64_build" ]; then
    run_tests windows64
    windows_tested+=("64-bit (ctest --preset windows64, and windows64.* and both64.* of ctest --preset linux)")
fi
if [ -n "$vm32_reason" ]; then
    wait "$vm32_image" || true
    vm32_status=0
    bash scripts/vm32.sh || vm32_status=$?
    case $vm32_status in
    0) windows_tested+=("32-bit in a virtual machine (ctest --preset windows, and windows.* and both.* of ctest --preset linux)") ;;
    1) exit 1 ;;
    *) windows_not_run+=("$tests32 Reason: $vm32_reason, and the virtual machine: $(tail -1 build/vm32/summary)") ;;
    esac
fi

# Once more built with AddressSanitizer and UndefinedBehaviorSanitizer (Clang),
# with a minute of fuzzing the profile layer.
cmake --preset asan -DBUILD_TESTING=ON
cmake --build --preset asan
ctest --preset asan

# The packages, built twice and checked: the .deb and the Windows .zip, whose
# programs are signed with a throwaway certificate, which package.sh verifies
# them against. Here the signatures must not verify against another
# certificate, even one whose PKCS#12 file carries the signer's certificate
# (as a CA's would); the sums must list every package and match; and the
# signed 64-bit program must run under Wine.
signing=$(mktemp -d)
# test_certificate NAME [CERTIFICATE]: a self-signed code-signing certificate
# and its key in $signing/NAME.p12 (with CERTIFICATE too, when given), under
# the password in $signing/password.
test_certificate() {
    openssl req -x509 -newkey rsa:2048 -noenc -keyout "$signing/$1.key" -out "$signing/$1.pem" -days 1 \
        -subj "/CN=emsgraft test $1" -addext extendedKeyUsage=codeSigning >"$signing/$1.log" 2>&1 &&
        openssl pkcs12 -export -in "$signing/$1.pem" -inkey "$signing/$1.key" ${2:+-certfile "$2"} \
            -passout "file:$signing/password" -out "$signing/$1.p12" >>"$signing/$1.log" 2>&1 ||
        { cat "$signing/$1.log" >&2; return 1; }
    signing_certificate "$signing/$1.p12" "$signing/password" "$signing/$1"
}
signed=""
missing=""
command -v openssl >/dev/null || missing=openssl
command -v osslsigncode >/dev/null || missing=osslsigncode
if [ -z "$missing" ]; then
    openssl rand -hex 16 >"$signing/password"
    test_certificate signer
    test_certificate other "$signing/signer.pem"
    EMSGRAFT_SIGN_PKCS12=$signing/signer.p12 EMSGRAFT_SIGN_PASSWORD_FILE=$signing/password \
        EMSGRAFT_SIGN_TIMESTAMP_URL="" bash scripts/package.sh
    signed=signed
    unzip -q -d "$signing/zip" build/packages/*.zip
    for program in "$signing"/zip/*/x*/emsgraft.exe; do
        verify_signature "$program" "$signing/signer" >/dev/null ||
            { echo "FAIL: $program is not signed with the test certificate" >&2; exit 1; }
        ! verify_signature "$program" "$signing/other" >/dev/null ||
            { echo "FAIL: $program verifies against another certificate" >&2; exit 1; }
    done
    echo "the signed programs do not verify against another certificate"
else
    not_run+=("signing the Windows programs of the .zip. Reason: $(wine_missing_reason "$missing")")
    bash scripts/package.sh
    unzip -q -d "$signing/zip" build/packages/*.zip
fi
listed=$(sed 's/^[0-9a-f]\{64\}  //' build/packages/SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')
packages=$(cd build/packages && printf '%s\n' * | grep -v -x SHA256SUMS | LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "$packages" ] || { echo "FAIL: SHA256SUMS lists $listed; build/packages holds $packages" >&2; exit 1; }
(cd build/packages && sha256sum -c SHA256SUMS)
if [ -n "$windows64_build" ]; then
    cp examples/mapisvc.inf "$signing/mapisvc.inf"
    inf="Z:${signing//\//\\}\\mapisvc.inf"
    # Once more when Wine failed to start it (no output at all), as above.
    for attempt in 1 2; do
        status=0
        WINEPREFIX=$PWD/build/wine64 WINEDEBUG=-all timeout 300 env -u DISPLAY -u WAYLAND_DISPLAY "$wine64_loader" \
            "$signing"/zip/*/x64/emsgraft.exe "$inf" >"$signing/run.txt" 2>&1 </dev/null || status=$?
        [ -s "$signing/run.txt" ] && break
    done
    output=$(tr -d '\r' <"$signing/run.txt")
    [ $status -eq 0 ] && [ "$output" = "Adding MSEMS service information to $inf...Done" ] ||
        { echo "FAIL: the 64-bit program of the .zip under Wine: status $status, output: $output" >&2; exit 1; }
    echo "the ${signed:-unsigned} 64-bit program of the .zip under Wine: $output"
    windows_tested+=("the ${signed:-unsigned} 64-bit program of the .zip (run on the example file)")
else
    windows_not_run+=("the 64-bit program of the .zip, run on the example file. Reason: $windows64_problem")
fi

if [ ${#windows_not_run[@]} -gt 0 ] && [ "${EMSGRAFT_REQUIRE_WINE:-}" = 1 ]; then
    exit 1
fi
