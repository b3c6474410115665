#!/usr/bin/env python3
"""Checks replies of the control API against its OpenAPI document (docs/openapi.yaml).

A reply matches when its path and method have an operation in the document (a path the
document does not list falls to its `x-unrouted` item), its status is one of that operation's
responses, its content type is one that response lists (or it has neither content type nor
body when the response lists none), and its body fits the media type's schema: JSON bodies are
one JSON value and a newline, text bodies are checked as strings. A HEAD reply carries no body.

As a program it checks the replies the end-to-end suite recorded:

    check_reply.py DOCUMENT DIRECTORY [FIRST]

DIRECTORY/index.tsv has one line per reply, "N<TAB>METHOD<TAB>TARGET<TAB>SOURCE", from
record number FIRST on (default 1). SOURCE "curl" means N.head holds the reply's header block
as curl -D wrote it and N.body its body; "ctl:RC" means N.body is what belvanectl --json printed
and exited RC with (0 for a 200 reply, 1 for a refusal; the content type is not seen). Prints
how many replies were checked and each mismatch; exits 1 on any mismatch.
"""

import json
import sys
import urllib.parse

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def media_type(value):
    """A content type compared loosely where HTTP allows: case and blanks around `;`."""
    parts = [p.strip() for p in value.split(";")]
    return ";".join([parts[0].lower()] + [p.lower() for p in parts[1:] if p])


class Document:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)

    def deref(self, obj):
        seen = 0
        while isinstance(obj, dict) and "$ref" in obj:
            ref = obj["$ref"]
            if not ref.startswith("#/") or seen > 20:
                raise ValueError(f"unsupported reference {ref!r}")
            obj = self.doc
            for part in ref[2:].split("/"):
                obj = obj[part.replace("~1", "/").replace("~0", "~")]
            seen += 1
        return obj

    def path_item(self, path):
        paths = self.doc.get("paths", {})
        if path in paths:
            return self.deref(paths[path])
        return self.doc.get("x-unrouted")

    def schema_problems(self, schema, value):
        # The schema under a root that holds the components, so that its "#/components/..."
        # references resolve there (the same with every jsonschema release).
        root = {"components": self.doc.get("components", {}), "allOf": [schema]}
        validator = jsonschema.Draft4Validator(root)
        return [f"{'/'.join(map(str, e.absolute_path)) or 'body'}: {e.message}"
                for e in validator.iter_errors(value)]

    def check(self, method, target, status, content_type, body, headers=None):
        """Problems of one reply, an empty list when it matches. `content_type` None means not
        seen (then any JSON media type of the response is taken); `headers` (names in lower
        case) are checked when given."""
        path = urllib.parse.unquote(target.split("?", 1)[0])
        item = self.path_item(path)
        if item is None:
            return [f"path {path} is not in the document"]
        op = item.get(method.lower()) if method.lower() in METHODS else None
        if op is None:
            return [f"no operation {method} {path}"]
        responses = op.get("responses", {})
        response = responses.get(str(status)) or responses.get(f"{str(status)[0]}XX")
        if response is None:
            return [f"status {status} is not documented for {method} {path}"
                    f" (documented: {', '.join(sorted(responses))})"]
        response = self.deref(response)
        problems = []
        if headers is not None:
            for name, header in response.get("headers", {}).items():
                if self.deref(header).get("required") and name.lower() not in headers:
                    problems.append(f"header {name} missing")
        content = {media_type(k): v for k, v in response.get("content", {}).items()}
        head = method.upper() == "HEAD"
        if head and body:
            problems.append("a HEAD reply with a body")
        if not content:
            if content_type:
                problems.append(f"content type {content_type!r}, the document lists none")
            if body:
                problems.append("a body, the document lists no content")
            return problems
        if content_type is None:
            json_types = [k for k in content if k == "application/json"]
            if not json_types:
                return problems + ["no JSON media type for a reply seen as JSON"]
            media = content[json_types[0]]
            content_type = json_types[0]
        else:
            media = content.get(media_type(content_type))
            if media is None:
                return problems + [f"content type {content_type!r}, documented:"
                                   f" {', '.join(repr(k) for k in content)}"]
        if head:
            return problems
        schema = media.get("schema")
        if media_type(content_type) == "application/json":
            if not body.endswith(b"\n"):
                problems.append("JSON body without its final newline")
            try:
                value = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                return problems + [f"body is not JSON: {e}"]
        else:
            try:
                value = body.decode("utf-8")
            except UnicodeDecodeError as e:
                return problems + [f"body is not UTF-8 text: {e}"]
        if schema is not None:
            problems += self.schema_problems(schema, value)
        return problems


def read_head(text):
    """Status and headers (lower-case names) of the last header block curl -D wrote."""
    blocks = [b for b in text.replace("\r\n", "\n").split("\n\n") if b.strip()]
    if not blocks:
        return None, {}
    lines = blocks[-1].split("\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


def check_recorded(doc, directory, first=1):
    """(replies checked, replies that do not match, problem lines) from record `first` on."""
    checked, mismatched, bad = 0, 0, []
    with open(f"{directory}/index.tsv", encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for n, method, target, source in rows:
        if int(n) < first:
            continue
        with open(f"{directory}/{n}.body", "rb") as f:
            body = f.read()
        if source == "curl":
            with open(f"{directory}/{n}.head", encoding="latin-1") as f:
                status, headers = read_head(f.read())
            if status is None:
                continue  # no reply (the connection failed): nothing to check
            problems = doc.check(method, target, status, headers.get("content-type"), body,
                                 headers)
        elif source.startswith("ctl:"):
            rc = source[4:]
            if rc not in ("0", "1"):
                continue  # usage error or no service: no reply was printed
            status = 200 if rc == "0" else 500
            problems = doc.check(method, target, status, None, body)
        else:
            problems = [f"unknown record source {source!r}"]
        checked += 1
        mismatched += 1 if problems else 0
        for p in problems:
            bad.append(f"reply {n}: {method} {target} -> {status}: {p}")
    return checked, mismatched, bad


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    doc = Document(argv[1])
    checked, mismatched, bad = check_recorded(doc, argv[2], int(argv[3]) if len(argv) == 4 else 1)
    for line in bad:
        print(line)
    print(f"{checked} replies checked against {argv[1]}, {mismatched} do not match")
    return 1 if mismatched else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
