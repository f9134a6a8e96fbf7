# A memory cgroup for a benchmark's commands, where the machine lets one be
# made: v2 memory.max, or v1 memory.limit_in_bytes (swap held at the same
# limit where it can be). Sourced; make_cgroup MIB sets $cgroup ("" when
# none), in_cgroup runs a command inside it, and the caller removes it
# (rmdir "$cgroup") when done.
cgroup=""

make_cgroup() {
  local mib=${1:-512} name=korvelin-bench-$$
  if [ -w /sys/fs/cgroup/cgroup.subtree_control ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    mkdir "/sys/fs/cgroup/$name" && echo $((mib << 20)) >"/sys/fs/cgroup/$name/memory.max" &&
      echo 0 >"/sys/fs/cgroup/$name/memory.swap.max" 2>/dev/null
    cgroup=/sys/fs/cgroup/$name
  elif [ -d /sys/fs/cgroup/memory ] && mkdir "/sys/fs/cgroup/memory/$name" 2>/dev/null; then
    echo $((mib << 20)) >"/sys/fs/cgroup/memory/$name/memory.limit_in_bytes"
    echo $((mib << 20)) >"/sys/fs/cgroup/memory/$name/memory.memsw.limit_in_bytes" 2>/dev/null || true
    cgroup=/sys/fs/cgroup/memory/$name
  fi
}

# in_cgroup COMMAND...: the command inside $cgroup (or as it is, without one).
in_cgroup() {
  if [ -n "$cgroup" ]; then
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" "$@"
  else
    "$@"
  fi
}
