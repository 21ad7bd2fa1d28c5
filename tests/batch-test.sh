#!/usr/bin/env bash
# Runs a batch conversion command of docs/BATCH.md, as written there, on the corpus of
# real-world files and on a tree with a damaged file, and checks what it made.
#
#   batch-test.sh MODE SOURCE_DIR TOOLS_DIR CORPUS_DIR
#
# MODE is the name of the command's block in BATCH.md ("one machine", "shared folder",
# "over ssh"). The ssh commands run against two pretend machines: an ssh stand-in that runs each command in a
# folder of its own. Exits with 77 (skipped) without GNU parallel (and rsync, over ssh) or
# without the corpus.
set -uo pipefail

mode=$1 source_dir=$2 tools=$3
corpus=${MODELDB_CORPUS:-$4}
doc=$source_dir/docs/BATCH.md

if ! command -v parallel >/dev/null; then echo "skipped: no GNU parallel (Debian package parallel)"; exit 77; fi
if [ "$mode" = "over ssh" ] && ! command -v rsync >/dev/null; then echo "skipped: no rsync"; exit 77; fi
if [ ! -d "$corpus" ]; then echo "skipped: no corpus at $corpus"; exit 77; fi

command=$(awk -v mark="<!-- batch: $mode -->" '
    $0 == mark { found = 1; next }
    found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$doc")
if [ -z "$command" ]; then echo "FAILED: no block \"$mode\" in $doc"; exit 1; fi

work=$(mktemp -d /tmp/modeldb-batch-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PATH="$tools:$PATH" HOME="$work/home"
mkdir -p "$HOME"
if [ "$mode" != "one machine" ]; then
    # ssh [options] host command...: the command runs in remotes/host, which is its home.
    cat >"$work/ssh" <<'STAND_IN'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do
    case "$1" in
        -l|-p|-o|-S|-i|-F|-c|-m|-O|-e|-b|-E|-J|-L|-R|-D|-W|-w) shift 2 ;;
        --) shift; break ;;
        -*) shift ;;
        *) break ;;
    esac
done
host=$1; shift
[ "${1:-}" = "--" ] && shift
mkdir -p "$FAKE_REMOTES/$host"
# As sshd does: HOME and SHELL from the account, whatever the caller's environment holds
# (GNU parallel's remote worker starts each job with $SHELL).
cd "$FAKE_REMOTES/$host" && HOME="$FAKE_REMOTES/$host" SHELL=/bin/bash exec bash -c "$*"
STAND_IN
    chmod +x "$work/ssh"
    export FAKE_REMOTES="$work/remotes" PARALLEL="--ssh $work/ssh"
fi

failed=0
fail() { failed=1; echo "FAILED: $*"; }

# run SRC DST: the documented command, its standard error kept.
run() {
    (src=$1 dst=$2; eval "$command") >"$work/run.out" 2>"$work/run.err"
}

# ---- the corpus: every database converted, every other file copied -----------------

out=$work/out
if ! run "$corpus" "$out"; then
    fail "the command failed on $corpus"; sed 's/^/    /' "$work/run.err"
fi
(cd "$corpus" && find . -type f -printf '%P\n' | sed -E 's/\.[fF][lL][tT]$/.wrl/' | sort) >"$work/expected"
(cd "$out" && find . -type f -printf '%P\n' | sort) >"$work/made"
diff "$work/expected" "$work/made" >"$work/diff" || { fail "the output tree differs from the input's layout"; cat "$work/diff"; }
documents=0 copies=0
while IFS= read -r -d '' f; do
    rel=${f#"$corpus"/}
    case "$rel" in
        *.[fF][lL][tT])
            documents=$((documents + 1))
            scenepress "$f" "$work/alone.wrl" 2>/dev/null
            cmp -s "$work/alone.wrl" "$out/${rel%.*}.wrl" || fail "$rel: the document differs from scenepress's own"
            ;;
        *)
            copies=$((copies + 1))
            cmp -s "$f" "$out/$rel" || fail "$rel: not copied as it is"
            ;;
    esac
done < <(find "$corpus" -type f -print0)
logged=$(awk -F'\t' 'NR > 1 && $7 == 0 && $8 == 0' "$out.log" | wc -l)
[ "$logged" -eq "$documents" ] || fail "the job log has $logged successful jobs for $documents databases"
[ "$documents" -gt 0 ] || fail "no databases in $corpus"
if [ "$mode" = "over ssh" ]; then
    hosts=$(awk -F'\t' 'NR > 1 { print $2 }' "$out.log" | sort -u | tr '\n' ' ')
    [ "$hosts" = "alpha beta " ] || fail "jobs ran on '$hosts', not on both machines"
    left=$(find "$work/remotes" -name '*.flt' -o -name '*.wrl' | wc -l)
    [ "$left" -eq 0 ] || fail "$left files left on the machines"
elif [ "$mode" = "shared folder" ]; then
    awk -F'\t' 'NR > 1 { print $2 }' "$out.log" | grep -qx -e alpha -e beta || fail "no job ran on the other machines"
fi
echo "$mode: $documents documents, $copies other files"

# ---- a damaged database fails the run loudly; the others are still converted --------

bad=$work/bad
mkdir -p "$bad/tiles"
cp "$corpus/osg/cube.flt" "$bad/tiles/good.flt" 2>/dev/null || cp "$(find "$corpus" -name '*.flt' | head -1)" "$bad/tiles/good.flt"
printf 'not an OpenFlight file' >"$bad/tiles/broken.flt"
if run "$bad" "$work/bad-out"; then
    fail "a damaged file did not fail the run"
else
    grep -q '^batch: these conversions failed:$' "$work/run.err" || fail "no list of the failed conversions"
    grep -q '^  scenepress tiles/broken.flt ' "$work/run.err" || fail "the failed file is not named"
    grep -q 'Error: Couldn.t load Open Flight file "tiles/broken.flt"' "$work/run.err" ||
        fail "scenepress's message about the file is not shown"
    [ -f "$work/bad-out/tiles/good.wrl" ] || fail "the sound file was not converted"
    [ ! -e "$work/bad-out/tiles/broken.wrl" ] || fail "the damaged file left a document"
fi
[ "$failed" -eq 0 ] && echo "$mode: passed"
exit "$failed"
