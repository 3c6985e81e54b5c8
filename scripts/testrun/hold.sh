# shellcheck shell=sh
# Sourced by scripts/test and scripts/loadtest ($root is the source tree). "hold FD FOLDER" takes
# the runner's lock on FOLDER (made when missing; scripts/testrun/lock.py), waiting while another
# run holds it, on descriptor FD (3 to 9) for the rest of the script: what the script starts (the
# build, the runs) holds it with it, and scripts/run-tests below it takes it as its own
# (RUN_TESTS_LOCKS). A program that may outlive the script closes FD (FD<&-).
hold() {
    mkdir -p "$2"
    eval "exec $1<\"\$2\""
    python3 -I "$root/scripts/testrun/lock.py" "$1" "$2" "the build"
    RUN_TESTS_LOCKS="${RUN_TESTS_LOCKS:+$RUN_TESTS_LOCKS }$1"
    export RUN_TESTS_LOCKS
}
