#!/bin/sh
# Builds and runs the folder benchmark: 2,000 files of 4 KiB uploaded and
# downloaded through the folder tasks against the stand-in, then the same
# files moved by a loop of curl requests of the same protocol (one folder
# creation and one single upload per file; a download check and a content
# request per file), and prints files per second and the ratios.
#   FILES (default 2000), BUILD_DIR (default build)
set -e
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
FILES=${FILES:-2000}
[ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j8 --target folders >/dev/null

WORK=$(mktemp -d)
trap 'kill $STANDIN 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir "$WORK/src" "$WORK/down"
i=1
while [ $i -le "$FILES" ]; do
  head -c 4096 /dev/urandom > "$WORK/src/f$i.bin"
  i=$((i + 1))
done

echo "== folder tasks ($FILES files of 4 KiB)"
"$BUILD_DIR/folders" "$WORK/src" | tee "$WORK/tasks.txt"
UP_TASKS=$(sed -n 's/^UPLOAD_FPS=//p' "$WORK/tasks.txt")
DOWN_TASKS=$(sed -n 's/^DOWNLOAD_FPS=//p' "$WORK/tasks.txt")

# A stand-in of the same kind for the curl loop.
mkfifo "$WORK/port"
node test/standin/server.js --token test-token > "$WORK/port" &
STANDIN=$!
read PORT < "$WORK/port"
BASE="http://127.0.0.1:$PORT"
COOKIE="ut=test-token"
for f in "$WORK"/src/*; do md5sum "$f"; done > "$WORK/md5s"

now() { date +%s.%N; }

echo "== curl loop"
t0=$(now)
FOLDER=$(curl -sS -b "$COOKIE" -H 'Content-Type: application/json' \
  -d '{"data":{"ignoreSame":true,"name":"curl","parentId":1,"type":"private"}}' \
  "$BASE/nv/java/sc/folders" | sed 's/.*"fileId":\([0-9]*\).*/\1/')
while read -r sum path; do
  name=$(basename "$path")
  curl -sS -o /dev/null -b "$COOKIE" \
    -F "param={\"autoRename\":false,\"folderId\":$FOLDER,\"ignoreSame\":false,\"lastModified\":0,\"md5\":\"$sum\",\"name\":\"$name\",\"size\":4096,\"type\":\"private\"}" \
    -F "file=@$path;filename=$name" "$BASE/upload/single"
done < "$WORK/md5s"
t1=$(now)
skip=0
: > "$WORK/ids"
while :; do
  page=$(curl -sS -b "$COOKIE" -H 'Content-Type: application/json' \
    -d "{\"data\":{\"folderId\":$FOLDER,\"max\":500,\"skip\":$skip,\"type\":\"private\"},\"lang\":\"zh\"}" \
    "$BASE/nv/java/sc/files")
  echo "$page" | grep -o '"fileId":[0-9]*' | cut -d: -f2 > "$WORK/page"
  n=$(wc -l < "$WORK/page")
  cat "$WORK/page" >> "$WORK/ids"
  [ "$n" -lt 500 ] && break
  skip=$((skip + n))
done
while read -r id; do
  url=$(curl -sS -b "$COOKIE" -H 'Content-Type: application/json' \
    -d "{\"data\":{\"clientTime\":0,\"fileId\":$id,\"permission\":\"Download\",\"type\":\"private\"}}" \
    "$BASE/download/check" | sed 's/.*"url":"\([^"]*\)".*/\1/')
  curl -sS -b "$COOKIE" -o "$WORK/down/$id" "$BASE/${url#http://*/}"
done < "$WORK/ids"
t2=$(now)
GOT=$(find "$WORK/down" -type f -size 4096c | wc -l)
[ "$GOT" -eq "$FILES" ] || { echo "curl loop downloaded $GOT of $FILES files" >&2; exit 1; }

awk -v n="$FILES" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v up="$UP_TASKS" -v down="$DOWN_TASKS" 'BEGIN {
  cu = n / (t1 - t0); cd = n / (t2 - t1);
  printf "curl upload:     %d files in %.2f s, %.1f files/s\n", n, t1 - t0, cu;
  printf "curl download:   %d files in %.2f s, %.1f files/s\n", n, t2 - t1, cd;
  printf "ratio tasks/curl: upload %.2f, download %.2f\n", up / cu, down / cd;
}'
