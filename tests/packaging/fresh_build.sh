# Sourced by the packaging tests that configure a build of their own:
# step, and the configuration they share. Needs $work, $src, $cmake, $cc,
# $cxx and $generator.

# step NAME COMMAND...: runs the command with its output in $work/NAME.log,
# shown (its end) and failed on when the command fails.
step() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || {
    tail -n 30 "$work/$name.log"
    echo "FAIL: $name"
    exit 1
  }
}

# configure_programs BUILD_DIR CMAKE_ARGS...: the programs alone, no tests.
configure_programs() {
  local build=$1
  shift
  step configure "$cmake" -S "$src" -B "$build" -G "$generator" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_TESTING=OFF "$@"
}
