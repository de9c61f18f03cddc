#!/usr/bin/env bash
# Installs what is missing (Debian 12, as root; stops when packages are
# missing and this is not root), then configures, builds and tests the
# linux, linux-asan and mingw presets (the last under Wine, after
# scripts/mingw_decoders.sh has built the decoders for Windows, followed by
# the command's suites against the Windows command), and runs the
# reliability suites: ThreadSanitizer, valgrind's memcheck over build/linux
# as the linux stage built it, and smoke fuzzing
# (tests/reliability/run_all.sh; FUZZ_SECONDS per fuzz target, default 60).
# Exits non-zero when any suite fails; ends with a summary.
#   bash scripts/test.sh [linux] [linux-asan] [mingw] [reliability]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/deps.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(linux linux-asan mingw reliability)
jobs=$(nproc)

# Without every package some suites could not run at all; stop rather than
# report them as passed.
if ! ensure_packages "${ARCFILTER_ALL_PACKAGES[@]}"; then
    echo "test.sh: stopped before any suite: the packages above are needed by the suites" >&2
    exit 1
fi

declare -A verdict passed failed seconds
run_suite() {
    local preset=$1 log=build/$1-test.log start=$SECONDS
    passed[$preset]=0
    failed[$preset]=0
    echo
    if [ "$preset" = reliability ]; then
        echo "=== reliability: sanitizers, memcheck, smoke fuzzing"
        bash tests/reliability/run_all.sh 2>&1 | tee "$log"
        local status=${PIPESTATUS[0]}
        # run_all.sh ends with one line a step: "NAME passed|FAILED SECONDS"
        passed[$preset]=$(grep -cE ' passed +[0-9]+s$' "$log")
        failed[$preset]=$(grep -cE ' FAILED +[0-9]+s$' "$log")
        if [ "$status" -eq 0 ]; then verdict[$preset]=passed; else verdict[$preset]="tests failed"; fi
        seconds[$preset]=$((SECONDS - start))
        return
    fi
    echo "=== $preset: configure, build, test"
    local configure=()
    # --- mingw: the decoding libraries for Windows -----------------------
    # Cross-built from Debian's source packages first (nothing when they are
    # built already), and the preset configured against their prefix.
    if [ "$preset" = mingw ]; then
        local decoders_start=$SECONDS prefix
        if ! prefix=$(bash scripts/mingw_decoders.sh build/mingw-decoders); then
            verdict[$preset]="decoders failed"
            seconds[$preset]=$((SECONDS - start))
            return
        fi
        echo "decoders for Windows in $((SECONDS - decoders_start))s: $prefix"
        configure=(-DARCFILTER_MINGW_DECODERS="$prefix")
    fi
    # ---------------------------------------------------------------------
    if ! cmake --preset "$preset" "${configure[@]}"; then
        verdict[$preset]="configure failed"
    elif ! cmake --build --preset "$preset"; then
        verdict[$preset]="build failed"
    else
        ctest --preset "$preset" --output-on-failure -j"$jobs" 2>&1 | tee "$log"
        local status=${PIPESTATUS[0]}
        # ctest's closing line: "N% tests passed, F tests failed out of T"
        local line
        line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
        if [ -n "$line" ]; then
            local fail total
            fail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
            total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
            failed[$preset]=$fail
            passed[$preset]=$((total - fail))
        fi
        if [ "$status" -eq 0 ] && [ -n "$line" ]; then
            verdict[$preset]=passed
        else
            verdict[$preset]="tests failed"
        fi
    fi
    seconds[$preset]=$((SECONDS - start))
}

mkdir -p build
for preset in "${presets[@]}"; do
    run_suite "$preset"
done

# With the mingw stage: the command's end-to-end suites, built for Linux,
# against the Windows command it built, under Wine; a suite of its own.
run_windows_command_suites() {
    local name=windows-command log=build/windows-command-test.log start=$SECONDS
    echo
    echo "=== $name: the command's suites against arcfilter.exe under Wine"
    bash tests/cli/windows_command.sh 2>&1 | tee "$log"
    local status=${PIPESTATUS[0]}
    # Each test program's closing lines: "[  PASSED  ] N tests." and, with
    # failures, "[  FAILED  ] N tests, listed below:".
    passed[$name]=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$log" | awk '{n += $1} END {print n + 0}')
    failed[$name]=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$log" | awk '{n += $1} END {print n + 0}')
    if [ "$status" -eq 0 ] && grep -qE '^\[  PASSED  \]' "$log"; then
        verdict[$name]=passed
    else
        verdict[$name]="tests failed"
    fi
    seconds[$name]=$((SECONDS - start))
}
for preset in "${presets[@]}"; do
    if [ "$preset" = mingw ]; then
        run_windows_command_suites
        presets+=(windows-command)
        break
    fi
done

echo
echo "=== Summary"
status=0 total_passed=0 total_failed=0
for preset in "${presets[@]}"; do
    printf '%-12s %-18s %4s passed %4s failed %5ss\n' "$preset" "${verdict[$preset]}" \
        "${passed[$preset]}" "${failed[$preset]}" "${seconds[$preset]}"
    total_passed=$((total_passed + passed[$preset]))
    total_failed=$((total_failed + failed[$preset]))
    [ "${verdict[$preset]}" = passed ] || status=1
done
echo "tests: $total_passed passed, $total_failed failed"
exit $status
