"""An imitation of a calendar JSON API served by http_peer.py (standard library only).

A test registers one imitation under a path prefix through the control port:

  POST /gcal/register
    {"prefix": "/t/<unique>/gapi",
     "token": "AT",                     requests must carry "Authorization: Bearer AT" (else 401)
     "page_size": 2,                    items per page of both listings
     "calendars": [<list entry>, ...],  the calendar list, as the API gives its entries
     "events": {"<calendar id>": [<event item>, ...]},
     "failures": [{"method": "GET", "path": "calendarList" | "events" | "event",
                   "page": 3, "status": 500, "body": "..."}]}
                                        answer a matching request with that status instead
  GET /gcal/state?prefix=P              {"events": {...}} as they are now

Endpoints under the prefix:
  GET    /calendar/v3/users/me/calendarList[?pageToken=N]   paged list entries
  GET    /calendar/v3/calendars/<id>/events[?iCalUID=U][&pageToken=N]
                                         with iCalUID: the items with that iCalUID (no paging);
                                         else every item, paged; cancelled items are left out
  POST   /calendar/v3/calendars/<id>/events          creates an item: "id" and "iCalUID" are made here
  PUT    /calendar/v3/calendars/<id>/events/<eid>    replaces the whole item (its "id" kept)
  DELETE /calendar/v3/calendars/<id>/events/<eid>    204; an item deleted before gives 410, an unknown id 404
Page tokens are "p<N>" (the page number, from 2).
"""
import json
import threading
import urllib.parse

_lock = threading.Lock()
_fakes = {}  # prefix -> dict
_serial = [0]


def register(config):
    with _lock:
        fake = dict(config)
        fake.setdefault("page_size", 50)
        fake.setdefault("calendars", [])
        fake.setdefault("events", {})
        fake.setdefault("failures", [])
        fake["deleted"] = set()
        _fakes[config["prefix"]] = fake


def forget(prefix):
    with _lock:
        for p in [p for p in _fakes if p.startswith(prefix)]:
            del _fakes[p]


def state(prefix):
    with _lock:
        fake = _fakes.get(prefix)
        return {"events": fake["events"] if fake else {}}


def _json(status, obj):
    return {"status": status, "headers": [["Content-Type", "application/json; charset=UTF-8"]],
            "body": json.dumps(obj)}


def _page(items, size, token):
    page = 1
    if token:
        page = int(token[1:])
    start = (page - 1) * size
    chunk = items[start:start + size]
    out = {"items": chunk}
    if start + size < len(items):
        out["nextPageToken"] = "p%d" % (page + 1)
    return page, out


def _failure(fake, method, kind, page):
    for f in fake["failures"]:
        if f.get("method", method) == method and f.get("path") == kind and f.get("page", page) == page:
            return {"status": f.get("status", 500), "body": f.get("body", "injected failure")}
    return None


def handle(method, path, query, headers, body):
    with _lock:
        prefix = next((p for p in _fakes if path.startswith(p + "/calendar/v3/")), None)
        if prefix is None:
            return None
        fake = _fakes[prefix]
        auth = dict((k.lower(), v) for k, v in headers).get("authorization", "")
        if auth != "Bearer " + fake.get("token", ""):
            return _json(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        rest = path[len(prefix) + len("/calendar/v3/"):]
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        if rest == "users/me/calendarList" and method == "GET":
            page, out = _page(fake["calendars"], fake["page_size"], params.get("pageToken"))
            return _failure(fake, method, "calendarList", page) or _json(200, out)
        parts = rest.split("/")
        if len(parts) < 3 or parts[0] != "calendars" or parts[2] != "events":
            return _json(404, {"error": {"code": 404, "message": "Not Found"}})
        cal = urllib.parse.unquote(parts[1])
        items = fake["events"].setdefault(cal, [])
        if len(parts) == 3 and method == "GET":
            if "iCalUID" in params:
                found = [i for i in items if i.get("iCalUID") == params["iCalUID"] and i.get("status") != "cancelled"]
                return _failure(fake, method, "events", 1) or _json(200, {"items": found})
            live = [i for i in items if i.get("status") != "cancelled"]
            page, out = _page(live, fake["page_size"], params.get("pageToken"))
            return _failure(fake, method, "events", page) or _json(200, out)
        if len(parts) == 3 and method == "POST":
            failed = _failure(fake, method, "events", 1)
            if failed:
                return failed
            item = json.loads(body or b"{}")
            _serial[0] += 1
            item["id"] = "ev%d" % _serial[0]
            item["iCalUID"] = item["id"] + "@imitation"
            items.append(item)
            return _json(200, item)
        if len(parts) == 4:
            eid = urllib.parse.unquote(parts[3])
            index = next((n for n, i in enumerate(items) if i.get("id") == eid), None)
            failed = _failure(fake, method, "event", 1)
            if failed:
                return failed
            if method == "PUT":
                if index is None:
                    return _json(404, {"error": {"code": 404, "message": "Not Found"}})
                item = json.loads(body or b"{}")
                item["id"] = eid
                items[index] = item
                return _json(200, item)
            if method == "DELETE":
                if eid in fake["deleted"]:
                    return {"status": 410, "body": ""}
                if index is None:
                    return _json(404, {"error": {"code": 404, "message": "Not Found"}})
                del items[index]
                fake["deleted"].add(eid)
                return {"status": 204}
        return _json(405, {"error": {"code": 405, "message": "Method Not Allowed"}})
