#!/usr/bin/env python3
"""The browser client's calls to pelluxd with Python's urllib, one request
per step, with the answer each step should get. Run it against a freshly
started server (no token file yet):

    python3 examples/flow_urllib.py 127.0.0.1:8080

It ends with rm_token and a cleared activity log, so it can run again, but it
also drops any access pair the device held: not for a paired device.

The server answers one request per connection and then closes it, which
urllib handles as it is. A 404 comes back as HTTPError, whose reason is the
server's message; a missing page gets no answer at all, which shows as
RemoteDisconnected.
"""
import http.client
import re
import sys
import urllib.error
import urllib.request

TEMP = ("tmpTok1", "tmpSec1")
# Values travel exactly as sent: the server stores and returns "%2B" as is.
ACCESS = ("acc%2BTok2", "accSec2")
TIMEOUT = 15  # seconds, per request


def call(base, path):
    """(status, reason, content type, body) or, with no response, the error."""
    try:
        with urllib.request.urlopen(base + path, timeout=TIMEOUT) as res:
            return res.status, res.reason, res.headers.get("Content-Type"), res.read().decode("latin-1")
    except urllib.error.HTTPError as e:
        return e.code, e.reason, e.headers.get("Content-Type"), e.read().decode("latin-1")
    except (urllib.error.URLError, http.client.HTTPException, OSError) as e:
        return e


def main():
    base = "http://" + (sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1:8080")
    counts = {"passed": 0, "failed": 0}
    state = {}

    def step(name, path, check):
        got = call(base, path)
        problem = check(got)
        shown = repr(got) if isinstance(got, Exception) else "%d %s | %r" % (got[0], got[1], got[3])
        if problem:
            counts["failed"] += 1
            print("FAIL  %-30s %s: %s" % (name, shown, problem))
        else:
            counts["passed"] += 1
            print("ok    %-30s %s" % (name, shown))

    def answer(status, reason, body):
        def check(got):
            if isinstance(got, Exception):
                return "no response"
            if (got[0], got[1]) != (status, reason):
                return "want %d %s" % (status, reason)
            if callable(body):
                return body(got[3])
            return None if got[3] == body else "want body %r" % body
        return check

    def fresh(body):
        if not re.fullmatch(r"oauth_consumer_key=[^&]*&oauth_signature=[^&]*%26", body):
            return "want the two consumer fields only (is there a token file from an earlier run?)"
        state["consumer"] = body
        return None

    def tokens(*pairs):
        def check(body):
            want = state.get("consumer", "?") + "".join("&%s&%s" % p for p in pairs)
            return None if body == want else "want body %r" % want
        return check

    def dotted(body):
        ok = body == "" or re.fullmatch(r"(\d{1,3}\.){3}\d{1,3}", body)
        return None if ok else "not a dotted address"

    def no_response(got):
        return None if isinstance(got, Exception) else "want no response at all"

    ok = lambda body: answer(200, "OK", body)
    step("get_token (fresh)", "/?get_token=1", ok(fresh))
    step("post_token type 1", "/?post_token=1&token=%s&secret=%s" % TEMP, ok(""))
    step("get_token (temporary pair)", "/?get_token=1", ok(tokens(TEMP)))
    step("post_token type 2", "/?post_token=2&token=%s&secret=%s" % ACCESS, ok(""))
    # The token file now exists: reading it turns the temporary pair into "fake".
    step("get_token (fake + access)", "/?get_token=1", ok(tokens(("fake", "fake"), ACCESS)))
    step("print_log 1", "/?print_log=1&htmlLog=flow%20started", ok(""))
    step("print_log 2", "/?print_log=1&htmlLog=second-entry", ok(""))
    step("print_log CLEAN", "/?print_log=1&htmlLog=CLEAN", ok(""))
    step("get_ip", "/?get_ip=1", ok(dotted))
    step("rm_token", "/?rm_token=1", ok(""))
    step("get_token (after rm_token)", "/?get_token=1", ok(tokens()))
    step("get_page not approved", "/?get_page=index.html&not_approved=1",
         answer(404, "NOT FOUND User not approved !!", ""))
    step("get_page missing", "/?get_page=no-such-page.html", no_response)

    # The client's own page and files: reported, not judged, since they
    # depend on what the application directory and the document root hold.
    for path in ("/?get_page=index.html", "/style.css", "/app.js"):
        got = call(base, path)
        if isinstance(got, Exception):
            print("info  %-30s no response (%r)" % (path, got))
        else:
            print("info  %-30s %d %s, %s, %d bytes" % (path, got[0], got[1], got[2], len(got[3])))

    print("flow: %(passed)d passed, %(failed)d failed" % counts)
    return 0 if counts["failed"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
