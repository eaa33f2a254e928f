# Checks that count, shared by the tools' tests (sourced). Set suite (the
# name the test reports under) before calling finish.
# shellcheck shell=bash disable=SC2034,SC2154  # sourced: the tests use its variables, it uses theirs

passed=0
failed=0
check() {   # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what" >&2
    fi
}
contains() { [[ $1 == *"$2"* ]]; }
lacks() { [[ $1 != *"$2"* ]]; }
finish() {
    echo "$suite: $passed passed, $failed failed"
    ((failed == 0))
}
