#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with Debian's clang (installed on
# request by scripts/install.sh --fuzz) and runs one of them.
#
#   scripts/fuzz.sh build                 # build every target into build-fuzz/
#   scripts/fuzz.sh run NAME [SECONDS] [libFuzzer options...]
#
# NAME is json_fuzz or bundle_fuzz. A run starts from the seed corpus in
# tests/fuzz/corpus/ (json/, bundle/), keeps what it learns in
# build-fuzz/corpus/NAME, and writes crashing inputs to build-fuzz/artifacts/NAME/
# and worker logs to build-fuzz/logs/NAME/. Copy each crashing input into
# tests/fuzz/regressions/ (json/ or bundle/): the unit test FuzzInputs replays
# them beside the seeds.
#
#   scripts/fuzz.sh model [options...]     # the model-file mutation fuzzer
#   scripts/fuzz.sh arguments [options...] # the argument fuzzer of _lintara
#   scripts/fuzz.sh signals [options...]   # signals during computing calls
#   scripts/fuzz.sh threads [options...]   # documents shared with running calls
#   scripts/fuzz.sh exits [options...]     # the interpreter's exit with daemon threads
#   scripts/fuzz.sh allocations [options...] # each C++ allocation of every entry point failing
#   scripts/fuzz.sh asan-build             # library, model tests and _lintara
#                                          # with ASan+UBSan into build-asan/
#
# The model fuzzer (tests/fuzz/model_fuzz.py; --help for its options, and
# tests/fuzz/README.md) mutates valid fixture bundles of every model family and
# loads and runs each mutant through _lintara in a child process, against
# build/ or, with --asan, build-asan/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$root/${FUZZ_BUILD_DIR:-build-fuzz}
CXX=${FUZZ_CXX:-clang++-14}
targets=(json_fuzz bundle_fuzz)

build() {
  command -v "$CXX" >/dev/null || scripts/install.sh --fuzz
  mkdir -p "$out/obj"
  local flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Iinclude -I.
               -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  local objects=()
  for source in bundle/*.cpp document/*.cpp; do
    local object="$out/obj/$(basename "${source%.cpp}").o"
    if [ ! -f "$object" ] || [ "$source" -nt "$object" ]; then
      "$CXX" "${flags[@]}" -c "$source" -o "$object"
    fi
    objects+=("$object")
  done
  for name in "${targets[@]}"; do
    "$CXX" "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/$name.cpp" "${objects[@]}" \
      $(pkg-config --libs icu-uc icu-i18n) -o "$out/$name"
  done
}

case "${1:-}" in
  build) build ;;
  run)
    name=${2:?"name a target: ${targets[*]}"}
    seconds=${3:-600}
    shift $(($# < 3 ? $# : 3))
    [ -x "$out/$name" ] || build
    mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "$out/logs/$name"
    # With -jobs=N libFuzzer writes its workers' logs to the current directory.
    cd "$out/logs/$name"
    exec "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/artifacts/$name/" "$@" \
      "$out/corpus/$name" "$root/tests/fuzz/corpus/${name%_fuzz}"
    ;;
  model)
    shift
    exec "${PYTHON:-python3}" "$root/tests/fuzz/model_fuzz.py" "$@"
    ;;
  arguments)
    shift
    exec "${PYTHON:-python3}" "$root/tests/fuzz/argument_fuzz.py" "$@"
    ;;
  signals)
    shift
    exec "${PYTHON:-python3}" "$root/tests/fuzz/signal_fuzz.py" "$@"
    ;;
  threads)
    shift
    exec "${PYTHON:-python3}" "$root/tests/fuzz/thread_fuzz.py" "$@"
    ;;
  exits)
    shift
    exec "${PYTHON:-python3}" "$root/tests/fuzz/exit_fuzz.py" "$@"
    ;;
  allocations)
    shift
    exec "${PYTHON:-python3}" "$root/tests/fuzz/allocation_fuzz.py" "$@"
    ;;
  asan-build)
    BUILD_DIR=build-asan BUILD_TARGETS="${BUILD_TARGETS:-lintara_model_tests _lintara}" \
      JOBS=${JOBS:-2} "$root/scripts/build.sh" -DLINTARA_SANITIZE=ON
    ;;
  *) sed -n '2,27p' "$0"; exit 2 ;;
esac
