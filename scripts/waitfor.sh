# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND every $wait_poll_seconds (0.2 s unless set)
# until it succeeds; calls the sourcing script's fail when the time is up.
wait_for() {
    local seconds=$1 description=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "timed out after ${seconds} s waiting for $description"
        sleep "${wait_poll_seconds:-0.2}"
    done
}
