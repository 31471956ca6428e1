# Ending what a script started and removing its folder, for tools/test-env/home,
# tools/test-env/run and scripts/run (sourced by each).
#
# A process that is told to end may still be running when the signal has been sent:
# `pulseaudio --kill` returns before the daemon has ended, and the daemon then writes into the
# folder being removed ("rm: cannot remove ...: Directory not empty"). So every process is waited
# for, by its process id and for a bounded time, before its folder goes; and a folder that still
# cannot go is reported, never turned into the script's failure.

# Whether process $1 still runs; a zombie has ended (only its parent's wait is left).
process_runs() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Waits until none of the processes "$2..." runs, for at most $1 seconds; on time-out, prints those
# still running and fails.
wait_for_end() {
  local seconds=$1 now deadline pid
  local -a left
  shift
  now=${EPOCHREALTIME/[.,]/}
  deadline=$((now + seconds * 1000000))
  while :; do
    left=()
    for pid in "$@"; do
      if process_runs "$pid"; then left+=("$pid"); fi
    done
    [ ${#left[@]} -eq 0 ] && return 0
    now=${EPOCHREALTIME/[.,]/}
    if [ "$now" -ge "$deadline" ]; then
      echo "${left[*]}"
      return 1
    fi
    set -- "${left[@]}"
    sleep 0.05
  done
}

# Ends the processes "$@", in the order given: SIGTERM, then SIGKILL for any still running after
# 10 s; returns once each is gone (or 5 s after the SIGKILL).
end_processes() {
  local pid left
  [ $# -gt 0 ] || return 0
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  left=$(wait_for_end 10 "$@") && return 0
  # shellcheck disable=SC2086  # one argument per process id
  kill -KILL $left 2>/dev/null || true
  # shellcheck disable=SC2086
  wait_for_end 5 $left >/dev/null || true
}

# Ends every process whose environment holds NAME=VALUE ($1, $2): a test session's processes carry
# its marker (a variable naming its folder), and keep it wherever they were reparented to, the
# daemons among them. NAME is unset here first, so that what this function starts does not count.
end_session_processes() {
  local name=$1 value=$2 pids
  unset "$name"
  pids=$(grep -lzxF -- "$name=$value" /proc/[0-9]*/environ 2>/dev/null |
    sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p') || true
  # shellcheck disable=SC2086
  end_processes $pids
}

# Removes folder $2 for the script named $1. A test may leave read-only folders behind (a store it
# locked down), so they are made removable first. A removal that still fails is reported and
# changes nothing else: the exit code stays the caller's.
remove_folder() {
  local errors
  chmod -R u+rwX "$2" 2>/dev/null || true
  errors=$(rm -rf -- "$2" 2>&1) && return 0
  echo "$1: warning: the folder $2 was not removed: ${errors:-rm failed}" >&2
  return 0
}
