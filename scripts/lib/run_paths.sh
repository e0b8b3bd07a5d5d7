# Where scripts/run keeps what belongs to one device root, sourced by scripts/run, scripts/phone,
# scripts/double and scripts/board (expects $top). The default root keeps its old places under
# build/run; any other root R keeps them in R.run beside it, so that two roots never share a
# double, a lab or a lock.
#   run_root  the device root          run_dir  its run folder (GW_RUN_DIR overrides)
#   run_state the double's folder      run_lab_dir  the network lab's folder
run_root=${GW_ROOT:-$top/build/run/root}
run_root=${run_root%/}
if [ -z "${GW_RUN_DIR:-}" ]; then
  if [ "$run_root" = "$top/build/run/root" ]; then
    run_dir=$top/build/run
  else
    run_dir=$run_root.run
  fi
else
  run_dir=${GW_RUN_DIR%/}
fi
run_state=$run_dir/double
run_lab_dir=$run_dir/lab
