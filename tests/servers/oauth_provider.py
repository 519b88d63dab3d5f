"""An imitation OAuth2 provider served by http_peer.py (standard library only).

A test registers a provider under a path prefix through the control port:

  POST /oauth/providers
    {"prefix": "/t/<unique>/idp",
     "client_id": "cid",                 the one registered client
     "client_secret": "s" or null,       null: a public client, which must send no secret
     "refresh_tokens": ["rt", ...],      refresh tokens the token endpoint accepts
     "authorize": [<authorize plan>, ...],  one per authorisation request; the last repeats
     "token": [<response>, ...]}         http_peer response plans, one per token request
                                         that passes the checks; the last repeats

  GET  <prefix>/authorize   the authorisation endpoint (RFC 6749 section 4.1.1)
  POST <prefix>/token       the token endpoint (sections 4.1.3 and 6)

The authorisation endpoint checks response_type=code, the client id, a
redirect address of the loopback form http://127.0.0.1:<port>/<path>, a state,
and an S256 code challenge of 43 characters (RFC 7636 section 4.3); a bad
request gets 400 with the reason as text. Otherwise it answers 302 to the
redirect address with code and state (RFC 6749 section 4.1.2). An
<authorize plan> may set:
  code "text"             the code to issue (default: a fresh one)
  code_form "literal"     put the code into the query as it is (default: percent-encoded)
  error "text"            add error=<text> (section 4.1.2.1)
  omit_code true          leave the code out
  state "text"            send this state instead of the request's

The token endpoint reads the form (each field at most once) and checks, for
grant_type=authorization_code: an issued, unused code, the same redirect
address and client id as the authorisation request, code_verifier against the
S256 challenge; for grant_type=refresh_token: a registered refresh token and
the client id; for both: the client secret, which a confidential client must
send and a public client must not. A failed check answers 400 (401 for the
client secret) with {"error": ..., "error_description": ...} (section 5.2);
a request that passes gets the next scripted response.
"""
import base64
import hashlib
import itertools
import json
import re
import threading
import urllib.parse

_lock = threading.Lock()
_providers = {}  # prefix -> Provider
_codes = itertools.count(1)
_LOOPBACK = re.compile(r"^http://127\.0\.0\.1:[0-9]{1,5}/[^?#]*$")


class Provider:
    def __init__(self, config):
        self.prefix = config["prefix"].rstrip("/")
        self.client_id = config["client_id"]
        self.client_secret = config.get("client_secret")
        self.refresh_tokens = set(config.get("refresh_tokens") or [])
        self.authorize_plans = config.get("authorize") or [{}]
        self.token_plans = config.get("token") or [{"status": 200, "body": '{"access_token":"at"}'}]
        self.authorize_next = 0
        self.token_next = 0
        self.codes = {}  # code -> {"client_id", "redirect_uri", "challenge", "used"}

    def next_plan(self, plans, attr):
        i = min(getattr(self, attr), len(plans) - 1)
        setattr(self, attr, getattr(self, attr) + 1)
        return plans[i]


def register(config):
    provider = Provider(config)
    with _lock:
        _providers[provider.prefix] = provider


def forget(prefix):
    with _lock:
        for p in [p for p in _providers if p.startswith(prefix)]:
            del _providers[p]


def _text(status, text):
    return {"status": status, "headers": [["Content-Type", "text/plain; charset=utf-8"]], "body": text}


def _oauth_error(status, error, description):
    return {"status": status, "headers": [["Content-Type", "application/json"], ["Cache-Control", "no-store"]],
            "body": json.dumps({"error": error, "error_description": description})}


def _s256(verifier):
    digest = hashlib.sha256(verifier.encode("utf-8")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _single_values(pairs):
    """The pairs as a dict, or None when a name repeats."""
    out = {}
    for name, value in pairs:
        if name in out:
            return None
        out[name] = value
    return out


def _authorize(provider, query):
    params = _single_values(urllib.parse.parse_qsl(query, keep_blank_values=True))
    if params is None:
        return _text(400, "invalid authorization request: a parameter is repeated")
    checks = [
        (params.get("response_type") == "code", "response_type must be code"),
        (params.get("client_id") == provider.client_id, "unknown client_id"),
        (_LOOPBACK.match(params.get("redirect_uri", "")) is not None, "redirect_uri is not a loopback address"),
        (bool(params.get("state")), "state is missing"),
        (params.get("code_challenge_method") == "S256", "code_challenge_method must be S256"),
        (len(params.get("code_challenge", "")) == 43, "code_challenge must be 43 characters"),
    ]
    for ok, reason in checks:
        if not ok:
            return _text(400, "invalid authorization request: " + reason)
    with _lock:
        plan = provider.next_plan(provider.authorize_plans, "authorize_next")
        code = plan.get("code") or "code-%d" % next(_codes)
        provider.codes[code] = {"client_id": params["client_id"], "redirect_uri": params["redirect_uri"],
                                "challenge": params["code_challenge"], "used": False}
    pieces = []
    if "error" in plan:
        pieces.append("error=" + urllib.parse.quote(plan["error"], safe=""))
    if not plan.get("omit_code"):
        literal = plan.get("code_form") == "literal"
        pieces.append("code=" + (code if literal else urllib.parse.quote(code, safe="")))
    pieces.append("state=" + urllib.parse.quote(plan.get("state", params["state"]), safe=""))
    redirect = params["redirect_uri"]
    location = redirect + ("&" if "?" in redirect else "?") + "&".join(pieces)
    return {"status": 302, "headers": [["Location", location]]}


def _check_secret(provider, form):
    if provider.client_secret is None:
        if "client_secret" in form:
            return _oauth_error(401, "invalid_client", "a public client sends no client_secret")
    elif form.get("client_secret") != provider.client_secret:
        return _oauth_error(401, "invalid_client", "client_secret missing or wrong")
    return None


def _token(provider, headers, body):
    content_type = dict((k.lower(), v) for k, v in headers).get("content-type", "")
    if content_type.split(";")[0].strip().lower() != "application/x-www-form-urlencoded":
        return _oauth_error(400, "invalid_request", "the form must be application/x-www-form-urlencoded")
    form = _single_values(urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True))
    if form is None:
        return _oauth_error(400, "invalid_request", "a form field is repeated")
    if form.get("client_id") != provider.client_id:
        return _oauth_error(401, "invalid_client", "unknown client_id")
    refused = _check_secret(provider, form)
    if refused:
        return refused
    grant = form.get("grant_type")
    with _lock:
        if grant == "authorization_code":
            issued = provider.codes.get(form.get("code", ""))
            if issued is None or issued["used"]:
                return _oauth_error(400, "invalid_grant", "unknown or used code")
            if form.get("redirect_uri") != issued["redirect_uri"]:
                return _oauth_error(400, "invalid_grant", "redirect_uri differs from the authorization request")
            if issued["client_id"] != form["client_id"]:
                return _oauth_error(400, "invalid_grant", "code issued to another client")
            if _s256(form.get("code_verifier", "")) != issued["challenge"]:
                return _oauth_error(400, "invalid_grant", "code_verifier does not match the code_challenge")
            issued["used"] = True
        elif grant == "refresh_token":
            if form.get("refresh_token") not in provider.refresh_tokens:
                return _oauth_error(400, "invalid_grant", "unknown refresh_token")
        else:
            return _oauth_error(400, "unsupported_grant_type", "grant_type %r" % grant)
        return provider.next_plan(provider.token_plans, "token_next")


def handle(method, path, query, headers, body):
    """The response plan for a request to a registered provider, or None."""
    with _lock:
        provider = None
        for prefix, p in _providers.items():
            if path.startswith(prefix + "/"):
                provider = p
                break
    if provider is None:
        return None
    endpoint = path[len(provider.prefix):]
    if endpoint == "/authorize" and method == "GET":
        return _authorize(provider, query)
    if endpoint == "/token" and method == "POST":
        return _token(provider, headers, body)
    return _text(404, "no such endpoint")
