#!/usr/bin/env python3
"""The control API's OpenAPI document and the reply check the end-to-end suite runs with it.

    check_reply_test.py REPO

The document must be a valid OpenAPI 3.0 document (checked against the OpenAPI 3.0 JSON schema Debian ships),
list exactly the routes of the route table with the methods each serves, and the check must
take every reply the service can give and refuse each fault in a table of wrong ones.
"""

import json
import os
import re
import sys
import tempfile
import unittest

import jsonschema
import yaml

REPO = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import check_reply  # noqa: E402

DOCUMENT = os.path.join(REPO, "docs", "openapi.yaml")
OAS_SCHEMA = "/usr/share/openapi-specification/schemas/v3.0/schema.json"
TEXT = "text/plain; charset=utf-8"
JSON = "application/json"
TASK = "0b5c3a9e-4a6f-4d2b-9c1e-2f7d8e9a0b1c"
METRICS = (
    "# HELP belvane_http_requests_total Requests answered, by route and status.\n"
    "# TYPE belvane_http_requests_total counter\n"
    'belvane_http_requests_total{route="/belvane/healthz",status="200"} 3\n'
    "# HELP belvane_tasks_total Finished updates and rollbacks, by type and outcome.\n"
    "# TYPE belvane_tasks_total counter\n"
    'belvane_tasks_total{type="update",outcome="success"} 1\n'
    "# HELP belvane_build_info The running service's build.\n"
    "# TYPE belvane_build_info gauge\n"
    'belvane_build_info{version="0.1.0+settings.1a2b3c4d",revision="unknown"} 1\n'
    "# HELP belvane_release_info The active application release.\n"
    "# TYPE belvane_release_info gauge\n"
    'belvane_release_info{version="1.2.0",previous="1.1.0"} 1\n'
    "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
    "# TYPE process_resident_memory_bytes gauge\n"
    "process_resident_memory_bytes 18956288\n"
)


def entry(**change):
    e = {"ended_at": "2026-12-16T21:45:10Z", "error": "", "outcome": "success",
         "started_at": "2026-12-16T21:44:58Z", "task_id": TASK, "type": "update",
         "version": "1.2.0"}
    e.update(change)
    return e


# The service's own build, in every release reply.
SERVICE = {"service_revision": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b",
           "service_version": "0.1.0"}


def release(**fields):
    return js({**SERVICE, **fields})


def js(value):
    return (json.dumps(value, separators=(",", ":"), sort_keys=True) + "\n").encode()


# (what, method, target, status, content type, body): replies the service gives.
GOOD = [
    ("health", "GET", "/belvane/healthz", 200, TEXT, b"ok"),
    ("health on POST", "POST", "/belvane/healthz", 200, TEXT, b"ok"),
    ("health on HEAD, no body", "HEAD", "/belvane/healthz", 200, TEXT, b""),
    ("update accepted", "POST", "/belvane/quorbin/update?version=1.3.0", 200, JSON,
     js({"task_id": TASK})),
    ("update refused", "POST", "/belvane/quorbin/update?version=..", 500, JSON,
     js({"error": "invalid version parameter"})),
    ("update on GET", "GET", "/belvane/quorbin/update?version=1.3.0", 405, TEXT, b"POST only\n"),
    ("rollback accepted", "POST", "/belvane/quorbin/rollback", 200, JSON, js({"task_id": TASK})),
    ("rollback refused", "POST", "/belvane/quorbin/rollback", 500, JSON,
     js({"error": "no previous release to roll back to"})),
    ("task running", "GET", f"/belvane/task_status?task_id={TASK}", 200, JSON,
     js({"task_status": "running", "task_type": "update"})),
    ("rollback succeeded", "GET", f"/belvane/task_status?task_id={TASK}", 200, JSON,
     js({"task_status": "success", "task_type": "rollback"})),
    ("task failed", "GET", f"/belvane/task_status?task_id={TASK}", 200, JSON,
     js({"task_error": "caddy API error: 500 Internal Server Error", "task_status": "error",
         "task_type": "update"})),
    ("unknown task", "GET", f"/belvane/task_status?task_id={TASK}", 500, JSON,
     js({"error": f'task "{TASK}" does not exist'})),
    ("status on HEAD", "HEAD", "/belvane/task_status", 405, TEXT, b""),
    ("ack", "POST", f"/belvane/task_ack?task_id={TASK}", 200, JSON, js({"status": "ok"})),
    ("ack of a running task", "POST", f"/belvane/task_ack?task_id={TASK}", 500, JSON,
     js({"error": "cannot ack running task"})),
    ("release", "GET", "/belvane/quorbin/release", 200, JSON,
     release(installed_at="2026-12-16T21:43:17Z", previous="1.1.0", version="1.2.0")),
    ("release never recorded, of a build with its own settings", "GET",
     "/belvane/quorbin/release", 200, JSON,
     js({"installed_at": "", "previous": "", "service_revision": "unknown",
         "service_version": "0.1.0+settings.1a2b3c4d", "version": "unknown"})),
    ("empty history", "GET", "/belvane/quorbin/history", 200, JSON, js([])),
    ("history", "GET", "/belvane/quorbin/history", 200, JSON,
     js([entry(), entry(type="rollback", outcome="error", error="cmd failed: x\nstderr: y")])),
    ("grant", "POST", "/belvane/grant_access", 200, JSON, b'"ok"\n'),
    ("grant refused", "POST", "/belvane/grant_access", 500, JSON,
     js({"error": "support key is not configured"})),
    ("grant on GET", "GET", "/belvane/grant_access", 405, TEXT, b"POST only\n"),
    ("remove", "POST", "/belvane/remove_access", 200, JSON, b'"ok"\n'),
    ("metrics", "GET", "/belvane/metrics", 200, "text/plain; version=0.0.4; charset=utf-8",
     METRICS.encode()),
    ("metrics on POST", "POST", "/belvane/metrics", 405, TEXT, b"GET only\n"),
    ("unknown path", "GET", "/belvane/nothing", 404, TEXT, b"404 page not found\n"),
    ("trailing slash", "POST", "/belvane/healthz/", 404, TEXT, b"404 page not found\n"),
    ("redirect", "GET", "/belvane//healthz", 301, "text/html; charset=utf-8",
     b'<a href="/belvane/healthz">Moved Permanently</a>.\n\n'),
    ("redirect on POST, bare", "POST", "/belvane/./grant_access", 301, None, b""),
    ("content type spelt loosely", "GET", "/belvane/healthz", 200, "Text/Plain;charset=UTF-8",
     b"ok"),
]

# (what, method, target, status, content type, body, part of the expected complaint).
BAD = [
    ("health as JSON", "GET", "/belvane/healthz", 200, JSON, b'"ok"\n', "content type"),
    ("health with a newline", "GET", "/belvane/healthz", 200, TEXT, b"ok\n", "is not one of"),
    ("health failing", "GET", "/belvane/healthz", 503, TEXT, b"down", "status 503"),
    ("HEAD with a body", "HEAD", "/belvane/healthz", 200, TEXT, b"ok", "HEAD reply with a body"),
    ("a method HTTP has but the document does not", "CONNECT", "/belvane/healthz", 200, TEXT,
     b"ok", "no operation"),
    ("update answering 202", "POST", "/belvane/quorbin/update?version=1", 202, JSON,
     js({"task_id": TASK}), "status 202"),
    ("update on GET answering 200", "GET", "/belvane/quorbin/update?version=1", 200, JSON,
     js({"task_id": TASK}), "status 200"),
    ("task ID in upper case", "POST", "/belvane/quorbin/update?version=1", 200, JSON,
     js({"task_id": TASK.upper()}), "does not match"),
    ("acceptance with a member too many", "POST", "/belvane/quorbin/rollback", 200, JSON,
     js({"task_id": TASK, "version": "1.0.0"}), "Additional properties"),
    ("acceptance without its newline", "POST", "/belvane/quorbin/rollback", 200, JSON,
     js({"task_id": TASK})[:-1], "final newline"),
    ("acceptance not JSON", "POST", "/belvane/quorbin/rollback", 200, JSON, b"task 1\n",
     "not JSON"),
    ("a status nobody sets", "GET", "/belvane/task_status", 200, JSON,
     js({"task_status": "queued", "task_type": "update"}), "is not one of"),
    ("success with an error text", "GET", "/belvane/task_status", 200, JSON,
     js({"task_error": "", "task_status": "success", "task_type": "update"}), "any of"),
    ("error without its text", "GET", "/belvane/task_status", 200, JSON,
     js({"task_status": "error", "task_type": "update"}), "any of"),
    ("status without its type", "GET", "/belvane/task_status", 200, JSON,
     js({"task_status": "running"}), "required"),
    ("error reply with an empty message", "GET", "/belvane/task_status", 500, JSON,
     js({"error": ""}), "error: ''"),
    ("error reply as plain text", "GET", "/belvane/task_status", 500, TEXT,
     b"invalid task_id parameter\n", "content type"),
    ("ack answering the string", "POST", "/belvane/task_ack", 200, JSON, b'"ok"\n',
     "is not of type"),
    ("release without its previous one", "GET", "/belvane/quorbin/release", 200, JSON,
     release(installed_at="", version="1.0.0"), "required"),
    ("release time in local notation", "GET", "/belvane/quorbin/release", 200, JSON,
     release(installed_at="2026-12-16 21:43:17", previous="", version="1"),
     "does not match"),
    ("release without the service's build", "GET", "/belvane/quorbin/release", 200, JSON,
     js({"installed_at": "", "previous": "", "version": "1"}), "required"),
    ("service revision abbreviated", "GET", "/belvane/quorbin/release", 200, JSON,
     js({**SERVICE, "installed_at": "", "previous": "", "service_revision": "9f86d08",
         "version": "1"}), "does not match"),
    ("service version with a suffix of another kind", "GET", "/belvane/quorbin/release", 200,
     JSON, js({**SERVICE, "installed_at": "", "previous": "", "service_version": "0.1.0-dirty",
               "version": "1"}), "does not match"),
    ("history as an object", "GET", "/belvane/quorbin/history", 200, JSON, js({"items": []}),
     "is not of type"),
    ("history entry of another type", "GET", "/belvane/quorbin/history", 200, JSON,
     js([entry(type="restart")]), "is not one of"),
    ("failed history entry without its error", "GET", "/belvane/quorbin/history", 200, JSON,
     js([entry(outcome="error")]), "any of"),
    ("history entry without its end", "GET", "/belvane/quorbin/history", 200, JSON,
     js([{k: v for k, v in entry().items() if k != "ended_at"}]), "required"),
    ("grant answering an object", "POST", "/belvane/grant_access", 200, JSON,
     js({"status": "ok"}), "is not of type"),
    ("405 naming the wrong method", "GET", "/belvane/grant_access", 405, TEXT, b"GET only\n",
     "is not one of"),
    ("metrics as plain text of another version", "GET", "/belvane/metrics", 200, TEXT,
     METRICS.encode(), "content type"),
    ("metrics without the release", "GET", "/belvane/metrics", 200,
     "text/plain; version=0.0.4; charset=utf-8",
     METRICS.replace("belvane_release_info{", "belvane_release{").encode(), "does not match"),
    ("metrics without the build", "GET", "/belvane/metrics", 200,
     "text/plain; version=0.0.4; charset=utf-8",
     METRICS.replace("belvane_build_info{", "belvane_build{").encode(), "does not match"),
    ("metrics with a broken line", "GET", "/belvane/metrics", 200,
     "text/plain; version=0.0.4; charset=utf-8", (METRICS + "belvane up\n").encode(),
     "does not match"),
    ("a known path answering 404", "GET", "/belvane/quorbin/release", 404, TEXT,
     b"404 page not found\n", "status 404"),
    ("an unknown path answering 200", "GET", "/belvane/nothing", 200, TEXT, b"ok", "status 200"),
    ("redirect without its location", "GET", "/belvane//healthz", 301,
     "text/html; charset=utf-8", b'<a href="/belvane/healthz">Moved Permanently</a>.\n\n',
     "Location missing"),
]


def load_document():
    with open(DOCUMENT, encoding="utf-8") as f:
        return yaml.safe_load(f)


class DocumentTest(unittest.TestCase):
    def test_valid_openapi_3_0(self):
        with open(OAS_SCHEMA, encoding="utf-8") as f:
            schema = json.load(f)
        errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
                  for e in jsonschema.Draft4Validator(schema).iter_errors(load_document())]
        self.assertEqual(errors, [])

    def test_routes_and_methods_are_the_route_table(self):
        # The route table names each handler's guard; the document must serve that method
        # alone (every method for the health probe) and refuse the others with 405.
        with open(os.path.join(REPO, "src", "service", "root", "api.cpp"), encoding="utf-8") as f:
            table = re.findall(r'router\.handle\("([^"]+)",\s*(\w+)', f.read())
        self.assertGreater(len(table), 5)
        served = {"wrapGET": "get", "metricsHandler": "get", "wrapPOST": "post",
                  "handleHealthz": None}
        doc = load_document()
        self.assertEqual(sorted(doc["paths"]), sorted(path for path, _ in table))
        for path, handler in table:
            self.assertIn(handler, served, f"{path}: unknown handler shape {handler}")
            item = doc["paths"][path]
            self.assertEqual(sorted(item.keys() & set(check_reply.METHODS)),
                             sorted(check_reply.METHODS), path)
            for method in check_reply.METHODS:
                codes = set(item[method]["responses"])
                with self.subTest(path=path, method=method):
                    if served[handler] is None:
                        self.assertEqual(codes, {"200"})
                    elif method == served[handler]:
                        self.assertNotIn("405", codes)
                        self.assertIn("200", codes)
                    else:
                        self.assertEqual(codes, {"405"})

    def test_every_schema_is_valid_and_every_reference_resolves(self):
        document = check_reply.Document(DOCUMENT)
        schemas = []

        def walk(node, where):
            if isinstance(node, dict):
                if "$ref" in node:
                    document.deref(node)  # raises on a dangling reference
                for key, value in node.items():
                    if key == "schema":
                        schemas.append((where, value))
                    walk(value, f"{where}/{key}")
            elif isinstance(node, list):
                for i, value in enumerate(node):
                    walk(value, f"{where}/{i}")

        walk(document.doc, "")
        self.assertGreater(len(schemas), 10)
        for where, schema in schemas:
            with self.subTest(where=where):
                jsonschema.Draft4Validator.check_schema(schema)


def document_examples(document):
    """(method, path, status, content type, value) of every example a served reply lists."""
    found = []
    for path, item in document.doc["paths"].items():
        for method in check_reply.METHODS:
            for status, response in item.get(method, {}).get("responses", {}).items():
                for ctype, media in document.deref(response).get("content", {}).items():
                    values = [media["example"]] if "example" in media else []
                    values += [document.deref(e)["value"]
                               for e in media.get("examples", {}).values()]
                    found += [(method, path, int(status), ctype, v) for v in values]
    return found


def source_literals():
    """The string literals of the service's C++ sources, unescaped."""
    literals = []
    for root, _, files in os.walk(os.path.join(REPO, "src")):
        for name in files:
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    text = f.read()
                literals += [re.sub(r"\\(.)", r"\1", m)
                             for m in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text)]
    return literals


class ExamplesTest(unittest.TestCase):
    def setUp(self):
        self.doc = check_reply.Document(DOCUMENT)
        self.examples = document_examples(self.doc)

    def test_every_example_is_a_reply_the_check_takes(self):
        self.assertGreater(len(self.examples), 20)
        for method, path, status, ctype, value in self.examples:
            with self.subTest(method=method, path=path, status=status, value=value):
                if method == "head":
                    body = b""
                elif ctype.startswith(JSON):
                    body = js(value)
                else:
                    body = str(value).encode()
                problems = self.doc.check(method.upper(), path, status, ctype, body,
                                          {"content-type": ctype})
                self.assertEqual(problems, [])

    def test_every_served_reply_has_an_example(self):
        # The metrics' exposition is described by its schema and the metric list instead.
        have = {(m, p, s) for m, p, s, _, _ in self.examples}
        for path, item in self.doc.doc["paths"].items():
            for method in check_reply.METHODS:
                for status in item.get(method, {}).get("responses", {}):
                    if status == "405" or path == "/belvane/metrics":
                        continue
                    with self.subTest(path=path, method=method, status=status):
                        self.assertIn((method, path, int(status)), have)

    def test_error_examples_are_the_services_own_texts(self):
        # A message's fixed text runs up to its first variable part (a cause after ":", a
        # quoted value, a number, a path a system call names) and on after its last quoted
        # value; each must be in one literal of the sources, so a message reworded in the code
        # and not here fails.
        literals = source_literals()

        def unknown_parts(message):
            cut = re.search(r':|"|[0-9]| (?:open|read|write|chown|fsync) /', message)
            parts = [message[:cut.start()] if cut else message]
            if '"' in message:
                parts.append(message[message.rindex('"') + 1:])
            return [p for p in parts if not p or not any(p in lit for lit in literals)]

        errors = [(p, v["error"]) for _, p, s, _, v in self.examples if s == 500]
        self.assertGreater(len(errors), 10)
        for path, message in errors:
            with self.subTest(path=path, message=message):
                self.assertEqual(unknown_parts(message), [])
        # The check itself: texts the service never gives are refused.
        for reworded in ("invalid version argument", 'task "x" was never made',
                         "failed to add ssh key: write /x: no space left on device"):
            self.assertNotEqual(unknown_parts(reworded), [], reworded)


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.doc = check_reply.Document(DOCUMENT)

    def test_replies_the_service_gives_match(self):
        for what, method, target, status, ctype, body in GOOD:
            with self.subTest(what):
                headers = {"location": "/belvane/healthz"} if status == 301 else {}
                if ctype:
                    headers["content-type"] = ctype
                self.assertEqual(self.doc.check(method, target, status, ctype, body, headers), [])

    def test_wrong_replies_are_refused_for_their_fault(self):
        for what, method, target, status, ctype, body, complaint in BAD:
            with self.subTest(what):
                problems = self.doc.check(method, target, status, ctype, body, {})
                self.assertTrue(any(complaint in p for p in problems),
                                f"want a complaint with {complaint!r}, got {problems}")

    def test_recorded_replies(self):
        # The suite's records: curl header blocks (the last block counts, after a 100
        # Continue), belvanectl --json output by exit status, and a connection that failed.
        with tempfile.TemporaryDirectory() as d:
            rows = []

            def record(n, method, target, source, body, head=None):
                rows.append(f"{n}\t{method}\t{target}\t{source}\n")
                with open(f"{d}/{n}.body", "wb") as f:
                    f.write(body)
                if head is not None:
                    with open(f"{d}/{n}.head", "w", encoding="latin-1") as f:
                        f.write(head)

            record(1, "GET", "/belvane/healthz", "curl", b"ok",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
                   f"Content-Type: {TEXT}\r\nContent-Length: 2\r\n\r\n")
            record(2, "GET", f"/belvane/task_status?task_id={TASK}", "ctl:1",
                   js({"error": f'task "{TASK}" does not exist'}))
            record(3, "GET", "/belvane/healthz", "curl", b"", "")
            record(4, "GET", f"/belvane/task_status?task_id={TASK}", "ctl:3", b"")
            record(5, "POST", "/belvane/task_ack", "curl", b"ok\n",
                   f"HTTP/1.1 200 OK\r\nContent-Type: {TEXT}\r\n\r\n")
            record(6, "GET", f"/belvane/task_status?task_id={TASK}", "ctl:0",
                   js({"task_status": "error", "task_type": "update"}))
            with open(f"{d}/index.tsv", "w", encoding="utf-8") as f:
                f.writelines(rows)
            checked, mismatched, problems = check_reply.check_recorded(self.doc, d)
            self.assertEqual((checked, mismatched), (4, 2), problems)
            self.assertTrue(problems[0].startswith("reply 5: POST /belvane/task_ack -> 200:"))
            self.assertTrue(problems[-1].startswith("reply 6: "))
            self.assertEqual(check_reply.check_recorded(self.doc, d, first=6)[:2], (1, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
