#!/usr/bin/env bash
# The GitHub configuration runs only on GitHub, where a fault in it shows at a run, or at a
# release. So it is checked here, offline: zizmor must report nothing on the workflows and
# dependabot.yml, each must match its schema (check-jsonschema's vendored copies), and
# tests/test_release.py must pass on the publish job, with the tools pinned in
# .github/requirements/workflow-lint.txt, in a venv of the Python given. zizmor reads no
# configuration file, so that a finding can be silenced only where it stands, by a comment
# that gives the reason. Then the same lint must fail on each fault in PLANTS, planted in a
# copy of .github/, for that fault's own reason: proof that its pass on the real files means
# something.
#     bash scripts/check-workflows.sh [PYTHON]
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-python3}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q -r .github/requirements/workflow-lint.txt
bin=$work/venv/bin

# Lints the .github/ of directory $1; the tools' reports go to stdout, and the status is
# non-zero if any of them failed.
lint() {
    local workflows status=0
    mapfile -t workflows < <(find "$1/.github/workflows" -maxdepth 1 \( -name '*.yml' -o \
        -name '*.yaml' \) | sort)
    [ ${#workflows[@]} -gt 0 ] || { echo "no workflow in $1/.github/workflows"; return 1; }
    # --strict-collection: a file that zizmor cannot read fails, rather than being passed over.
    "$bin/zizmor" --offline --no-config --strict-collection --no-progress --color never \
        --show-audit-urls never "${workflows[@]}" "$1/.github/dependabot.yml" 2>&1 || status=1
    "$bin/check-jsonschema" --builtin-schema vendor.github-workflows "${workflows[@]}" 2>&1 ||
        status=1
    "$bin/check-jsonschema" --builtin-schema vendor.dependabot "$1/.github/dependabot.yml" 2>&1 ||
        status=1
    return "$status"
}

lint .
# An ignore comment without a reason after it would silence a finding with no word of why.
if grep -rn --include='*.yml' --include='*.yaml' 'zizmor: *ignore\[[^]]*\] *$' .github; then
    echo "a zizmor finding silenced without its reason beside it (above)" >&2
    exit 1
fi
tests=$("$bin/python" -m pytest -q --noconftest -p no:cacheprovider --basetemp "$work/pytest" \
    tests/test_release.py) || { echo "$tests" >&2; exit 1; }
# Skipped, it would check nothing: ruamel.yaml comes with check-jsonschema.
summary=$(tail -n 1 <<<"$tests")
if ! [[ $summary =~ ^[0-9]+\ passed\ in\ [0-9.]+s ]]; then
    echo "$tests" >&2
    echo "tests/test_release.py: not every test passed: $summary" >&2
    exit 1
fi

# Each plant: a name, the finding (or schema) that must fail on it, the file it goes into and
# an awk program that copies that file with the fault added.
# shellcheck disable=SC2016  # the $ and ${{ }} are awk's and the workflow's
PLANTS=(
    'commit message in a run step|template-injection|workflows/wheels.yml|{ print }
        /^  sdist:$/ { job = 1 }
        job && /^    steps:$/ {
            print "      - run: echo \"${{ github.event.head_commit.message }}\""; job = 0 }'
    'job-level write-all|excessive-permissions|workflows/wheels.yml|{ print }
        /^  sdist:$/ { print "    permissions: write-all" }'
    'misspelt job key|vendor.github-workflows|workflows/wheels.yml|
        /^  sdist:$/ { job = 1 } job && sub(/^    runs-on:/, "    runs_on:") { job = 0 } { print }'
    'unknown ecosystem|vendor.dependabot|dependabot.yml|
        { sub(/package-ecosystem: pip$/, "package-ecosystem: pypi"); print }'
)
for plant in "${PLANTS[@]}"; do
    name=${plant%%|*} plant=${plant#*|}
    finding=${plant%%|*} plant=${plant#*|}
    file=${plant%%|*} program=${plant#*|}
    copy=$work/planted/${name// /-}
    mkdir -p "$copy"
    cp -r .github "$copy/"
    awk "$program" ".github/$file" >"$copy/.github/$file"
    if cmp -s ".github/$file" "$copy/.github/$file"; then
        echo "the $name plant changed nothing in .github/$file: it needs updating" >&2
        exit 1
    fi
    if output=$(lint "$copy"); then
        echo "$output" >&2
        echo "the lint passed .github/$file with a $name planted in it" >&2
        exit 1
    fi
    # It must fail for the planted fault: zizmor names the audit; check-jsonschema names the
    # file, not the schema.
    case $finding in
        vendor.*) grep -qF "  $copy/.github/$file::" <<<"$output" ;;
        *) grep -q "^[a-z]*\[$finding\]: " <<<"$output" ;;
    esac || { echo "$output" >&2; echo "the $name did not fail as $finding" >&2; exit 1; }
    echo "planted $name: failed as $finding"
done
zizmor_version=$("$bin/zizmor" --version | cut -d' ' -f2)
schema_version=$("$bin/check-jsonschema" --version | grep -o '[0-9][0-9.]*' | head -n 1)
echo "workflows linted by zizmor $zizmor_version and check-jsonschema $schema_version: no" \
    "finding, schemas matched; $summary; ${#PLANTS[@]} planted faults caught, in ${SECONDS}s"
