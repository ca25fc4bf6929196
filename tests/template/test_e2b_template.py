"""E2BTemplateBuilder against the local E2B service's template registry, through the real SDK."""

import json
import logging
import uuid

import pytest

from vorn_sandbox.template.e2b import E2BTemplateBuilder
from vorn_sandbox.template.models import (AwsAuth, BasicAuth, GcpAuth, SandboxProvider, TemplateBuildStatus,
                                          TemplateSpec)

LOGGER = "vorn_sandbox.template.e2b"
DEFAULT_ALIAS = "vornsandbox-base"


@pytest.fixture
def builder(e2b_local, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return E2BTemplateBuilder()


def fresh_alias():
    return "t-" + uuid.uuid4().hex[:10]


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def test_image_build_records_the_recipe_and_becomes_usable(builder, e2b_local, caplog):
    alias = fresh_alias()
    assert builder.is_usable(alias) is False
    result = builder.build(TemplateSpec(template_id=alias, image="docker.io/library/python:3.13", packages=["six"]))
    assert result.status is TemplateBuildStatus.SUCCESS and result.detail == ""
    assert (result.template_ref.provider, result.template_ref.value) == (SandboxProvider.E2B, alias)
    assert builder.is_usable(alias) is True
    recipe = e2b_local.templates.recipe(alias)
    assert recipe["fromImage"] == "docker.io/library/python:3.13"
    assert recipe["startCmd"] == "sudo /root/.jupyter/start-up.sh"
    assert any("pip install -q six" in " ".join(step.get("args") or []) for step in recipe["steps"])
    assert messages(caplog, logging.INFO)[-1] == f"E2B template built: {alias}"


def test_ensure_skips_a_usable_alias_unless_forced(builder, e2b_local):
    alias = fresh_alias()
    first = builder.ensure(TemplateSpec(template_id=alias, base_template="base"))
    assert first.status is TemplateBuildStatus.SUCCESS
    again = builder.ensure(TemplateSpec(template_id=alias, base_template="base"))
    assert (again.status, again.detail) == (TemplateBuildStatus.SKIPPED, "already usable")
    forced = builder.ensure(TemplateSpec(template_id=alias, base_template="base", force_rebuild=True))
    assert forced.status is TemplateBuildStatus.SUCCESS
    assert len(e2b_local.templates.builds(alias)) == 2


def test_a_failed_build_is_a_result_and_the_alias_stays_unusable(builder, e2b_local, caplog):
    alias = fresh_alias()
    e2b_local.fail("build", 1, message="image pull failed")
    result = builder.ensure(TemplateSpec(template_id=alias, image="img:base"))
    assert result.status is TemplateBuildStatus.FAILED and result.template_ref is None
    assert result.detail.startswith("build failed: ") and "image pull failed" in result.detail
    assert builder.is_usable(alias) is False
    assert messages(caplog, logging.WARNING)[0].startswith(f"E2B template build failed for '{alias}': ")


def test_a_failing_service_makes_checks_answer_false(builder, e2b_local, caplog, monkeypatch):
    monkeypatch.setenv("E2B_API_URL", "http://127.0.0.1:9")
    assert builder.is_usable("anything") is False
    assert messages(caplog, logging.WARNING)[0].startswith("E2B template exists check failed for 'anything': ")


def test_ensure_default_builds_once_then_skips(builder, e2b_local, caplog):
    e2b_local.templates.remove(DEFAULT_ALIAS)
    assert builder.ensure_default() == DEFAULT_ALIAS
    recipe = e2b_local.templates.recipe(DEFAULT_ALIAS)
    assert recipe["startCmd"] == "sudo /root/.jupyter/start-up.sh"
    assert recipe["fromImage"].endswith(":base")
    assert builder.ensure_default() == DEFAULT_ALIAS
    assert len(e2b_local.templates.builds(DEFAULT_ALIAS)) == 1


def test_ensure_default_falls_back_to_none_after_a_failed_build(builder, e2b_local, caplog):
    e2b_local.templates.remove(DEFAULT_ALIAS)
    e2b_local.fail("build", 1, message="no disk")
    assert builder.ensure_default() is None
    warning = messages(caplog, logging.WARNING)[-1]
    assert warning.startswith(f"Could not ensure default E2B template '{DEFAULT_ALIAS}' (failed: build failed: ")
    assert warning.endswith("); falling back to E2B's default template")



PEM = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7secretbody\n-----END PRIVATE KEY-----\n"
SERVICE_ACCOUNT = {"type": "service_account", "project_id": "proj", "private_key_id": "5ec7e7k3y1d",
                   "private_key": PEM, "client_email": "builder@proj.iam.gserviceaccount.com"}
# The key as a failure text could carry it: whole, raw or escaped, or any line of it.
GCP_LEAKS = [json.dumps(SERVICE_ACCOUNT), PEM, json.dumps(PEM), repr(PEM), "5ec7e7k3y1d"]
GCP_FRAGMENTS = ["5ec7e7k3y1d", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "BKcwggSjAgEAAoIBAQC7secretbody"]


def texts_of(caplog, *results):
    return [r.getMessage() for r in caplog.records] + [r.detail for r in results]


def test_gcp_build_hands_the_key_to_the_sdk_and_no_record_or_result_carries_it(builder, e2b_local, caplog, tmp_path):
    caplog.set_level(logging.DEBUG)
    key_file = tmp_path / "key.json"
    key_file.write_text(json.dumps(SERVICE_ACCOUNT))
    results = []
    for given in (json.dumps(SERVICE_ACCOUNT), str(key_file)):
        alias = fresh_alias()
        spec = TemplateSpec(template_id=alias, image="gcr.io/proj/img:1",
                            registry_auth=GcpAuth(service_account_json=given))
        results.append(builder.build(spec))
        assert results[-1].status is TemplateBuildStatus.SUCCESS, results[-1].detail
        registry = e2b_local.templates.recipe(alias)["fromImageRegistry"]
        assert registry["type"] == "gcp" and json.loads(registry["serviceAccountJson"]) == SERVICE_ACCOUNT
    assert not [t for t in texts_of(caplog, *results) if any(f in t for f in GCP_FRAGMENTS)]


@pytest.mark.parametrize("auth, leaks, fragments", [
    (BasicAuth(username="me", password="pa55-w0rd"), ["pa55-w0rd"], ["pa55-w0rd"]),
    (AwsAuth(access_key_id="AKIA1", secret_access_key="aws/s3cr3t+key", region="eu-west-1"),
     ["aws/s3cr3t+key"], ["aws/s3cr3t+key"]),
    (GcpAuth(service_account_json=json.dumps(SERVICE_ACCOUNT)), GCP_LEAKS, GCP_FRAGMENTS),
])
def test_a_failure_text_that_carries_a_registry_secret_is_redacted(builder, e2b_local, caplog, auth, leaks, fragments):
    caplog.set_level(logging.DEBUG)
    # A registry answer that echoes the credential back.
    e2b_local.fail("build", 1, message="pull denied: " + " | ".join(leaks))
    result = builder.build(TemplateSpec(template_id=fresh_alias(), image="private.example/img:1", registry_auth=auth))
    assert result.status is TemplateBuildStatus.FAILED
    assert result.detail.startswith("build failed: ") and "pull denied: **********" in result.detail
    assert not [t for t in texts_of(caplog, result) if any(f in t for f in fragments)]
