# A writer that keeps the disk busy: 3 GB written and synced over and over
# into one file, removed when it stops (sourced).
#   disk_load_start <file>  starts it where 8 GB are free; disk_note says what runs
#   disk_load_stop          ends it and removes the file
disk_file=""
disk_pid=""
disk_note="no disk load"
disk_load_start() {
  local free
  disk_file=$1
  free=$(df -Pk "$(dirname "$disk_file")" | awk 'NR == 2 {print $4}')
  if [ "$free" -le $((8 * 1024 * 1024)) ]; then
    disk_note="no disk load: $((free / 1024)) MiB free in $(dirname "$disk_file")"
    return 0
  fi
  (
    dd_pid=""
    trap 'kill -TERM $dd_pid 2>/dev/null; wait $dd_pid 2>/dev/null; rm -f "$disk_file"; exit 0' TERM
    while :; do
      dd if=/dev/zero of="$disk_file" bs=1M count=3072 conv=fsync status=none &
      dd_pid=$!
      wait "$dd_pid"
      rm -f "$disk_file"
    done
  ) &
  disk_pid=$!
  disk_note="a writer of 3 GB at a time (synced) in $(dirname "$disk_file")"
}
disk_load_stop() {
  [ -n "$disk_pid" ] || return 0
  kill -TERM "$disk_pid" 2>/dev/null
  wait "$disk_pid" 2>/dev/null
  disk_pid=""
  rm -f "$disk_file"
}
