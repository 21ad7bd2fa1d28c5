#!/usr/bin/env bash
# Whole-program benchmarks on synthetic terrain databases, with the files in the page cache.
#
#   bench/run.sh [--quick] [--build DIR] [--base DIR] [--sizes "11 273 1200"] [--reps N] [--dir DIR]
#
# For each size (in megabytes) fltgen writes a database under the work folder (default
# /tmp/modeldb-bench; an existing file of the same size and seed is reused), and every
# command below runs N times on it: the median wall time, the peak resident memory, the
# throughput and the ratios to `cat` and `cp` are printed, then the targets are checked.
#   cat FILE >/dev/null          reading the file, the floor of every program
#   cp FILE OUT                  reading and writing it
#   write                        a sequential write of the file's size (dd from /dev/zero)
#   recfind SIZE-1 FILE          a full load (the last byte is found after every record)
#   recdump FILE >/dev/null      load and walk
#   recstrip FILE OUT 0          load and write back (opcode 0 names no record type)
#   scenepress FILE OUT.wrl      load, convert and write VRML
#   reccheck FILE                load and check every record (the terrain has warnings only)
#   NAME-1t                      the same five with MODELDB_THREADS=1 (the sequential paths)
#   NAME-base                    the same four from another build (--base DIR), side by side
#   touch-4k / touch-huge        fresh memory of a loaded model's size touched page by page
#   osgconv FILE OUT.osgb        another reader, on the first size, when it is installed
# The programs run with their default thread count (the hardware threads they may run on, at most
# 8) unless MODELDB_THREADS is set in the environment.
# Programs that are not built are skipped. --quick is the CI mode: one 10 MB file, one
# repetition. The script fails only when a program fails, never on a time.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
base=""
sizes="11 273 1200"
reps=""
work=/tmp/modeldb-bench
seed=1
quick=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --build) build="$2"; shift 2 ;;
    --base) base="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --dir) work="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    *) echo "usage: $0 [--quick] [--build DIR] [--base DIR] [--sizes \"MB ...\"] [--reps N] [--dir DIR] [--seed N]" >&2; exit 2 ;;
  esac
done
if [ "$quick" = 1 ]; then
  sizes="10"
  reps="${reps:-1}"
fi
reps="${reps:-5}"
if [ -z "$build" ]; then
  for d in build-bench build/release build/ci; do
    if [ -x "$d/bench/fltgen" ]; then build="$d"; break; fi
  done
fi
if [ -z "$build" ] || [ ! -x "$build/bench/fltgen" ]; then
  echo "bench/run.sh: no fltgen found; configure with -DMODELDB_BENCH=ON and build, or pass --build DIR" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "bench/run.sh: /usr/bin/time is needed (Debian package time)" >&2
  exit 2
fi
tools="$build/tools"
mkdir -p "$work"

echo "== machine"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|L2 cache|L3 cache)' | sed 's/  */ /g'
free -g | awk '/^Mem/ {print "Memory: " $2 " GiB"}'
echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Build: $build, repetitions: $reps"

# The commands of one size are queued with `add NAME COMMAND...` and run by `run_all`, which
# runs every queued command once per round, $reps rounds: a slow phase of a shared machine
# then falls on every program alike rather than on the one that happens to run. Each command's
# standard output goes to /dev/null; "NAME median_seconds peak_kilobytes" goes to $results.
# A failing program stops the script, except osgconv, which is another project's reader.
names=()
commands=()
add() {
  names+=("$1"); shift
  commands+=("$(printf '%q ' "$@")")
}
run_all() {
  local -A times=() peak=()
  local round i name start end m
  local n=${#names[@]} k
  for ((round = 0; round < reps; round++)); do
    # Each round starts at another place in the list: a program's time depends on what ran
    # before it (the memory it handed back, the page cache it filled), and the first one
    # after the writes of cp and dd would otherwise meet the coldest memory every time.
    for ((k = 0; k < n; k++)); do
      i=$(( (k + round * n / reps) % n ))
      name="${names[$i]}"
      [ "${peak[$name]:-}" = failed ] && continue
      # Wall time from the shell's microsecond clock (time's own is in hundredths); time
      # gives the peak resident memory.
      start=$EPOCHREALTIME
      if ! eval "/usr/bin/time -f %M -o $work/time.txt ${commands[$i]}" >/dev/null 2>"$work/stderr.txt"; then
        echo "FAILED: $name: ${commands[$i]}" >&2
        tail -5 "$work/stderr.txt" >&2
        [ "$name" = osgconv ] || exit 1
        peak[$name]=failed
        continue
      fi
      end=$EPOCHREALTIME
      read -r m <"$work/time.txt"
      times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') "
      [ "$m" -gt "${peak[$name]:-0}" ] && peak[$name]="$m"
      rm -f "$work/out.flt" "$work/out.wrl" "$work/out.osgb" "$work/out.bin"
    done
  done
  for name in "${names[@]}"; do
    [ "${peak[$name]:-}" = failed ] && continue
    printf '%s %s %s\n' "$name" "$(printf '%s\n' ${times[$name]} | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')" "${peak[$name]}" >>"$results"
  done
  names=()
  commands=()
}

summary=()
smallest=""
for mb in $sizes; do
  file="$work/terrain-${mb}mb-s${seed}.flt"
  "$build/bench/fltgen" -s "$mb" -S "$seed" "$work/new.flt" >"$work/gen.txt"
  # fltgen is fast next to the programs, but a file of the same bytes is kept to spare the disk.
  if [ -f "$file" ] && cmp -s "$file" "$work/new.flt"; then rm "$work/new.flt"; else mv "$work/new.flt" "$file"; fi
  size=$(stat -c %s "$file")
  echo
  echo "== $(sed "s|$work/new.flt|$file|" "$work/gen.txt")"
  "$build/bench/fltgen" --verify "$file"
  cat "$file" >/dev/null  # into the page cache
  results="$work/results-$mb.txt"
  : >"$results"
  add cat cat "$file"
  add cp cp "$file" "$work/out.flt"
  add write dd if=/dev/zero of="$work/out.bin" bs=1M count="$(( (size + 1048575) / 1048576 ))" status=none
  for t in "" 1; do
    suffix=""; env=()
    if [ -n "$t" ]; then suffix="-${t}t"; env=(env MODELDB_THREADS="$t"); fi
    [ -x "$tools/recfind" ] && add "recfind$suffix" "${env[@]}" "$tools/recfind" "$((size - 1))" "$file"
    [ -x "$tools/recdump" ] && add "recdump$suffix" "${env[@]}" "$tools/recdump" "$file"
    [ -x "$tools/recstrip" ] && add "recstrip$suffix" "${env[@]}" "$tools/recstrip" "$file" "$work/out.flt" 0
    [ -x "$tools/scenepress" ] && add "scenepress$suffix" "${env[@]}" "$tools/scenepress" "$file" "$work/out.wrl"
    [ -x "$tools/reccheck" ] && add "reccheck$suffix" "${env[@]}" "$tools/reccheck" "$file"
  done
  if [ -n "$base" ]; then
    add recfind-base "$base/tools/recfind" "$((size - 1))" "$file"
    add recdump-base "$base/tools/recdump" "$file"
    add recstrip-base "$base/tools/recstrip" "$file" "$work/out.flt" 0
    add scenepress-base "$base/tools/scenepress" "$file" "$work/out.wrl"
  fi
  # The floor under a load: fresh memory of the size a loaded model takes (about 2.3 times
  # the file), touched once per 4 KiB page, in plain pages and advised for huge pages.
  if [ -x "$build/bench/memtouch" ]; then
    model_mib=$(( size * 23 / 10 / 1048576 + 1 ))
    add touch-4k "$build/bench/memtouch" "$model_mib"
    add touch-huge "$build/bench/memtouch" "$model_mib" huge
  fi
  if [ -z "$smallest" ] && command -v osgconv >/dev/null; then add osgconv osgconv "$file" "$work/out.osgb"; fi
  smallest="$mb"
  run_all

  awk -v size="$size" '
    NR == FNR { t[$1] = $2; m[$1] = $3; order[++n] = $1; next }
    END {
      printf "%-11s %9s %9s %9s %8s %8s %8s\n", "program", "median s", "peak MiB", "MB/s", "x cat", "x cp", "mem/file"
      for (i = 1; i <= n; i++) {
        p = order[i]; s = t[p] > 0 ? t[p] : 0.001
        printf "%-11s %9.4f %9.1f %9.0f %8.1f %8.1f %8.2f\n", p, t[p], m[p] / 1024, size / 1e6 / s,
               s / (t["cat"] > 0 ? t["cat"] : 0.001), s / (t["cp"] > 0 ? t["cp"] : 0.001), m[p] * 1024 / size
      }
    }' "$results" "$results"
  summary+=("$mb:$size:$results")
done

# Targets, from the results of each size; the growth target compares the last two sizes, and
# osgconv (run on the first size) is compared with scenepress on that size.
echo
echo "== targets"
check() {  # check DESCRIPTION VALUE LIMIT [>=]
  awk -v d="$1" -v v="$2" -v l="$3" -v ge="${4:-}" 'BEGIN {
    ok = ge ? v >= l : v <= l
    printf "%-52s %8.2f %s %-6s %s\n", d, v, ge ? ">=" : "<=", l, ok ? "met" : "NOT MET" }'
}
value() { awk -v p="$2" '$1 == p { print $2, $3 }' "$1"; }
for entry in "${summary[@]}"; do
  IFS=: read -r mb size results <<<"$entry"
  osg=$(value "$results" osgconv); sp=$(value "$results" scenepress)
  if [ -n "$osg" ] && [ -n "$sp" ]; then
    check "$mb MB: osgconv / scenepress" "$(awk -v a="${osg%% *}" -v b="${sp%% *}" 'BEGIN{print a/b}')" 100 ">="
  fi
  # The other targets are set for databases of hundreds of megabytes and more, where the
  # few milliseconds of starting a process no longer count.
  [ "$size" -lt 100000000 ] && continue
  read -r cat_t _ < <(value "$results" cat)
  read -r cp_t _ < <(value "$results" cp)
  cat_t=$(awk -v t="$cat_t" 'BEGIN { print (t > 0) ? t : 0.001 }')
  cp_t=$(awk -v t="$cp_t" 'BEGIN { print (t > 0) ? t : 0.001 }')
  for p in recfind recdump recstrip scenepress reccheck; do
    line=$(value "$results" "$p")
    [ -z "$line" ] && continue
    read -r t m <<<"$line"
    case "$p" in
      recfind) check "$mb MB: full load (recfind) / cat" "$(awk -v a="$t" -v b="$cat_t" 'BEGIN{print a/b}')" 4 ;;
      recstrip) check "$mb MB: recstrip / cp" "$(awk -v a="$t" -v b="$cp_t" 'BEGIN{print a/b}')" 3 ;;
      scenepress) check "$mb MB: scenepress / cat" "$(awk -v a="$t" -v b="$cat_t" 'BEGIN{print a/b}')" 12 ;;
      reccheck)
        read -r load_t _ < <(value "$results" recfind)
        [ -n "$load_t" ] && check "$mb MB: reccheck / full load (recfind)" \
          "$(awk -v a="$t" -v b="$load_t" 'BEGIN{print a/(b > 0 ? b : 0.001)}')" 2 ;;
    esac
    limit=2.5; [ "$p" = scenepress ] && limit=3
    check "$mb MB: $p peak memory / file size" "$(awk -v a="$m" -v b="$size" 'BEGIN{print a*1024/b}')" "$limit"
  done
done
if [ "${#summary[@]}" -ge 2 ]; then
  IFS=: read -r mb1 size1 r1 <<<"${summary[${#summary[@]} - 2]}"
  IFS=: read -r mb2 size2 r2 <<<"${summary[${#summary[@]} - 1]}"
  for p in recfind recdump recstrip scenepress; do
    a=$(value "$r1" "$p"); b=$(value "$r2" "$p")
    [ -z "$a" ] || [ -z "$b" ] && continue
    check "$p: time growth $mb1 -> $mb2 MB / size growth" \
      "$(awk -v a="${a%% *}" -v b="${b%% *}" -v s1="$size1" -v s2="$size2" 'BEGIN{print (b/a)/(s2/s1)}')" 1.15
  done
fi
rm -f "$work/time.txt" "$work/stderr.txt" "$work/gen.txt"
