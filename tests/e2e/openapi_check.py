"""Checks a real reply against the program's own interface description,
docs/openapi/<program>.yaml: the status must be described for the route, the content type must
be the described one, and the body must match the described schema (JSON Schema 2020-12, the
dialect of OpenAPI 3.1). Paths and methods that no operation of the program serves are checked
against the router's replies (the document's NotFound and MethodNotAllowed), and a reply to a
head refused before any route looked at it against the document's replies for that.

Sidecar.request calls `check` on every reply when LF_OPENAPI names the folder of the documents,
so the existing end-to-end cases keep each document honest."""

import json
import os

_documents = {}


def _load(path):
    if path not in _documents:
        try:
            import jsonschema  # noqa: F401  (Debian: python3-jsonschema)
            import yaml  # Debian: python3-yaml
        except ImportError as e:
            raise RuntimeError("LF_OPENAPI is set but %s is missing: run scripts/install-deps test "
                               "and use Debian's python3" % e.name) from e
        with open(path, encoding="utf-8") as f:
            _documents[path] = yaml.safe_load(f)
    return _documents[path]


def _resolve(doc, node):
    """`node` with every local $ref replaced by what it points at (the document has no cycles)."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = doc
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            return _resolve(doc, target)
        return {k: _resolve(doc, v) for k, v in node.items()}
    if isinstance(node, list):
        return [_resolve(doc, v) for v in node]
    return node


# Replies to a head refused before routing: no body, whatever the path.
_HEAD_REFUSALS = {400: "RequestNotRead", 431: "FieldsTooLarge", 501: "CodingUnknown"}


def _described_reply(doc, method, path):
    """The responses object that applies, and a label for messages."""
    ops = doc["paths"].get(path, {})
    served = {m.upper(): op for m, op in ops.items() if isinstance(op, dict)}
    router = doc["components"]["responses"]
    if not served:
        return {"404": router["NotFound"]}, "unrouted %s %s" % (method, path)
    op = served.get(method)
    if op is None and method == "HEAD":
        op = served.get("GET")
    if op is None:
        return {"405": router["MethodNotAllowed"]}, "%s %s (not served)" % (method, path)
    return op["responses"], "%s %s" % (method, path)


def check(program, method, target, status, headers, body):
    """Raises AssertionError when the reply is not one the document describes."""
    folder = os.environ.get("LF_OPENAPI")
    if not folder:
        return
    path_doc = os.path.join(folder, program + ".yaml")
    if not os.path.exists(path_doc):
        return  # a program of the tests' own
    doc = _load(path_doc)
    import jsonschema

    path = target.split("?", 1)[0]
    responses, where = _described_reply(doc, method, path)
    described = responses.get(str(status))
    if status in _HEAD_REFUSALS and not body and "content-type" not in headers:
        described = doc["components"]["responses"][_HEAD_REFUSALS[status]]
    if described is None:
        raise AssertionError("openapi: status %d is not described for %s (body %r)"
                             % (status, where, body[:200]))
    described = _resolve(doc, described)
    for name, h in described.get("headers", {}).items():
        if h.get("required") and name.lower() not in headers:
            raise AssertionError("openapi: %s %d lacks the header %s" % (where, status, name))
    content = described.get("content")
    if method == "HEAD":
        return
    if not content:
        if body or "content-type" in headers:
            raise AssertionError("openapi: %s %d is described without a body, got %r %r"
                                 % (where, status, headers.get("content-type"), body[:200]))
        return
    media = headers.get("content-type", "").split(";")[0].strip().lower()
    if media not in content:
        raise AssertionError("openapi: %s %d has content type %r, described: %s"
                             % (where, status, headers.get("content-type"), sorted(content)))
    if media == "text/plain" and "charset=utf-8" not in headers["content-type"].replace(" ", ""):
        raise AssertionError("openapi: %s %d text without charset=utf-8" % (where, status))
    value = json.loads(body) if media == "application/json" else body.decode("utf-8")
    schema = content[media].get("schema", {})
    try:
        jsonschema.Draft202012Validator(schema).validate(value)
    except jsonschema.ValidationError as e:
        raise AssertionError("openapi: %s %d body does not match its schema: %s\nbody: %r"
                             % (where, status, e.message, body[:300])) from None
