#!/usr/bin/env bash
# Builds the package with AddressSanitizer + UBSan into .venv-fuzz and runs each fuzz
# harness (fuzz/fuzz_*.py) for the given time, all harnesses in parallel.
# Usage: tools/run-fuzz.sh [seconds-per-harness] [harness...]   (default 60, all)
# Exits non-zero on a finding; the input that triggered it is kept in build/fuzz-findings/.
# QNBT_FUZZ_JOBS=N runs N processes per harness on one shared corpus (default 1);
# QNBT_FUZZ_CXX= (empty) forces the GCC build without native coverage.
#
# With clang (installed through apt-get when missing and running as root) the native
# code is built with libFuzzer's coverage instrumentation, so the fuzzer is guided by
# the C++ code's branches. Without clang the GCC sanitizer build is fuzzed with Python-
# level guidance only. Without atheris (no wheel for this interpreter) a plain mutation
# loop (fuzz/fuzzlib.py) stands in. The script says which setup it uses.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
secs="${1:-60}"; shift || true
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(load snbt roundtrip walk json view)

find_clang() {
  for c in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then command -v "$c"; return 0; fi
  done
  return 1
}
if [ "${QNBT_FUZZ_CXX+set}" = set ]; then cxx="$QNBT_FUZZ_CXX"; else cxx="$(find_clang || true)"; fi
if [ -z "$cxx" ] && [ "${QNBT_FUZZ_CXX+set}" != set ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "== installing clang for coverage-guided fuzzing"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang) \
    >/dev/null 2>&1 || echo "   (apt-get could not install clang)"
  cxx="$(find_clang || true)"
fi

py="$(bash tools/find-python.sh 3.12)"
venv="$root/.venv-fuzz"
if ! "$venv/bin/python" -c 'import numpy, mutf8, scikit_build_core, hypothesis' >/dev/null 2>&1; then
  "$py" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q scikit-build-core ninja cmake "numpy>=2" mutf8 pytest hypothesis
fi
engine=atheris
if ! "$venv/bin/python" -c 'import atheris' >/dev/null 2>&1; then
  "$venv/bin/python" -m pip install -q atheris >/dev/null 2>&1 || engine=plain
fi

asan_env=(PYTHONMALLOC=malloc UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
          ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=32:malloc_context_size=20)
if [ -n "$cxx" ]; then
  echo "== sanitizer build with $cxx and libFuzzer coverage ($engine)"
  bdir="build/fuzz-clang"
  CXX="$cxx" "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps . \
    -Ccmake.build-type=Debug "-Ccmake.define.QNBT_SANITIZE=address,undefined,fuzzer-no-link" \
    -Cbuild-dir="$bdir"
  # One preloaded library with the ASan runtime and libFuzzer, so the coverage
  # counters of the extension modules reach the fuzzer (atheris uses it when present).
  rt="$("$cxx" -print-file-name=libclang_rt.asan-x86_64.a)"
  fz="$("$cxx" -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)"
  cxxrt="$("$cxx" -print-file-name=libclang_rt.asan_cxx-x86_64.a)"
  preload="$root/$bdir/asan_with_fuzzer.so"
  if [ ! -f "$preload" ] || [ "$rt" -nt "$preload" ]; then
    tmp="$(mktemp -d)"
    cp "$rt" "$tmp/asan.a" && ar d "$tmp/asan.a" asan_preinit.cpp.o 2>/dev/null || true
    "$cxx" -shared -o "$preload" -Wl,--whole-archive "$tmp/asan.a" "$cxxrt" "$fz" \
      -Wl,--no-whole-archive -lpthread -ldl -lrt -lm
    rm -rf "$tmp"
  fi
  [ "$engine" = atheris ] || preload="$("$cxx" -print-file-name=libclang_rt.asan-x86_64.so)"
else
  echo "== no clang: GCC sanitizer build, fuzzing without native coverage ($engine)"
  bdir="build/fuzz-gcc"
  "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps . \
    -Ccmake.build-type=Debug -Ccmake.define.QNBT_SANITIZE=address,undefined -Cbuild-dir="$bdir"
  preload="$(gcc -print-file-name=libasan.so)"
fi
run() { env LD_PRELOAD="$preload" "${asan_env[@]}" QNBT_FUZZ_ENGINE="$engine" "$venv/bin/python" "$@"; }

corpus="$root/build/fuzz-corpus"
findings="$root/build/fuzz-findings"
logs="$root/build/fuzz-logs"
mkdir -p "$findings" "$logs"
(cd "$root/build" && run "$root/fuzz/make_corpus.py" "$corpus") | sed 's/^/   /'

jobs="${QNBT_FUZZ_JOBS:-1}"
pids=()
names=()
for h in "${harnesses[@]}"; do
  mkdir -p "$corpus/$h"
  for j in $(seq 1 "$jobs"); do
    log="$logs/$h.log"; [ "$jobs" = 1 ] || log="$logs/$h-$j.log"
    (cd "$root/build" && run "$root/fuzz/fuzz_$h.py" "$corpus/$h" -max_total_time="$secs" \
       -max_len=16384 -timeout=60 -rss_limit_mb=6144 -malloc_limit_mb=1024 \
       -artifact_prefix="$findings/$h-" -print_final_stats=1 >"$log" 2>&1) &
    pids+=($!)
    names+=("$h:$log")
  done
done
status=0
declare -A total
for i in "${!pids[@]}"; do
  h="${names[$i]%%:*}"; log="${names[$i]#*:}"
  if wait "${pids[$i]}"; then rc=0; else rc=$?; fi
  runs="$(grep -Eo 'stat::number_of_executed_units: [0-9]+|^Done [0-9]+ runs' "$log" \
          | grep -Eo '[0-9]+' | tail -1 || true)"
  total[$h]=$(( ${total[$h]:-0} + ${runs:-0} ))
  if [ "$rc" != 0 ]; then
    status=1
    echo "== fuzz_$h: FINDING (exit $rc) after ${runs:-?} inputs; log $log"
    grep -E -A40 'ERROR: AddressSanitizer|runtime error|Uncaught Python exception|Traceback|ERROR: libFuzzer' \
      "$log" | head -80 || tail -40 "$log"
    ls "$findings"/"$h"-* 2>/dev/null | sed 's/^/   input: /' || true
  fi
done
for h in "${harnesses[@]}"; do echo "== fuzz_$h: ${total[$h]} inputs in $jobs process(es)"; done
[ "$status" = 0 ] && echo "== no finding" || echo "== FINDINGS: see above"
exit "$status"
