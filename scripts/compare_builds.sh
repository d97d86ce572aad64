#!/usr/bin/env bash
# Compares every output of two Placetrace builds over the sample videos, case
# by case: the table on standard output, the place map (sqlite3 .dump, the
# pictures included), the sweep's table, the plot and the report page (less
# its start time and duration). Prints one line a case and exits non-zero
# when any output differs.
#
#   scripts/compare_builds.sh OLD_PLACETRACE NEW_PLACETRACE [DATA_DIR]
#
# With NEW given as "cluster" the new side is python3 -m placefinder.cluster
# (PYTHONPATH must find the package) with --workers 2.
set -uo pipefail

old=$1
new=$2
data=${3:-$(cd "$(dirname "$0")/.." && pwd)/data}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
videos=("$data/tree.avi" "$data/vtest.avi" "$data/Megamind.avi")

run_new() {
  if [ "$new" = cluster ]; then
    /usr/bin/python3 -m placefinder.cluster --workers 2 "$@"
  else
    "$new" "$@"
  fi
}

# A truth for the evaluation cases: each video is a place of its own, and
# Megamind.avi's two halves two places, so that some matches are false.
for v in "${videos[@]}"; do
  "$old" "$v" 2>/dev/null | awk -F'\t' -v v="$v" 'NR > 1 {
    place = v; if (v ~ /Megamind/) place = v ($2 < 135 ? " first half" : " second half")
    print v "\t" $2 "\t" place }'
done >"$work/truth"

# The outputs of one side of a case, into $1/.
outputs() {
  local dir=$1
  [ -f "$dir/m.map" ] && sqlite3 "$dir/m.map" .dump >"$dir/m.dump" && rm -f "$dir/m.map"
  # The page names the side's own folder, when and how long the run took, and
  # (for the cluster tool, which adds --workers) its command line.
  local command='^$'
  [ "$new" = cluster ] && command='<tr><td>command line</td>'
  [ -f "$dir/r.html" ] && sed -e "s|$dir|DIR|g" -e 's|<tr><td>started</td>.*||' \
    -e 's|<tr><td>took</td>.*||' -e "s|$command.*||" "$dir/r.html" >"$dir/r.page" &&
    rm -f "$dir/r.html"
  rm -f "$dir/err"
}

failed=0
case_() {
  local name=$1
  shift
  local side
  for side in old new; do
    mkdir -p "$work/$side"
    rm -rf "${work:?}/$side"/*
    [ -n "${premap:-}" ] && cp "$premap" "$work/$side/m.map"
    local args=("${@//@DIR@/$work/$side}")
    args=("${args[@]//@TRUTH@/$work/truth}")
    if [ "$side" = old ]; then
      "$old" "${args[@]}" >"$work/$side/out" 2>"$work/$side/err"
    else
      run_new "${args[@]}" >"$work/$side/out" 2>"$work/$side/err"
    fi
    echo $? >"$work/$side/status"
    outputs "$work/$side"
  done
  if diff -r "$work/old" "$work/new" >"$work/diff" 2>&1; then
    echo "same  $name ($(ls "$work/new" | tr '\n' ' '))"
  else
    echo "DIFF  $name"
    head -20 "$work/diff"
    failed=1
  fi
}

premap=
case_ "default" "${videos[@]}"
case_ "--places" --places @DIR@/m.map "${videos[@]}"
case_ "--precise --places" --precise --places @DIR@/m.map "${videos[@]}"
case_ "--best --min-detections 5 --follow 0.5 --consistent 2 --width 320 --cells 3" \
  --best --min-detections 5 --follow 0.5 --consistent 2 --width 320 --cells 3 "${videos[@]}"
case_ "--truth --sweep --plot --report" --truth @TRUTH@ --sweep @DIR@/s.tsv --plot @DIR@/p.png \
  --report @DIR@/r.html --places @DIR@/m.map "${videos[@]}"
case_ "--precise --truth --report" --precise --truth @TRUTH@ --report @DIR@/r.html "${videos[@]}"
# A map made by the old build, then searched and extended by each.
"$old" --places "$work/made.map" --frames 60 "${videos[@]}" >/dev/null 2>&1
premap=$work/made.map
case_ "--query --top 5" --query --top 5 --places @DIR@/m.map "${videos[@]}"
case_ "--query --top 5 --truth" --query --top 5 --truth @TRUTH@ --places @DIR@/m.map "${videos[@]}"
case_ "split run: the rest of the videos into one map" --places @DIR@/m.map "${videos[@]}"
"$old" --precise --places "$work/precise.map" --frames 60 "${videos[@]}" >/dev/null 2>&1
premap=$work/precise.map
case_ "split run over a --precise map" --places @DIR@/m.map "${videos[@]}"
case_ "--query over a --precise map" --query --top 3 --places @DIR@/m.map "${videos[@]}"
exit $failed
