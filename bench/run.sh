#!/usr/bin/env bash
# vosket benchmark: index build, search and list against find, bfs, fdfind,
# plocate and grep on generated trees.  See bench/README.md.
#
#   bench/run.sh [S] [L] [all] [--cold] [watch] [finder] [shapes]
#
# Default is the large tree L.  --cold adds a cold-cache build case (root
# only; slow); watch adds the watcher's case (bench/watch.py: latency, idle
# cost and a burst, under fanotify and inotify; about 6 minutes a tree); finder adds
# the finder's case (bench/finder.py: each key of a typed run on a pseudo-terminal, beside
# fzf fed by vosket --paths0 and by fdfind -0; fzf is installed as root when missing);
# shapes adds the reusing rebuild against the full walk on a chain 3,000
# directories deep and on a directory of a million files.
# Environment:
#   BUILD       vosket build directory    (default: <repo>/build-bench)
#   BENCH_DATA  trees, databases, results (default: /var/tmp/vosket-bench)
#   VOSKET      use this vosket binary instead of building one
#   SEED        tree seed                 (default: 1)
#   RUNS        exact hyperfine run count for every case (default: automatic)
#   ROUNDS      rounds of the one-core walks run in turns (default: 15)
#   WALK1_SRC   the bare walk's source (default: ../shared/bench/walk1.cpp beside the
#               repository, where the project keeps it)
set -euo pipefail

usage() { echo "usage: $0 [S] [L] [all] [--cold] [watch] [finder] [shapes]"; }

sizes=() cold=0 watch=0 finder=0 shapes=0
for a in "$@"; do
    case $a in
        S | L) sizes+=("$a") ;;
        all) sizes=(S L) ;;
        --cold) cold=1 ;;
        watch) watch=1 ;;
        shapes) shapes=1 ;;
        finder) finder=1 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 1 ;;
    esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(L)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(dirname "$here")
BUILD=${BUILD:-$src/build-bench}
BENCH_DATA=${BENCH_DATA:-/var/tmp/vosket-bench}
SEED=${SEED:-1}
RUNS=${RUNS:-}
ROUNDS=${ROUNDS:-15}

say() { printf '== %s\n' "$*" >&2; }
die() { printf 'run.sh: %s\n' "$*" >&2; exit 3; }

# Commands are kept as strings (hyperfine -N splits them like a shell), so
# paths must be plain.
for p in "$BUILD" "$BENCH_DATA" ${VOSKET:+"$VOSKET"}; do
    [[ $p =~ ^[A-Za-z0-9_./+-]+$ ]] || die "path with unusual characters: $p"
done

# ---- tools -----------------------------------------------------------------

missing=()
have() { command -v "$1" >/dev/null 2>&1; }
have hyperfine || missing+=(hyperfine)
have bfs || missing+=(bfs)
have fdfind || missing+=(fd-find)
{ have plocate && [ -x /usr/sbin/updatedb.plocate ]; } || missing+=(plocate)
[ -x /usr/bin/time ] || missing+=(time)
have taskset || missing+=(util-linux)
have python3 || missing+=(python3)
have g++ || missing+=(g++)
if [ -z "${VOSKET:-}" ]; then
    have cmake || missing+=(cmake)
    have ninja || missing+=(ninja-build)
fi
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        die "missing packages: ${missing[*]} (apt-get install ${missing[*]})"
    fi
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" ||
        { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
fi
updatedb=/usr/sbin/updatedb.plocate

# ---- build -----------------------------------------------------------------

mkdir -p "$BUILD" "$BENCH_DATA"
if [ -n "${VOSKET:-}" ]; then
    vosket=$VOSKET
else
    say "building vosket (Release) in $BUILD"
    cmake -S "$src" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSKET_TESTS=OFF \
        >"$BUILD/bench-cmake.log" ||
        die "cmake failed, see $BUILD/bench-cmake.log"
    ninja -C "$BUILD" vosket >&2 || die "cannot build target vosket"
    vosket=$BUILD/vosket
    [ -x "$vosket" ] || vosket=$(find "$BUILD" -type f -name vosket -perm -u+x | head -n1)
    [ -n "$vosket" ] || die "no vosket binary under $BUILD"
fi
[ -x "$vosket" ] || die "not executable: $vosket"
gentree=$BUILD/gentree
if [ ! -x "$gentree" ] || [ "$here/gentree.cc" -nt "$gentree" ]; then
    say "building gentree"
    g++ -std=c++20 -O2 -pthread -o "$gentree" "$here/gentree.cc"
fi
# The lean walk that does the index's own work and nothing else (bench/floor.cc): each
# directory sorted, the names escaped, the stamps and the digest written, the files synced.
floor=$BUILD/floor
if [ ! -x "$floor" ] || [ "$here/floor.cc" -nt "$floor" ]; then
    say "building floor"
    g++ -std=c++20 -O2 -o "$floor" "$here/floor.cc"
fi
# The bare walk (getdents and the two files written; no stat, sort or sync): the floor the
# one-core builds are measured against. Without its source those cases are left out.
WALK1_SRC=${WALK1_SRC:-}
for c in "$src/../shared/bench/walk1.cpp" "$src/../../shared/bench/walk1.cpp"; do
    [ -n "$WALK1_SRC" ] || [ ! -f "$c" ] || WALK1_SRC=$c
done
walk1=
if [ -n "$WALK1_SRC" ] && [ -f "$WALK1_SRC" ]; then
    walk1=$BUILD/walk1
    if [ ! -x "$walk1" ] || [ "$WALK1_SRC" -nt "$walk1" ]; then
        say "building walk1 from $WALK1_SRC"
        g++ -std=c++20 -O2 -o "$walk1" "$WALK1_SRC"
    fi
fi

# ---- trees -----------------------------------------------------------------

declare -A nfiles=([T]=20 [S]=100000 [L]=1000000)
declare -A ndirs=([T]=3 [S]=10000 [L]=100000)

# make_tree NAME: $BENCH_DATA/NAME is the drive root, NAME.info the summary.
# A tree is made again when the seed or the generator's source changes.
gensum=$(sha1sum <"$here/gentree.cc" | cut -d' ' -f1)
make_tree() {
    local t=$BENCH_DATA/$1
    if [ -d "$t" ] && grep -qx "seed $SEED" "$t.info" 2>/dev/null &&
        grep -qx "source $gensum" "$t.info"; then
        return
    fi
    say "generating tree $1 (${nfiles[$1]} files, ${ndirs[$1]} directories, seed $SEED)"
    rm -rf "$t" "$t.tmp" "$t.info" "$t.plocate.db"
    "$gentree" "$t.tmp" "${nfiles[$1]}" "${ndirs[$1]}" "$SEED" >"$t.info.tmp"
    mv "$t.tmp" "$t"
    { sed "s|^root .*|root $t|" "$t.info.tmp" && echo "source $gensum"; } >"$t.info"
    rm -f "$t.info.tmp"
}
make_tree T
for s in "${sizes[@]}"; do make_tree "$s"; done

# Plocate database for the list case (the build case writes its own).
updatedb_cmd() {  # updatedb_cmd ROOT DB
    echo "$updatedb -l no --prune-bind-mounts no --prunefs '' --prunenames '' --prunepaths '' -U $1 -o $2"
}
for s in "${sizes[@]}"; do
    t=$BENCH_DATA/$s
    if [ ! -s "$t.plocate.db" ] || [ "$t.info" -nt "$t.plocate.db" ]; then
        say "plocate database for $s"
        eval "$(updatedb_cmd "$t" "$t.plocate.db")"
    fi
done

# ---- measuring -------------------------------------------------------------

# The change between two reusing rebuilds: adds the files a list names, or removes them
# when the first is there.
cat >"$BENCH_DATA/toggle.sh" <<'EOF'
if [ -e "$(head -n1 "$1")" ]; then xargs -d '\n' rm -f <"$1"; else xargs -d '\n' touch <"$1"; fi
EOF

out=$BENCH_DATA/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
export LC_ALL=C
cd "$BENCH_DATA"  # outside every drive root, so the first drive is current

# group ID OUTPUT [hyperfine options] -- NAME CMD [NAME CMD ...]
# Times the commands side by side with hyperfine, then takes each one's peak
# RSS with GNU time (largest of three runs).  OUTPUT is "pipe" or a file.
group() {
    local id=$1 output=$2
    shift 2
    local opts=()
    while [ "$1" != -- ]; do opts+=("$1"); shift; done
    shift
    local cmds=("$@") args=() i
    for ((i = 0; i < ${#cmds[@]}; i += 2)); do args+=(-n "${cmds[i]}" "${cmds[i + 1]}"); done
    say "$id"
    mkdir -p "$(dirname "$out/$id")"
    echo "$id" >>"$out/groups.txt"
    hyperfine -N -i ${RUNS:+--runs "$RUNS"} "${opts[@]}" --output="$output" \
        --export-json "$out/$id.json" "${args[@]}" >&2
    local argv kib max
    for ((i = 0; i < ${#cmds[@]}; i += 2)); do
        eval "argv=(${cmds[i + 1]})"
        max=0
        for _ in 1 2 3; do
            if [ "$output" = pipe ]; then
                /usr/bin/time -f %M -o "$out/time.tmp" "${argv[@]}" </dev/null | cat >/dev/null || true
            else
                /usr/bin/time -f %M -o "$out/time.tmp" "${argv[@]}" </dev/null >"$output" || true
            fi
            kib=$(tail -n1 "$out/time.tmp")
            [[ $kib =~ ^[0-9]+$ ]] && [ "$kib" -gt "$max" ] && max=$kib
        done
        printf '%s\t%s\t%s\n' "$id" "${cmds[i]}" "$max" >>"$out/peak.tsv"
    done
    rm -f "$out/time.tmp"
}

# check WHAT EXPECTED CMD...: one run, to catch a broken binary before timing it.
check() {
    local what=$1 want=$2 rc=0
    shift 2
    "$@" </dev/null >"$out/check.out" 2>&1 || rc=$?
    if [ "$rc" -ne "$want" ]; then
        printf 'WARNING: %s: exit status %s, expected %s\n' "$what" "$rc" "$want" | tee -a "$out/notes.txt" >&2
    fi
}

# record KEY VALUE: a fact about tree $s for the table.
record() { printf '%s\t%s\t%s\n' "$s" "$1" "$2" >>"$out/info.tsv"; }
# field KEY: a value from the generator's summary of tree $t.
field() { grep "^$1 " "$t.info" | cut -d' ' -f2; }

tiny=$BENCH_DATA/T
VOSKET_DRIVES=C=$tiny check "index tiny tree" 2 "$vosket" m ZZQQXJ
drop="sh -c 'sync; echo 3 >/proc/sys/vm/drop_caches'"
cores=$(nproc)

for s in "${sizes[@]}"; do
    t=$BENCH_DATA/$s
    names=$t/FINDFIL2.DAT
    export VOSKET_DRIVES=C=$t
    record entries $(($(field files) + $(field dirs)))
    record txt_names "$(field txt_files)"

    check "$s: vosket m ZZQQXJ" 2 "$vosket" m ZZQQXJ
    [ -s "$names" ] || die "$s: vosket m left no $names"
    check "$s: vosket QMODEM" 0 "$vosket" QMODEM
    check "$s: vosket ZZQQXJ" 2 "$vosket" ZZQQXJ
    LC_ALL=C.UTF-8 check "$s: vosket ZZQQXS, UTF-8" 2 "$vosket" ZZQQXS
    LC_ALL=C.UTF-8 check "$s: vosket ЖЩЮЯЪЭ, UTF-8" 2 "$vosket" ЖЩЮЯЪЭ
    check "$s: vosket l .TXT" 0 "$vosket" l .TXT
    record list_lines "$(grep -c -i -F .txt "$out/check.out")"
    record plocate_count "$(plocate -c -i -d "$t.plocate.db" .TXT)"

    scratch=$t.updatedb.db
    upd="sh -c \"rm -f $scratch; exec $(updatedb_cmd "$t" "$scratch")\""
    build_opts=(--warmup 1 --min-runs 5)
    [ "$s" = S ] && build_opts=(--warmup 2)
    [ -z "$RUNS" ] || build_opts=(--warmup 1)  # group passes RUNS itself
    # A build case is a full walk: a rebuild would otherwise read again only what changed.
    full="env VOSKET_FULL_WALK=1"
    bare=()
    # walk1 --statx: the bare walk and the one look-up a subdirectory that a walk honouring
    # read-only directories and mount points needs, the floor of a correct full walk.
    [ -z "$walk1" ] || {
        mkdir -p "$t.walk1"
        bare=("walk1" "taskset -c 0 $walk1 $t $t.walk1"
            "walk1 --statx" "taskset -c 0 $walk1 $t $t.walk1 --statx")
    }
    # The same walk with the index's work: what no full walk of vosket can go below.
    mkdir -p "$t.floor"
    floors=("floor, sorted" "taskset -c 0 $floor $t $t.floor --sort --escape"
        "floor" "taskset -c 0 $floor $t $t.floor --sort --escape --stamps --digest --sync")

    group "$s/build-1core" pipe "${build_opts[@]}" -- \
        "vosket m ZZQQXJ" "$full taskset -c 0 $vosket m ZZQQXJ" \
        "find" "taskset -c 0 find $t -printf '%f\n'" \
        "bfs" "taskset -c 0 bfs $t" \
        "fdfind -u" "taskset -c 0 fdfind -u . $t" \
        "updatedb" "taskset -c 0 $upd" \
        "${bare[@]}" "${floors[@]}"

    # The three one-core walks the goals set side by side, once more in turns (a run of
    # each a round, bench/interleaved.py): on a shared machine the load moves a command's
    # runs taken together by more than these walks differ.
    if [ -n "$walk1" ]; then
        say "$s/build-1core, interleaved"
        python3 "$here/interleaved.py" "$ROUNDS" "$out/interleaved.tsv" "$s/build-1core" \
            "vosket m ZZQQXJ" "$full taskset -c 0 $vosket m ZZQQXJ" \
            "walk1 --statx" "taskset -c 0 $walk1 $t $t.walk1 --statx" \
            "floor" "taskset -c 0 $floor $t $t.floor --sort --escape --stamps --digest --sync"
    fi

    group "$s/build-${cores}cores" pipe "${build_opts[@]}" -- \
        "vosket m ZZQQXJ" "$full $vosket m ZZQQXJ" \
        "fdfind -u" "fdfind -u . $t"

    # Rebuilds that reuse: nothing changed since the last one, then entries added or
    # removed in 1% of the directories, spread over the tree (one file each, added by one
    # run's preparation and removed by the next). plocate's updatedb reuses its database.
    reused=$t.reuse.db
    eval "$(updatedb_cmd "$t" "$reused")"
    "$vosket" m ZZQQXJ </dev/null >/dev/null || true  # stamps for the rebuilds to use
    changes=$t.change
    find "$t" -type d -not -path '*/.*' | awk 'NR % 100 == 0' | sed 's|$|/ZZREUSE.TMP|' >"$changes"
    toggle="sh $BENCH_DATA/toggle.sh $changes"
    reuse_upd=$(updatedb_cmd "$t" "$reused")

    group "$s/reuse-1core" pipe "${build_opts[@]}" -- \
        "vosket m, nothing changed" "taskset -c 0 $vosket m ZZQQXJ" \
        "updatedb, reusing" "taskset -c 0 $reuse_upd" \
        "${bare[@]}"

    group "$s/reuse-${cores}cores" pipe "${build_opts[@]}" -- \
        "vosket m, nothing changed" "$vosket m ZZQQXJ"

    group "$s/reuse-1pct" pipe "${build_opts[@]}" --prepare "$toggle" -- \
        "vosket m, 1% changed" "taskset -c 0 $vosket m ZZQQXJ" \
        "updatedb, reusing" "taskset -c 0 $reuse_upd"
    xargs -d '\n' rm -f <"$changes"

    if [ "$cold" = 1 ]; then
        if [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ]; then
            cold_runs=(--runs 5)
            [ -z "$RUNS" ] || cold_runs=()  # group passes RUNS itself
            group "$s/build-cold" pipe --prepare "$drop" "${cold_runs[@]}" -- \
                "vosket m ZZQQXJ" "$vosket m ZZQQXJ" \
                "fdfind -u" "fdfind -u . $t"
        else
            echo "cold cache case skipped: needs root and a writable /proc/sys/vm/drop_caches" | tee -a "$out/notes.txt" >&2
        fi
    fi

    "$vosket" m ZZQQXJ </dev/null >/dev/null || true  # the index the searches read

    group "$s/search-none" pipe --warmup 5 -- \
        "vosket ZZQQXJ" "$vosket ZZQQXJ" \
        "grep -Fic ZZQQXJ" "grep -F -i -c ZZQQXJ $names"
    # Case beyond a to z: the same full scan in a UTF-8 locale, for an ASCII text, one
    # with S (which long s upper-cases to), and texts beyond ASCII of the same length.
    LC_ALL=C.UTF-8 group "$s/search-utf8" pipe --warmup 5 -- \
        "vosket ZZQQXJ, UTF-8" "$vosket ZZQQXJ" \
        "vosket ZZQQXS, UTF-8" "$vosket ZZQQXS" \
        "vosket ZZQQXÉ, UTF-8" "$vosket ZZQQXÉ" \
        "vosket ЖЩЮЯЪЭ, UTF-8" "$vosket ЖЩЮЯЪЭ"
    VOSKET_DRIVES=C=$tiny group "$s/search-floor" pipe --warmup 5 -- \
        "vosket ZZQQXJ, tiny index" "$vosket ZZQQXJ"
    group "$s/search-rare" pipe --warmup 5 -- \
        "vosket QMODEM" "$vosket QMODEM" \
        "grep -Fic QMODEM" "grep -F -i -c QMODEM $names"
    group "$s/search-common" pipe --warmup 5 -- \
        "vosket README" "$vosket README" \
        "grep -Fic README" "grep -F -i -c README $names"
    group "$s/list" "$out/list.out" --warmup 3 -- \
        "vosket l .TXT" "$vosket l .TXT" \
        "plocate -i .TXT" "plocate -i -d $t.plocate.db .TXT"
    record names_bytes "$(stat -c %s "$names")"
    if [ "$watch" = 1 ]; then
        say "$s/watch"
        python3 "$here/watch.py" "$vosket" "$t" 2>&1 | tee -a "$out/watch.txt" >&2
    fi
    if [ "$finder" = 1 ]; then
        say "$s/finder"
        if ! command -v fzf >/dev/null && [ "$(id -u)" = 0 ]; then
            apt-get install -y --no-install-recommends fzf >&2 ||
                echo "fzf could not be installed: the finder is measured alone" >&2
        fi
        python3 "$here/finder.py" "$vosket" "$t" 2>&1 | tee -a "$out/finder.txt" >&2
    fi
done

# Shapes where a reusing rebuild must cost no more than a full walk: a chain 3,000
# directories deep, and one directory of a million files.
if [ "$shapes" = 1 ]; then
    s=shapes
    for shape in chain wide; do
        t=$BENCH_DATA/$shape
        if [ ! -f "$t.done" ]; then
            say "generating tree $shape"
            rm -rf "$t"
            mkdir -p "$t"
            python3 - "$t" "$shape" <<'PY'
import os, sys
root, shape = sys.argv[1], sys.argv[2]
fd = os.open(root, os.O_RDONLY)
if shape == "chain":
    for _ in range(3000):
        os.mkdir("d", dir_fd=fd)
        os.close(os.open("F.TXT", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nfd
else:
    os.mkdir("BIG", dir_fd=fd)
    big = os.open("BIG", os.O_RDONLY, dir_fd=fd)
    for i in range(1000000):
        os.close(os.open("F%07d.TXT" % i, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=big))
PY
            touch "$t.done"
        fi
        export VOSKET_DRIVES=C=$t
        "$vosket" m ZZQQXJ </dev/null >/dev/null || true  # stamps for the rebuilds to use
        group "shapes/$shape-1core" pipe --warmup 1 --min-runs 5 -- \
            "full walk" "env VOSKET_FULL_WALK=1 taskset -c 0 $vosket m ZZQQXJ" \
            "reusing rebuild" "taskset -c 0 $vosket m ZZQQXJ"
        group "shapes/$shape-${cores}cores" pipe --warmup 1 --min-runs 5 -- \
            "full walk" "env VOSKET_FULL_WALK=1 $vosket m ZZQQXJ" \
            "reusing rebuild" "$vosket m ZZQQXJ"
    done
    sizes+=(shapes)
fi
rm -f "$out/list.out" "$out/check.out"

# ---- table -----------------------------------------------------------------

python3 - "$out" "$cores" "${sizes[@]}" <<'EOF' | tee "$out/table.txt"
import json, os, sys

out, cores, sizes = sys.argv[1], sys.argv[2], sys.argv[3:]
med = {}
for gid in open(os.path.join(out, "groups.txt")).read().split():
    for r in json.load(open(os.path.join(out, gid + ".json")))["results"]:
        med[gid, r["command"]] = r["median"]
peak = {}
if os.path.exists(os.path.join(out, "peak.tsv")):
    for line in open(os.path.join(out, "peak.tsv")):
        gid, name, kib = line.rstrip("\n").split("\t")
        peak[gid, name] = int(kib) / 1024
inter = {}
if os.path.exists(os.path.join(out, "interleaved.tsv")):
    for line in open(os.path.join(out, "interleaved.tsv")):
        gid, name, m, _ = line.rstrip("\n").split("\t")
        inter[gid, name] = float(m)
info = {}
if os.path.exists(os.path.join(out, "info.tsv")):
    for line in open(os.path.join(out, "info.tsv")):
        s, k, v = line.rstrip("\n").split("\t")
        info[s, k] = v

def ms(x):
    return "-" if x is None else f"{x * 1000:10.2f} ms"

allc = f"build-{cores}cores"
for s in sizes:
    print()
    if s == "shapes":
        print("shapes: a chain 3,000 directories deep, a directory of a million files")
    else:
        print(f"tree {s}: {int(info.get((s, 'entries'), 0)):,} names, names file "
              f"{int(info.get((s, 'names_bytes'), 0)) / 1e6:.1f} MB")
        print(f"lines with .TXT: vosket l {info.get((s, 'list_lines'), '?')}, plocate -i "
              f"{info.get((s, 'plocate_count'), '?')}; generated .TXT file names {info.get((s, 'txt_names'), '?')}")
    print(f"{'case':<16} {'command':<28} {'median':>13} {'vs first':>9} {'peak RSS':>11}")
    for (gid, name), m in med.items():
        if not gid.startswith(s + "/"):
            continue
        first = next(v for (g, _), v in med.items() if g == gid)
        p = peak.get((gid, name))
        print(f"{gid.split('/', 1)[1]:<16} {name:<28} {ms(m):>13} {m / first:8.2f}x "
              f"{'-' if p is None else f'{p:7.1f} MiB':>11}")
    print("goals:")
    def ratio(label, g1, n1, g2, n2, limit):
        a, b = med.get((f"{s}/{g1}", n1)), med.get((f"{s}/{g2}", n2))
        if a is None or b is None:
            return
        r = a / b
        print(f"  {label:<44} {r:6.2f}x  (goal <= {limit}x)  {'ok' if r <= limit else 'MISSED'}")
    def mem(label, g, n, limit):
        p = peak.get((f"{s}/{g}", n))
        if p is None:
            return
        print(f"  {label:<44} {p:6.1f} MiB (goal <= {limit} MiB)  {'ok' if p <= limit else 'MISSED'}")
    ratio("build, one core: vosket / find", "build-1core", "vosket m ZZQQXJ", "build-1core", "find", 0.5)
    ratio("build, one core: vosket / walk1", "build-1core", "vosket m ZZQQXJ", "build-1core", "walk1", 1.15)
    ratio("build, one core: vosket / walk1 --statx", "build-1core", "vosket m ZZQQXJ", "build-1core",
          "walk1 --statx", 1.05)
    def turns(label, n1, n2, limit):
        a, b = inter.get((f"{s}/build-1core", n1)), inter.get((f"{s}/build-1core", n2))
        if a is not None and b is not None:
            r = a / b
            print(f"  {label:<44} {r:6.2f}x  (goal <= {limit}x)  {'ok' if r <= limit else 'MISSED'}")
    turns("in turns: vosket / walk1 --statx", "vosket m ZZQQXJ", "walk1 --statx", 1.05)
    turns("in turns: floor / walk1 --statx", "floor", "walk1 --statx", 1.05)
    turns("in turns: vosket / floor", "vosket m ZZQQXJ", "floor", 1.05)
    ratio("build, one core: vosket / bfs", "build-1core", "vosket m ZZQQXJ", "build-1core", "bfs", 0.85)
    ratio("rebuild, nothing changed, one core / walk1", "reuse-1core", "vosket m, nothing changed",
          "reuse-1core", "walk1", 0.3)
    ratio(f"rebuild, nothing changed, {cores} cores / walk1", f"reuse-{cores}cores",
          "vosket m, nothing changed", "reuse-1core", "walk1", 0.15)
    ratio("rebuild, 1% changed, one core / walk1", "reuse-1pct", "vosket m, 1% changed",
          "reuse-1core", "walk1", 0.4)
    ratio("rebuild, 1% changed: vosket / updatedb", "reuse-1pct", "vosket m, 1% changed",
          "reuse-1pct", "updatedb, reusing", 1)
    ratio(f"build, {cores} cores: vosket / fdfind -u", allc, "vosket m ZZQQXJ", allc, "fdfind -u", 0.25)
    ratio("build, cold cache: vosket / fdfind -u", "build-cold", "vosket m ZZQQXJ", "build-cold", "fdfind -u", 0.6)
    ratio("search ZZQQXJ: vosket / grep", "search-none", "vosket ZZQQXJ", "search-none", "grep -Fic ZZQQXJ", 0.5)
    ratio("search ZZQQXJ: vosket / tiny-index floor", "search-none", "vosket ZZQQXJ",
          "search-floor", "vosket ZZQQXJ, tiny index", 3)
    ratio("search ЖЩЮЯЪЭ (UTF-8) / ZZQQXJ (C locale)", "search-utf8", "vosket ЖЩЮЯЪЭ, UTF-8",
          "search-none", "vosket ZZQQXJ", 1.5)
    ratio("list .TXT: vosket / plocate -i", "list", "vosket l .TXT", "list", "plocate -i .TXT", 0.1)
    mem("search peak (vosket ZZQQXJ)", "search-none", "vosket ZZQQXJ", 8)
    mem("build peak, one core", "build-1core", "vosket m ZZQQXJ", 16)
    mem(f"build peak, {cores} cores", allc, "vosket m ZZQQXJ", 64)
    mem("rebuild peak, 1% changed, one core", "reuse-1pct", "vosket m, 1% changed", 16)
    for g in (f"{shape}-{n}" for shape in ("chain", "wide") for n in ("1core", f"{cores}cores")):
        ratio(f"{g}: reusing rebuild / full walk", g, "reusing rebuild", g, "full walk", 1)
        a, b = peak.get((f"{s}/{g}", "reusing rebuild")), peak.get((f"{s}/{g}", "full walk"))
        if a is not None and b is not None:
            print(f"  {g + ': peak, reusing / full walk':<44} {a / b:6.2f}x  (goal <= 1x)  "
                  f"{'ok' if a <= b else 'MISSED'}")
watch = os.path.join(out, "watch.txt")
if os.path.exists(watch):
    print()
    print("the watcher (bench/watch.py):")
    print(open(watch).read().rstrip())
finder = os.path.join(out, "finder.txt")
if os.path.exists(finder):
    print()
    print("the finder (bench/finder.py), goal: a key to its screen <= 16 ms p95, <= 16 MiB:")
    print(open(finder).read().rstrip())
notes = os.path.join(out, "notes.txt")
if os.path.exists(notes):
    print()
    print(open(notes).read().rstrip())
print()
print(f"raw results: {out}")
EOF
