#!/usr/bin/env bash
# Distribution: builds the sdist and, from it, a wheel with the first Python given (one that
# current build and twine run on); checks their metadata with twine and their contents (with
# scripts/dist_contents.py, and the wheels' with check-wheel-contents too); checks
# that the wheel builds' environment leaves no debug information and that the cibuildwheel
# steps of the workflow select the wheels meant to ship. Then, for every Python given, installs
# a wheel built from the sdist and, separately, the sdist itself into fresh venvs and runs the
# tests and the tour against each install; on the Pythons after the first it also runs the
# README's two set-up commands, as written, in a fresh clone of the committed tree.
#     bash scripts/check-dist.sh TOOLS_PYTHON [PYTHON...]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
tools_python=${1:-python3}
pythons=()
for python in "$tools_python" "${@:2}"; do
    case " ${pythons[*]} " in *" $python "*) ;; *) pythons+=("$python") ;; esac
done
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the checkout without whatever earlier builds left in it (all of that is ignored).
mkdir "$work/tree"
git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$work/tree"

"$tools_python" -m venv "$work/tools"
"$work/tools/bin/python" -m pip install -q build==1.6.1 twine==7.0.0 check-wheel-contents==0.6.3
# With no --sdist/--wheel, build makes the sdist and then the wheel from the unpacked sdist,
# which proves that the sdist builds on its own.
"$work/tools/bin/python" -m build --outdir "$work/dist" "$work/tree" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
sdist=$(echo "$work"/dist/tarnwell-*.tar.gz)
"$work/tools/bin/python" -m twine check --strict "$work"/dist/*
(cd "$work/tree" && "$work/tools/bin/python" "$repo/scripts/dist_contents.py" "$work"/dist/* &&
    "$work/tools/bin/check-wheel-contents" "$work"/dist/*.whl)

# Wheels ship without debug information: a wheel built from the sdist in the environment that
# the Linux wheel builds set holds a stripped extension that still exports its entry point.
mapfile -t wheel_env < <("$work/tools/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    config = tomllib.load(f)["tool"]["cibuildwheel"]
for name, value in config["linux"]["environment"].items():
    print("%s=%s" % (name, value))')
env "${wheel_env[@]}" "$work/tools/bin/python" -m pip wheel -q --no-deps -w "$work/stripped" "$sdist"
mkdir "$work/stripped/unpacked"
(cd "$work/stripped/unpacked" && "$work/tools/bin/python" -m zipfile -e "$work"/stripped/*.whl .)
extension=$(echo "$work"/stripped/unpacked/tarnwell.*.so)
if readelf -S "$extension" | grep -q '\.debug_'; then
    echo "a wheel built with ${wheel_env[*]} carries debug information" >&2
    exit 1
fi
nm -D --defined-only "$extension" | grep -qw PyInit_tarnwell
echo "wheel build environment (${wheel_env[*]}): extension of $(wc -c <"$extension") bytes, no debug information"

# The wheels that .github/workflows/wheels.yml builds: every job there, as "OS<tab>ARCHS<tab>
# PYTHONS", runs the cibuildwheel step whose `if:` names its PYTHONS, each step read as
# "PYTHONS<tab>VERSION<tab>CIBW_BUILD" (VERSION from the "# vX.Y.Z" comment beside the commit
# that the step is pinned to, or from a version tag; CIBW_BUILD empty: pyproject.toml's
# selection), with the job's architectures and the step's own version on the sdist, as the
# workflow runs it (so with the sdist's pyproject.toml, outside any checkout). Each job must
# select something (cibuildwheel fails on an empty selection), and together they must build
# every CPython from 3.7 to 3.15, and the free-threaded 3.14t and 3.15t, once for each platform
# and architecture.
workflow=.github/workflows/wheels.yml
mapfile -t jobs < <(sed -n \
    's/^ *- {os: \([^,]*\), archs: \([^,]*\), pythons: \([^}]*\)}$/\1\t\2\t\3/p' "$workflow")
mapfile -t steps < <(awk -v q="'" '
    function flush() { if (v != "") print p "\t" v "\t" b }
    /if: matrix.pythons == / { flush(); v = ""; p = $0; sub(".*== *" q, "", p); sub(q ".*", "", p) }
    /uses: pypa\/cibuildwheel@/ {
        v = $0; b = ""
        if (!sub(/.*# *v/, "", v) && !sub(/.*@v/, "", v)) v = "?"
        sub(/[ \t].*/, "", v) }
    /CIBW_BUILD:/ && v != "" { b = $0; sub(/.*CIBW_BUILD: */, "", b); gsub(/"/, "", b) }
    END { flush() }' "$workflow")
[ ${#jobs[@]} -gt 0 ] || { echo "no job with os, archs and pythons in $workflow" >&2; exit 1; }
[ ${#steps[@]} -gt 0 ] || { echo "no cibuildwheel step in $workflow" >&2; exit 1; }
builders=()
for step in "${steps[@]}"; do
    IFS=$'\t' read -r step_pythons version build <<<"$step"
    if ! [[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]]; then
        echo "$workflow: no version for the cibuildwheel step of the $step_pythons jobs" \
            "(a step pinned to a commit needs its version beside it, as # vX.Y.Z)" >&2
        exit 1
    fi
    if [ ! -d "$work/cibuildwheel-$version" ]; then
        "$tools_python" -m venv "$work/cibuildwheel-$version"
        "$work/cibuildwheel-$version/bin/python" -m pip install -q "cibuildwheel==$version"
    fi
    builders+=("$version (${build:-the selection in pyproject.toml})")
done
expected_linux="" expected_windows="" expected_macos=""
for build in 37 38 39 310 311 312 313 314 315 314t 315t; do
    for arch in x86_64 i686 aarch64; do
        expected_linux+="cp$build-manylinux_$arch "
    done
    expected_linux+="cp$build-musllinux_x86_64 cp$build-musllinux_aarch64 "
    expected_windows+="cp$build-win32 cp$build-win_amd64 "
    case $build in 37 | 38 | 39 | 310) ;; *) expected_windows+="cp$build-win_arm64 " ;; esac
    expected_macos+="cp$build-macosx_x86_64 "
    [ "$build" = 37 ] || expected_macos+="cp$build-macosx_arm64 "
done
declare -A selected=()
for job in "${jobs[@]}"; do
    IFS=$'\t' read -r os archs job_pythons <<<"$job"
    case $os in
        ubuntu-*) platform=linux ;;
        windows-*) platform=windows ;;
        macos-*) platform=macos ;;
        *) echo "$workflow: a job on $os, of no known platform" >&2; exit 1 ;;
    esac
    matched=()
    for step in "${steps[@]}"; do
        [ "${step%%$'\t'*}" != "$job_pythons" ] || matched+=("$step")
    done
    if [ ${#matched[@]} -ne 1 ]; then
        echo "$workflow: ${#matched[@]} cibuildwheel steps for the $job_pythons jobs, not 1" >&2
        exit 1
    fi
    IFS=$'\t' read -r _ version build <<<"${matched[0]}"
    selection=$(cd "$work" && env CIBW_ARCHS="$archs" ${build:+"CIBW_BUILD=$build"} \
        "$work/cibuildwheel-$version/bin/cibuildwheel" --print-build-identifiers \
        --platform "$platform" "$sdist")
    if [ -z "$selection" ]; then
        echo "cibuildwheel $version selects nothing for the job on $os ($archs, $job_pythons)" >&2
        exit 1
    fi
    selected[$platform]+=$selection$'\n'
done
for platform in linux windows macos; do
    expected_var=expected_$platform
    got=$(grep . <<<"${selected[$platform]:-}" | sort || true)
    if [ "$got" != "$(tr ' ' '\n' <<<"${!expected_var}" | grep . | sort)" ]; then
        # shellcheck disable=SC2086  # the identifiers on one line
        echo "cibuildwheel ${builders[*]} select for $platform:" $got >&2
        exit 1
    fi
done
echo "cibuildwheel ${builders[*]}, ${#jobs[@]} jobs: CPython 3.7-3.15 and 3.14t, 3.15t, each" \
    "once, for manylinux x86_64/i686/aarch64, musllinux x86_64/aarch64, macOS x86_64/arm64," \
    "Windows AMD64/x86 and ARM64 (3.11 on)"

# Runs the tests of an unpacked sdist ($2) and the tour against the tarnwell in venv $1.
run_tests() {
    local py="$1/bin/python"
    (
        cd "$2"
        "$py" -c 'import sys, tarnwell; assert tarnwell.__file__.startswith(sys.prefix), tarnwell.__file__'
        "$py" -m pytest -q -p no:cacheprovider
        "$py" examples/tour.py >/dev/null
    )
}

# Everything for one Python, in directories of its own (its own TMPDIR too, so that concurrent
# pytest runs do not share a base temporary directory).
check_python() {
    local python=$1 version=$2
    export TMPDIR="$work/tmp-$version"
    mkdir -p "$TMPDIR" "$work/unpacked-$version"
    tar -xzf "$sdist" -C "$work/unpacked-$version"
    local unpacked
    unpacked=$(echo "$work/unpacked-$version"/tarnwell-*/)

    echo "=== CPython $version: wheel from the sdist"
    "$python" -m venv "$work/wheel-$version"
    local wpy="$work/wheel-$version/bin/python" wheel
    if [ "$python" = "$tools_python" ]; then
        wheel=$(echo "$work"/dist/tarnwell-*.whl)  # made from the sdist by build, checked above
    else
        "$wpy" -m pip wheel -q --no-deps -w "$work/wheels-$version" "$sdist"
        wheel=$(echo "$work/wheels-$version"/tarnwell-*.whl)
        (cd "$work/tree" && "$wpy" "$repo/scripts/dist_contents.py" "$wheel" &&
            "$work/tools/bin/check-wheel-contents" "$wheel")
    fi
    "$wpy" -m pip install -q "${wheel}[test]"
    run_tests "$work/wheel-$version" "$unpacked"

    echo "=== CPython $version: the sdist"
    "$python" -m venv "$work/sdist-$version"
    "$work/sdist-$version/bin/python" -m pip install -q "${sdist}[test]"
    run_tests "$work/sdist-$version" "$unpacked"

    # .ci/run already runs the test command on every Python; here both commands run exactly as
    # the README gives them, on the Pythons given after the first (or on the only one given).
    if [ "$python" = "$tools_python" ] && [ ${#pythons[@]} -gt 1 ]; then
        return 0
    fi
    echo "=== CPython $version: the README's set-up commands in a fresh clone"
    git clone -q "$repo" "$work/clone-$version"
    "$python" -m venv "$work/readme-$version"
    local commands command
    mapfile -t commands < <(grep -E '^    python -m pip install ' "$work/clone-$version/README.md")
    if [ ${#commands[@]} -ne 2 ]; then
        echo "README.md: expected two set-up commands, found ${#commands[@]}" >&2
        return 1
    fi
    for command in "${commands[@]}"; do
        (cd "$work/clone-$version" && PATH="$work/readme-$version/bin:$PATH" bash -c "$command")
        echo "ok: $command"
    done
}

# The Pythons run side by side; each one's output is shown whole once it is done.
pids=() versions=()
for python in "${pythons[@]}"; do
    version=$("$python" -c 'import platform; print(platform.python_version())')
    (set -e; check_python "$python" "$version") >"$work/log-$version" 2>&1 &
    pids+=($!)
    versions+=("$version")
done
failed=()
for i in "${!pids[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    cat "$work/log-${versions[$i]}"
    [ "$status" -eq 0 ] || failed+=("${versions[$i]}")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "dist checks failed on CPython ${failed[*]}" >&2
    exit 1
fi
echo "dist checks passed on CPython ${versions[*]} in ${SECONDS}s"
