"""The wheel workflow's publish job: when it runs, what it waits for, what it may do, and what
it checks before anything reaches PyPI.

The workflow is read with ruamel.yaml, the YAML 1.2 reader that check-jsonschema brings (a YAML
1.1 reader takes the `on:` key for True). scripts/check-workflows.sh installs it and runs this
file; the module's own test environments have no YAML reader and skip it.
"""
import os
import re
import shutil
import subprocess

import pytest

ruamel_yaml = pytest.importorskip(
    "ruamel.yaml", reason="no ruamel.yaml to read the workflow (scripts/check-workflows.sh has)")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(ROOT, ".github", "workflows", "wheels.yml"), encoding="utf-8") as f:
    TEXT = f.read()
WORKFLOW = ruamel_yaml.YAML(typ="safe", pure=True).load(TEXT)
JOBS = WORKFLOW["jobs"]
PUBLISH = JOBS["publish"]
with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
    VERSION = re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)


class Text(str):
    """A string as GitHub's expressions compare it: ignoring case."""

    def __eq__(self, other):
        return self.lower() == other.lower()

    def __ne__(self, other):
        return not self == other

    __hash__ = str.__hash__


TOKEN = re.compile(r"\s*(?:('[^']*')|([A-Za-z_][\w.-]*)|(==|!=|&&|\|\||!|\(|\)|,))")
OPERATORS = {"&&": " and ", "||": " or ", "!": " not ", "==": "==", "!=": "!=", "(": "(",
             ")": ")", ",": ","}


def evaluate(expression, context):
    """The value of a GitHub Actions expression built from context names (looked up in
    `context`, a KeyError for one it lacks), '...' strings, ==, !=, !, &&, || and startsWith."""
    expression = expression.strip()
    if expression.startswith("${{") and expression.endswith("}}"):
        expression = expression[3:-2]
    code, end = [], 0
    for match in TOKEN.finditer(expression):
        assert match.start() == end, "cannot read %r at %r" % (expression, expression[end:])
        end = match.end()
        string, name, operator = match.groups()
        if string is not None:
            code.append("Text(%r)" % string[1:-1])
        elif name == "startsWith":
            code.append("starts_with")
        elif name is not None:
            code.append("Text(context[%r])" % name)
        else:
            code.append(OPERATORS[operator])
    assert expression[end:].strip() == "", "cannot read %r at %r" % (expression, expression[end:])
    return eval("".join(code), {"__builtins__": {}}, {
        "Text": Text, "context": context,
        "starts_with": lambda text, prefix: text.lower().startswith(prefix.lower())})


def needs(job):
    value = job.get("needs", [])
    return {value} if isinstance(value, str) else set(value)


def writes(job):
    permissions = job.get("permissions", {})
    if isinstance(permissions, str):
        return permissions == "write-all"
    return "write" in permissions.values()


def step_action(step):
    return step["uses"].split("@")[0] if "uses" in step else None


@pytest.mark.parametrize("event, ref, publishes", [
    ("push", "refs/tags/v%s" % VERSION, True),
    ("push", "refs/tags/v1.0.0rc1", True),
    ("push", "refs/heads/main", False),
    # A branch named like a release tag.
    ("push", "refs/heads/v2", False),
    ("push", "refs/tags/%s" % VERSION, False),
    ("push", "refs/tags/nightly", False),
    # Run by hand, or for a pull request, on a tag's commit: still no release.
    ("workflow_dispatch", "refs/tags/v%s" % VERSION, False),
    ("pull_request", "refs/pull/1/merge", False),
])
def test_publish_runs_for_a_pushed_v_tag_only(event, ref, publishes):
    assert "v*" in WORKFLOW["on"]["push"]["tags"]
    assert evaluate(PUBLISH["if"], {"github.event_name": event, "github.ref": ref}) is publishes


def test_publish_waits_for_every_job_that_makes_a_file():
    makers = {name for name, job in JOBS.items()
              if any(step_action(step) == "actions/upload-artifact" for step in job["steps"])}
    assert makers == set(JOBS) - {"publish"}
    assert needs(PUBLISH) == makers


def test_only_the_publish_job_may_ask_for_an_identity_token():
    assert WORKFLOW["permissions"] == {"contents": "read"}
    assert [name for name, job in JOBS.items() if writes(job)] == ["publish"]
    assert PUBLISH["permissions"] == {"id-token": "write"}
    # Trusted publishing needs no stored token, and none may be handed to any step.
    assert not re.search(r"\bsecrets\s*[.[]", TEXT)


@pytest.mark.parametrize("tag, sdist, passes", [
    ("v%s" % VERSION, "tarnwell-%s.tar.gz" % VERSION, True),
    ("v1.0.0rc1", "tarnwell-1.0.0rc1.tar.gz", True),
    # A tag pushed before the version was raised, or with a typo in it.
    ("v9.9.9", "tarnwell-%s.tar.gz" % VERSION, False),
    ("v%s.1" % VERSION, "tarnwell-%s.tar.gz" % VERSION, False),
    ("v%s" % VERSION[:-1], "tarnwell-%s.tar.gz" % VERSION, False),
    ("vv%s" % VERSION, "tarnwell-%s.tar.gz" % VERSION, False),
])
def test_the_tag_must_name_the_version_built(tmp_path, tag, sdist, passes):
    steps = PUBLISH["steps"]
    # The check runs first, before anything is downloaded or published.
    assert [step_action(step) for step in steps] == [
        None, "actions/download-artifact", "pypa/gh-action-pypi-publish"]
    assert "file" in JOBS["sdist"]["outputs"]
    if shutil.which("bash") is None:
        pytest.skip("no bash to run the step with")
    context = {"github.ref_name": tag, "needs.sdist.outputs.file": sdist}
    env = dict(os.environ)
    env.update({name: evaluate(value, context) for name, value in steps[0]["env"].items()})
    assert "${{" not in steps[0]["run"]
    script = tmp_path / "check.sh"
    script.write_text(steps[0]["run"])
    # As GitHub runs a bash step.
    run = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", str(script)],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert (run.returncode == 0) is passes, run.stderr
    assert (tag in run.stderr.decode()) is not passes


def test_publish_uploads_every_file_of_the_run_from_the_pypi_environment():
    assert PUBLISH["environment"] in ("pypi", {"name": "pypi"})
    download, publish = PUBLISH["steps"][1:]
    # No artifact name: all of them, each one's files into the one folder, not a folder each.
    assert "name" not in download["with"] and download["with"]["merge-multiple"] is True
    assert download["with"]["path"] == publish.get("with", {}).get("packages-dir", "dist")
    assert publish["with"]["attestations"] is True
