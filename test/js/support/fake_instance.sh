#!/bin/sh
# A single-instance editor (as mousepad and featherpad are), for the
# local-editing tests:  fake-instance <seconds> <file>
# When an instance runs, the file is handed to it and this launcher exits
# at once. Otherwise this becomes the instance: it reads its own file, and
# each file handed to it, keeping no descriptor on any; it saves each
# handed file by rename <seconds> after it got it, and keeps running until
# "$FAKE_EDITOR_INSTANCE.quit" exists. Events go to $FAKE_EDITOR_LOG as in
# fake_editor.js.
seconds=$1
file=$2
base=$FAKE_EDITOR_INSTANCE
log() {
  [ -n "$FAKE_EDITOR_LOG" ] && printf '{"event":"%s","mode":"instance","pid":%s,"file":"%s"}\n' "$1" $$ "$2" >> "$FAKE_EDITOR_LOG"
}
if ! mkdir "$base.lock" 2>/dev/null; then
  # Handed over whole: written aside, then renamed into the queue.
  printf '%s\n%s\n' "$seconds" "$file" > "$base.queue/.$$"
  mv "$base.queue/.$$" "$base.queue/$$"
  log handed-off "$file"
  exit 0
fi
mkdir -p "$base.queue"
cat "$file" > /dev/null
log listening "$file"
while [ ! -e "$base.quit" ]; do
  for handed in "$base.queue"/*; do
    [ -f "$handed" ] || continue
    { read -r after; read -r target; } < "$handed"
    rm -f "$handed"
    cat "$target" > /dev/null
    log opened "$target"
    sleep "$after"
    { cat "$target"; printf 'edited by fake-editor instance\n'; } > "$target.saving"
    mv "$target.saving" "$target"
    log saved "$target"
  done
  sleep 0.05
done
rm -rf "$base.lock" "$base.queue"
log quit
