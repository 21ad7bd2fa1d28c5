#!/usr/bin/env bash
# Mutation check of the six programs under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Makes COUNT files (10000 by default) mutated from the generated seed databases and, when
# ../shared/corpus is there, from its real files: truncations, bit flips, changed record
# lengths and size fields, records removed, repeated or spliced in. Runs every built program
# on each file with a time limit: recdump, recfind at a few positions, recstrip IN OUT 0 (and
# once more leaving out faces and the vertex palette), recmend IN OUT and then recdump on
# what it wrote, reccheck and reccheck --deps, scenepress when it exists. Each run must end
# with exit status 0 or 255 (reccheck also 1, for a file with errors; recmend also 2: written,
# but no face kept), without a signal, a sanitizer report or a hang; a file that recmend wrote
# must load without a message (recdump on it exits with 0 and prints nothing on standard error).
#
#   fuzz/mutate-check.sh [COUNT [JOBS]]      the build goes to build-fuzzsan
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-10000}
jobs=${2:-8}
build=build-fuzzsan

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMODELDB_SANITIZE=ON -DMODELDB_FUZZ=ON \
  -DMODELDB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work=$build/mutate-check
rm -rf "$work"
mkdir -p "$work/files" "$work/failures"
"$build"/fuzz/fuzz_make_seeds "$work/seeds" >/dev/null
bases=("$work"/seeds/model/*.flt)
if [ -d ../shared/corpus ]; then
  while IFS= read -r f; do bases+=("$f"); done < <(find ../shared/corpus -name '*.flt' -size -2M | sort)
fi
"$build"/fuzz/fuzz_mutate "$work/files" 0 "$count" "${bases[@]}"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:max_allocation_size_mb=512:allocator_may_return_null=0:hard_rss_limit_mb=2048
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export BUILD="$build" WORK="$work"

# One file: every program run on it, one line per run: "<program> <verdict>".
check_one() {
  local file=$1 tools=$BUILD/tools out err status size
  local name
  name=$(basename "$file" .flt)
  size=$(stat -c %s "$file")
  run() {
    local program=$1
    shift
    err=$WORK/files/$name.$program.err
    status=0
    timeout 20 "$@" >/dev/null 2>"$err" || status=$?
    local verdict=ok
    if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|Sanitizer' "$err"; then verdict=sanitizer
    elif [ $status -eq 0 ] || [ $status -eq 255 ]; then verdict=ok
    elif [ "$program" = reccheck ] && [ $status -eq 1 ]; then verdict=ok
    elif [ "$program" = recmend ] && [ $status -eq 2 ]; then verdict=ok
    elif [ $status -eq 124 ] || [ $status -eq 137 ]; then verdict=hang
    elif [ $status -gt 128 ]; then verdict=signal
    else verdict="status-$status"
    fi
    if [ $verdict = ok ]; then
      echo "$program exit-$status"
      rm -f "$err"
    else
      echo "$program $verdict"
      cp "$file" "$WORK/failures/"
      echo "$* -> $status" >>"$err"
      mv "$err" "$WORK/failures/"
    fi
  }
  run recdump "$tools/recdump" "$file"
  for pos in 0 $((size / 2)) $((size - 1)) -5; do run recfind "$tools/recfind" "$pos" "$file"; done
  if [ -x "$tools/recstrip" ]; then
    run recstrip "$tools/recstrip" "$file" "$WORK/files/$name.out" 0
    run recstrip "$tools/recstrip" "$file" "$WORK/files/$name.out" 5 67 10
    rm -f "$WORK/files/$name.out"
  fi
  if [ -x "$tools/recmend" ]; then
    run recmend "$tools/recmend" "$file" "$WORK/files/$name.mended"
    if [ $status -eq 0 ] || [ $status -eq 2 ]; then
      local said=$WORK/files/$name.mended.said
      run recmend-output "$tools/recdump" "$WORK/files/$name.mended"
      if [ $status -ne 0 ]; then
        echo "recmend-output unloadable"
        cp "$file" "$WORK/failures/"
      elif ! timeout 20 "$tools/recdump" "$WORK/files/$name.mended" >/dev/null 2>"$said" || [ -s "$said" ]; then
        echo "recmend-output messages"
        cp "$file" "$WORK/failures/"
        mv "$said" "$WORK/failures/$name.mended.said"
      fi
      rm -f "$said"
    fi
    rm -f "$WORK/files/$name.mended"
  fi
  if [ -x "$tools/reccheck" ]; then
    run reccheck "$tools/reccheck" "$file"
    run reccheck "$tools/reccheck" --deps --json "$file"
  fi
  if [ -x "$tools/scenepress" ]; then
    run scenepress "$tools/scenepress" "$file" /dev/null
  fi
  rm -f "$file"
}
export -f check_one

find "$work/files" -name 'm*.flt' | sort | xargs -P "$jobs" -I{} bash -c 'check_one "$1"' _ {} >"$work/results.txt"

echo "files: $count (mutated from ${#bases[@]} bases)"
sort "$work/results.txt" | uniq -c | sort -k2,2 -k3,3 | awk '{printf "  %-10s %-14s %d\n", $2, $3, $1}'
bad=$(grep -vcE ' exit-(0|255)$|^reccheck exit-1$|^recmend exit-2$' "$work/results.txt" || true)
if [ "$bad" -gt 0 ]; then
  echo "FAILED: $bad runs; inputs and reports in $work/failures" >&2
  exit 1
fi
echo "all runs ended with status 0 or 255 (reccheck also 1, recmend also 2), every mended file loads without a message"
