#!/usr/bin/env bash
# Whole-program benchmarks on synthetic databases, with the files in the page cache.
#
#   bench/run.sh [--quick] [--build DIR] [--base DIR] [--shapes "tiled flat ..." | --shapes all]
#                [--sizes "11 273 1200"] [--reps N] [--dir DIR] [--seed N] [--mem-limit MIB]
#                [--timeout SECONDS] [--compare] [--clean]
#
# For each shape and each size (in megabytes) fltgen writes a database under the work folder
# (default /tmp/modeldb-bench; an existing file of the same shape, size and seed is reused),
# checks that it loads whole and without a message, and every command below runs N times on
# it: the median wall time, the peak resident memory, the throughput and the ratios to `cat`
# and `cp` are printed, then each program on the default threads beside the same program on
# one thread, with the check of the threads' promise (peak memory at most 1.15 times the one
# thread's plus 64 MiB, wall time at most the one thread's). At the end come the targets and,
# for all shapes and sizes, one table of the threads against one thread.
# The shapes are fltgen's (bench/terrain.h): tiled (the default: the terrain of tiles), flat,
# deep, wide, palette, middle; "all" is these six. The shape osg, when osgconv is installed
# (Debian openscenegraph: apt-get install openscenegraph), is what that reader's OpenFlight
# writer makes of a grid mesh of about the size: a grid.obj written here, then
# `osgconv grid.obj FILE.flt`, timed and shown in the shape's title.
# Prerequisites: /usr/bin/time (Debian time) and timeout (coreutils); for osgconv and the osg
# shape, Debian openscenegraph: apt-get install --no-install-recommends openscenegraph.
#   cat FILE >/dev/null          reading the file, the floor of every program
#   cp FILE OUT                  reading and writing it
#   write                        a sequential write of the file's size (dd from /dev/zero)
#   recfind SIZE-1 FILE          a full load (the last byte is found after every record)
#   recdump FILE >/dev/null      load and walk
#   recstrip FILE OUT 0          load and write back (opcode 0 names no record type)
#   scenepress FILE OUT.wrl      load, convert and write VRML
#   gltf                         scenepress FILE OUT.glb: load, convert and write binary glTF
#   reccheck FILE                load and check every record (the terrain has warnings only)
#   NAME-1t                      the same six with MODELDB_THREADS=1 (the sequential paths)
#   NAME-base                    the same six from another build (--base DIR), side by side
#   touch-4k / touch-huge        fresh memory of a loaded model's size touched page by page
#   osgconv FILE OUT.osgb        another reader, on the first size of the tiled shape when it is
#                                under 100 MB and osgconv is installed
# The programs run with their default thread count (the hardware threads they may run on, at most
# 8) unless MODELDB_THREADS is set in the environment.
# Every command runs under an address-space limit (--mem-limit, default 60 % of the machine's
# memory, 0 for none) and a time limit (--timeout, default 900 s), so that a program whose
# memory runs away fails alone rather than take a shared machine down; it is then shown as
# failed, with the peak it reached. --compare also runs recdump, recstrip and scenepress once
# on one thread and once on the default threads and compares their outputs. --clean deletes
# each shape's file once its size is measured (the tiled files are kept).
# Programs that are not built are skipped. --quick is the CI mode: one 10 MB file of the tiled
# shape (unless --shapes says otherwise), one repetition. The script fails only when a
# program fails (or differs on threads, with --compare), and only at the end, never on a time.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
base=""
sizes="11 273 1200"
reps=""
work=/tmp/modeldb-bench
seed=1
quick=0
shapes="tiled"
mem_limit=""
timeout_s=900
compare=0
clean=0
usage() {
  echo "usage: $0 [--quick] [--build DIR] [--base DIR] [--shapes \"tiled flat deep wide palette middle osg\" | --shapes all]" >&2
  echo "       [--sizes \"MB ...\"] [--reps N] [--dir DIR] [--seed N] [--mem-limit MIB] [--timeout SECONDS] [--compare] [--clean]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --build) build="$2"; shift 2 ;;
    --base) base="$2"; shift 2 ;;
    --shapes) shapes="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --dir) work="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --mem-limit) mem_limit="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --compare) compare=1; shift ;;
    --clean) clean=1; shift ;;
    *) usage ;;
  esac
done
[ "$shapes" = all ] && shapes="tiled flat deep wide palette middle"
for shape in $shapes; do
  case "$shape" in
    tiled | flat | deep | wide | palette | middle) ;;
    osg) command -v osgconv >/dev/null || { echo "bench/run.sh: the osg shape needs osgconv (Debian openscenegraph)" >&2; exit 2; } ;;
    *) echo "bench/run.sh: no shape $shape (tiled flat deep wide palette middle osg, or all)" >&2; exit 2 ;;
  esac
done
if [ -z "$mem_limit" ]; then
  mem_limit=$(awk '/^MemTotal:/ { printf "%d", $2 * 0.6 / 1024 }' /proc/meminfo)
fi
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
echo "Shapes: $shapes; sizes: $sizes MB; limits per command: $( [ "$mem_limit" -gt 0 ] && echo "$mem_limit MiB of address space" || echo "no memory limit"), $timeout_s s"

# The commands of one size are queued with `add NAME COMMAND...` and run by `run_all`, which
# runs every queued command once per round, $reps rounds: a slow phase of a shared machine
# then falls on every program alike rather than on the one that happens to run. Each command's
# standard output goes to /dev/null; "NAME median_seconds peak_kilobytes" goes to $results,
# or "NAME failed peak_kilobytes REASON" for a command that failed (it is not run again). A
# failing program makes the script fail at the end, except osgconv, another project's reader.
failures=0
# limited COMMAND...: the command under the address-space and time limits, its peak resident
# memory in $work/time.txt (the last line, also when it fails).
limited() {
  (
    [ "$mem_limit" -gt 0 ] && ulimit -v $((mem_limit * 1024))
    exec timeout -k 10 "$timeout_s" /usr/bin/time -f %M -o "$work/time.txt" "$@"
  )
}
names=()
commands=()
add() {
  names+=("$1"); shift
  commands+=("$(printf '%q ' "$@")")
}
run_all() {
  local -A times=() peak=() failed_at=()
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
      status=0
      eval "limited ${commands[$i]}" >/dev/null 2>"$work/stderr.txt" || status=$?
      if [ "$status" != 0 ]; then
        m=$(tail -1 "$work/time.txt" 2>/dev/null | grep -E '^[0-9]+$' || echo 0)
        case "$status" in
          124 | 137) why="timed out after $timeout_s s" ;;
          *) why="exit status $status" ;;
        esac
        grep -q -i -E "bad_alloc|memory" "$work/stderr.txt" && why="$why, out of memory"
        echo "FAILED: $name ($why, peak $((m / 1024)) MiB): ${commands[$i]}" >&2
        tail -5 "$work/stderr.txt" >&2
        [ "$name" = osgconv ] || failures=$((failures + 1))
        peak[$name]=failed
        failed_at[$name]="$m $why"
        rm -f "$work/out.flt" "$work/out.wrl" "$work/out.osgb" "$work/out.bin" "$work"/.out.*
        continue
      fi
      end=$EPOCHREALTIME
      m=$(tail -1 "$work/time.txt")
      times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }') "
      [ "$m" -gt "${peak[$name]:-0}" ] && peak[$name]="$m"
      rm -f "$work/out.flt" "$work/out.wrl" "$work/out.osgb" "$work/out.bin" "$work/out.glb"
    done
  done
  for name in "${names[@]}"; do
    if [ "${peak[$name]:-}" = failed ]; then
      echo "$name failed ${failed_at[$name]}" >>"$results"
      continue
    fi
    printf '%s %s %s\n' "$name" "$(printf '%s\n' ${times[$name]} | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')" "${peak[$name]}" >>"$results"
  done
  names=()
  commands=()
}

# make_osg MB FILE: a grid mesh that the other reader's OpenFlight writer turns into a file of
# about MB megabytes (some 133 bytes a triangle), converted with osgconv; its time and peak
# memory go to $work/osgconv.txt.
make_osg() {
  local n
  n=$(awk -v mb="$1" 'BEGIN { printf "%d", sqrt(mb * 1e6 / 133 / 2) + 1 }')
  awk -v n="$n" 'BEGIN {
    for (y = 0; y < n; y++) for (x = 0; x < n; x++) printf "v %d %d %.4f\n", x * 10, y * 10, 40 * sin(x * 0.021) * cos(y * 0.017)
    for (y = 0; y < n - 1; y++) for (x = 0; x < n - 1; x++) {
      a = y * n + x + 1; printf "f %d %d %d\nf %d %d %d\n", a, a + 1, a + n + 1, a, a + n + 1, a + n } }' >"$work/grid.obj"
  local start=$EPOCHREALTIME
  limited osgconv "$work/grid.obj" "$2" >/dev/null 2>"$work/stderr.txt" || { tail -5 "$work/stderr.txt" >&2; return 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" -v m="$(tail -1 "$work/time.txt")" -v n="$n" \
    'BEGIN { printf "osgconv of a %d x %d grid.obj in %.1f s, peak %.0f MiB", n, n, b - a, m / 1024 }' >"$work/osgconv.txt"
  rm -f "$work/grid.obj"
}

# compare_threads FILE: recdump's listing, recstrip's and scenepress's outputs on one thread
# and on the default threads, byte for byte.
compare_threads() {
  local f="$1" p t out
  for p in recdump recstrip scenepress; do
    [ -x "$tools/$p" ] || continue
    for t in 1 default; do
      out="$work/compare-$t"
      local env=()
      [ "$t" = 1 ] && env=(env MODELDB_THREADS=1)
      local st=0
      {
        case "$p" in
          recdump) limited "${env[@]}" "$tools/recdump" "$f" >"$out" 2>"$out.err" ;;
          recstrip) limited "${env[@]}" "$tools/recstrip" "$f" "$out" 0 >/dev/null 2>"$out.err" ;;
          scenepress) limited "${env[@]}" "$tools/scenepress" "$f" "$out" >/dev/null 2>"$out.err" ;;
        esac
      } || st=$?
      echo "$st" >"$out.status"
    done
    if [ "$(cat "$work/compare-1.status")" != 0 ] || [ "$(cat "$work/compare-default.status")" != 0 ]; then
      echo "compare $p: failed (exit status $(cat "$work/compare-1.status") on one thread, $(cat "$work/compare-default.status") on threads)"
      failures=$((failures + 1))
    elif cmp -s "$work/compare-1" "$work/compare-default" && cmp -s "$work/compare-1.err" "$work/compare-default.err"; then
      echo "compare $p: the same on one thread and on threads"
    else
      echo "compare $p: DIFFERS between one thread and threads"
      failures=$((failures + 1))
    fi
    rm -f "$work"/compare-* "$work"/.compare-*
  done
}

summary=()
smallest=""
for shape in $shapes; do
for mb in $sizes; do
  if [ "$shape" = tiled ]; then
    file="$work/terrain-${mb}mb-s${seed}.flt"
    gen=("$build/bench/fltgen" -s "$mb" -S "$seed" "$work/new.flt")
  else
    file="$work/$shape-${mb}mb-s${seed}.flt"
    gen=("$build/bench/fltgen" --shape "$shape" -s "$mb" -S "$seed" "$work/new.flt")
  fi
  echo
  if [ "$shape" = osg ]; then
    file="$work/osg-${mb}mb.flt"
    [ -f "$file" ] || make_osg "$mb" "$file" || { echo "FAILED: osgconv on a grid of $mb MB" >&2; continue; }
    [ -f "$work/osgconv.txt" ] || echo "osgconv: file reused" >"$work/osgconv.txt"
    echo "== $file: $(stat -c %s "$file") bytes, shape osg, $(cat "$work/osgconv.txt")"
    rm -f "$work/osgconv.txt"
  else
    "${gen[@]}" >"$work/gen.txt"
    # fltgen is fast next to the programs, but a file of the same bytes is kept to spare the disk.
    if [ -f "$file" ] && cmp -s "$file" "$work/new.flt"; then rm "$work/new.flt"; else mv "$work/new.flt" "$file"; fi
    echo "== $(sed "s|$work/new.flt|$file|" "$work/gen.txt")"
  fi
  size=$(stat -c %s "$file")
  # The file must load whole and without a message, or the figures measure something else.
  # The check loads on one thread, the reference, under the same limits as the programs.
  if ! limited env MODELDB_THREADS=1 "$build/bench/fltgen" --verify "$file" 2>"$work/stderr.txt"; then
    echo "FAILED: fltgen --verify $file" >&2
    tail -5 "$work/stderr.txt" >&2
    failures=$((failures + 1))
    continue
  fi
  if [ -s "$work/stderr.txt" ]; then
    echo "FAILED: the library posts messages on $file:" >&2
    head -5 "$work/stderr.txt" >&2
    failures=$((failures + 1))
  fi
  cat "$file" >/dev/null  # into the page cache
  results="$work/results-$shape-$mb.txt"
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
    [ -x "$tools/scenepress" ] && add "gltf$suffix" "${env[@]}" "$tools/scenepress" "$file" "$work/out.glb"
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
  # osgconv reads the first tiled file when it is a small one: on hundreds of megabytes it
  # takes minutes, and its target is set on the small file.
  if [ "$shape" = tiled ] && [ -z "$smallest" ] && [ "$size" -lt 100000000 ] && command -v osgconv >/dev/null; then
    add osgconv osgconv "$file" "$work/out.osgb"
  fi
  if [ "$shape" = tiled ]; then smallest="$mb"; fi
  run_all

  awk -v size="$size" '
    NR == FNR { t[$1] = $2; m[$1] = $3; order[++n] = $1; next }
    END {
      printf "%-11s %9s %9s %9s %8s %8s %8s\n", "program", "median s", "peak MiB", "MB/s", "x cat", "x cp", "mem/file"
      for (i = 1; i <= n; i++) {
        p = order[i]
        if (t[p] == "failed") { printf "%-11s %9s %9.1f  (failed at this peak)\n", p, "FAILED", m[p] / 1024; continue }
        s = t[p] > 0 ? t[p] : 0.001
        printf "%-11s %9.4f %9.1f %9.0f %8.1f %8.1f %8.2f\n", p, t[p], m[p] / 1024, size / 1e6 / s,
               s / (t["cat"] > 0 ? t["cat"] : 0.001), s / (t["cp"] > 0 ? t["cp"] : 0.001), m[p] * 1024 / size
      }
    }' "$results" "$results"
  # The threads against one thread, program by program.
  echo "-- threads against one thread (promise: peak <= 1.15 x one thread's + 64 MiB, time <= one thread's)"
  awk '
    { t[$1] = $2; m[$1] = $3 }
    END {
      printf "%-11s %9s %9s %9s %9s %7s %7s  %s\n", "program", "1t s", "1t MiB", "thr s", "thr MiB", "x time", "x mem", "promise"
      split("recfind recdump recstrip scenepress", ps, " ")
      for (i = 1; i <= 4; i++) {
        p = ps[i]
        if (!(p in t) || !((p "-1t") in t)) continue
        a = t[p "-1t"]; b = t[p]; ma = m[p "-1t"] / 1024; mb = m[p] / 1024
        if (a == "failed" || b == "failed") {
          printf "%-11s %9s %9.1f %9s %9.1f %7s %7s  %s\n", p, a == "failed" ? "FAILED" : sprintf("%.4f", a), ma,
                 b == "failed" ? "FAILED" : sprintf("%.4f", b), mb, "-", "-", "a program failed"
          continue
        }
        memok = mb <= 1.15 * ma + 64; timeok = b <= a
        verdict = memok && timeok ? "met" : "NOT MET (" (memok ? "" : "memory") (memok || timeok ? "" : ", ") (timeok ? "" : "time") ")"
        printf "%-11s %9.4f %9.1f %9.4f %9.1f %7.2f %7.2f  %s\n", p, a, ma, b, mb, b / (a > 0 ? a : 0.001), mb / (ma > 0 ? ma : 0.001), verdict
      }
    }' "$results"
  if [ "$compare" = 1 ]; then compare_threads "$file"; fi
  summary+=("$shape:$mb:$size:$results")
  if [ "$clean" = 1 ] && [ "$shape" != tiled ]; then rm -f "$file"; fi
done
done

# Targets, from the results of each shape and size; the growth target compares consecutive
# sizes of a shape, and osgconv (run on the first size of the tiled shape) is compared with
# scenepress on that size.
echo
echo "== targets"
check() {  # check DESCRIPTION VALUE LIMIT [>=]
  awk -v d="$1" -v v="$2" -v l="$3" -v ge="${4:-}" 'BEGIN {
    ok = ge ? v >= l : v <= l
    printf "%-52s %8.2f %s %-6s %s\n", d, v, ge ? ">=" : "<=", l, ok ? "met" : "NOT MET" }'
}
value() { awk -v p="$2" '$1 == p && $2 != "failed" { print $2, $3 }' "$1"; }
for entry in "${summary[@]}"; do
  IFS=: read -r shape mb size results <<<"$entry"
  label="$mb MB"; [ "$shape" = tiled ] || label="$shape $mb MB"
  osg=$(value "$results" osgconv); sp=$(value "$results" scenepress)
  if [ -n "$osg" ] && [ -n "$sp" ]; then
    check "$label: osgconv / scenepress" "$(awk -v a="${osg%% *}" -v b="${sp%% *}" 'BEGIN{print a/b}')" 100 ">="
  fi
  # The other targets are set for databases of hundreds of megabytes and more, where the
  # few milliseconds of starting a process no longer count.
  [ "$size" -lt 100000000 ] && continue
  read -r cat_t _ < <(value "$results" cat)
  read -r cp_t _ < <(value "$results" cp)
  cat_t=$(awk -v t="$cat_t" 'BEGIN { print (t > 0) ? t : 0.001 }')
  cp_t=$(awk -v t="$cp_t" 'BEGIN { print (t > 0) ? t : 0.001 }')
  for p in recfind recdump recstrip scenepress gltf reccheck; do
    line=$(value "$results" "$p")
    [ -z "$line" ] && continue
    read -r t m <<<"$line"
    case "$p" in
      recfind) check "$label: full load (recfind) / cat" "$(awk -v a="$t" -v b="$cat_t" 'BEGIN{print a/b}')" 4 ;;
      recdump) check "$label: recdump / cat" "$(awk -v a="$t" -v b="$cat_t" 'BEGIN{print a/b}')" 10 ;;
      recstrip) check "$label: recstrip / cp" "$(awk -v a="$t" -v b="$cp_t" 'BEGIN{print a/b}')" 3 ;;
      scenepress) check "$label: scenepress / cat" "$(awk -v a="$t" -v b="$cat_t" 'BEGIN{print a/b}')" 12 ;;
      gltf) check "$label: scenepress to glTF / cat" "$(awk -v a="$t" -v b="$cat_t" 'BEGIN{print a/b}')" 6 ;;
      reccheck)
        read -r load_t _ < <(value "$results" recfind)
        [ -n "$load_t" ] && check "$label: reccheck / full load (recfind)" \
          "$(awk -v a="$t" -v b="$load_t" 'BEGIN{print a/(b > 0 ? b : 0.001)}')" 2 ;;
    esac
    limit=2.5; { [ "$p" = scenepress ] || [ "$p" = gltf ]; } && limit=3
    check "$label: $p peak memory / file size" "$(awk -v a="$m" -v b="$size" 'BEGIN{print a*1024/b}')" "$limit"
  done
done
for ((k = 1; k < ${#summary[@]}; k++)); do
  IFS=: read -r shape1 mb1 size1 r1 <<<"${summary[k - 1]}"
  IFS=: read -r shape2 mb2 size2 r2 <<<"${summary[k]}"
  [ "$shape1" = "$shape2" ] || continue
  label=""; [ "$shape1" = tiled ] || label="$shape1 "
  for p in recfind recdump recstrip scenepress; do
    a=$(value "$r1" "$p"); b=$(value "$r2" "$p")
    [ -z "$a" ] || [ -z "$b" ] && continue
    check "$label$p: time growth $mb1 -> $mb2 MB / size growth" \
      "$(awk -v a="${a%% *}" -v b="${b%% *}" -v s1="$size1" -v s2="$size2" 'BEGIN{print (b/a)/(s2/s1)}')" 1.15
  done
done

# Every shape and size in one table, in Markdown for bench/README.md.
if [ "$shapes" != tiled ]; then
  echo
  echo "== shapes: the default threads against one thread"
  echo "| shape | file MB | program | 1 thread s | 1 thread MiB | threads s | threads MiB | time x | memory x | promise |"
  echo "|---|---:|---|---:|---:|---:|---:|---:|---:|---|"
  for entry in "${summary[@]}"; do
    IFS=: read -r shape mb size results <<<"$entry"
    awk -v shape="$shape" -v size="$size" '
      { t[$1] = $2; m[$1] = $3 }
      END {
        split("recfind recdump recstrip scenepress", ps, " ")
        for (i = 1; i <= 4; i++) {
          p = ps[i]
          if (!(p in t) || !((p "-1t") in t)) continue
          a = t[p "-1t"]; b = t[p]; ma = m[p "-1t"] / 1024; mb = m[p] / 1024
          fa = a == "failed" ? "failed" : sprintf("%.3f", a); fb = b == "failed" ? "failed" : sprintf("%.3f", b)
          if (a == "failed" || b == "failed") {
            printf "| %s | %.0f | %s | %s | %.0f | %s | %.0f | | | a program failed |\n", shape, size / 1e6, p, fa, ma, fb, mb
            continue
          }
          memok = mb <= 1.15 * ma + 64; timeok = b <= a
          verdict = memok && timeok ? "met" : "NOT MET (" (memok ? "" : "memory") (memok || timeok ? "" : ", ") (timeok ? "" : "time") ")"
          printf "| %s | %.0f | %s | %s | %.0f | %s | %.0f | %.2f | %.2f | %s |\n", shape, size / 1e6, p, fa, ma, fb, mb,
                 b / (a > 0 ? a : 0.001), mb / (ma > 0 ? ma : 0.001), verdict
        }
      }' "$results"
  done
fi
rm -f "$work/time.txt" "$work/stderr.txt" "$work/gen.txt"
if [ "$failures" -gt 0 ]; then
  echo "bench/run.sh: $failures failure(s), see FAILED above" >&2
  exit 1
fi
