#!/usr/bin/python3
"""End-to-end checks of routing, authentication and the login pages through the real portreeve
program with curl: the fixed pages, "/oauth/auth" with and without a session, htpasswd Basic
credentials and the sign-in form, sign-out, error pages, redirect targets, malformed Host values,
custom templates, and the identity headers an upstream receives. Runs in its own network and
mount namespaces."""
import base64
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import e2e_support  # noqa: E402

e2e_support.enter_namespace("PR_E2E_NS")
BIN = os.path.join(os.environ["QM_BIN_DIR"], "portreeve")
HERE = os.path.dirname(os.path.abspath(__file__))
run = e2e_support.Run("portreeve-login-")
check, write, start, text_of, stop, wait_line = run.check, run.write, run.start, run.text_of, run.stop, run.wait_line
WORK = run.work

PROXY = "http://127.0.0.1:4180"
# alice's password is "secret"
HTPASSWD = "alice:{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=\n"
BASE = ["-http-address=127.0.0.1:4180", "-https-address=", "-cookie-secret=0123456789abcdef", "-client-id=cid",
        "-client-secret=csecret", "-cookie-secure=false", "-redirect-url=/oauth/callback",
        "-login-url=http://127.0.0.1:9/authorize", "-redeem-url=http://127.0.0.1:9/token",
        # a cluster client configuration is needed at start-up; this cluster never answers. The
        # platform client trusts the system store instead of a service account's CA.
        "-kubeconfig=" + os.path.join(HERE, "..", "verdane", "unreachable.kubeconfig"),
        "-verdane-ca=/etc/ssl/certs/ca-certificates.crt"]


def curl(path, *args, host=None):
    """Returns (status, headers dict of lists with lower-case keys, body bytes)."""
    hdr = os.path.join(WORK, "curl.headers")
    cmd = ["curl", "-sS", "-o", "-", "-D", hdr, "--max-time", "10"] + list(args)
    if host is not None:
        cmd += ["-H", "Host: " + host]
    r = subprocess.run(cmd + [PROXY + path], capture_output=True, timeout=20)
    with open(hdr) as f:
        lines = f.read().splitlines()
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), []).append(v.strip())
    return status, headers, r.stdout


def wait_ready(p):
    end = time.time() + 20
    while time.time() < end:
        if p.poll() is not None:
            return False
        try:
            if curl("/oauth/healthz")[0] == 200:
                return True
        except (subprocess.TimeoutExpired, OSError, IndexError, ValueError):
            pass
        time.sleep(0.1)
    return False


def session_cookie(headers):
    for line in headers.get("set-cookie", []):
        m = re.match(r"_portreeve=([^;]*)", line)
        if m:
            return m.group(1), line
    return None, ""


def upstream_headers(body):
    """The headers the echo upstream received, as (name, value) pairs."""
    return [tuple(h) for h in json.loads(body)["headers"]]


def fixed_pages_and_sign_in():
    echo = start(["/usr/bin/python3", os.path.join(HERE, "echo_upstream.py"), "--port", "8081"], "echo")
    check(wait_line(echo, "listening on"), "the echo upstream starts", text_of(echo.errfile))
    htpasswd = write("htpasswd", HTPASSWD)
    p = start([BIN] + BASE + ["-htpasswd-file=" + htpasswd, "-set-xauthrequest", "-upstream=http://127.0.0.1:8081/",
                              "-skip-auth-regex=^/public/"], "proxy-a")
    check(wait_ready(p), "the proxy starts", text_of(p.errfile))

    status, _, body = curl("/robots.txt")
    check(status == 200 and body == b"User-agent: *\nDisallow: /", "/robots.txt is byte-exact", repr(body))
    status, _, body = curl("/oauth/healthz")
    check(status == 200 and body == b"OK", "/oauth/healthz answers OK", repr(body))

    status, headers, body = curl("/oauth/auth")
    check(status == 401 and body == b"unauthorized request\n", "/oauth/auth without a session is 401", repr(body))
    status, headers, body = curl("/oauth/auth", "-u", "alice:secret")
    check(status == 202 and body == b"" and headers.get("x-auth-request-user") == ["alice"],
          "/oauth/auth with htpasswd Basic credentials is 202", f"{status} {headers}")
    status, _, _ = curl("/oauth/auth", "-u", "alice:wrong")
    check(status == 401, "a wrong Basic password is 401")

    status, headers, body = curl("/deep/link?x=1")
    text = body.decode()
    check(status == 403 and "<title>Log In</title>" in text and 'name="rd" value="/deep/link?x=1"' in text
          and 'name="username"' in text and "data:font/woff;base64," in text,
          "an unauthenticated request gets the sign-in page with its target and the htpasswd form", text[:300])

    status, headers, body = curl("/oauth/sign_in", "--data-urlencode", "username=alice", "--data-urlencode", "password=nope",
                                 "--data-urlencode", "rd=/deep/link")
    value, _ = session_cookie(headers)
    check(status == 200 and not value and b'name="username"' in body, "a wrong password shows the sign-in page again")

    status, headers, body = curl("/oauth/sign_in", "--data-urlencode", "username=alice", "--data-urlencode", "password=secret",
                                 "--data-urlencode", "rd=/deep/link?x=1")
    value, line = session_cookie(headers)
    check(status == 302 and headers.get("location") == ["/deep/link?x=1"] and value,
          "the sign-in form signs alice in and goes back to the target", f"{status} {headers}")
    check("Domain=127.0.0.1" in line and "HttpOnly" in line and "Path=/" in line, "the session cookie's attributes", line)

    status, headers, body = curl("/oauth/auth", "-b", "_portreeve=" + value)
    check(status == 202 and headers.get("x-auth-request-user") == ["alice"], "/oauth/auth with the session cookie is 202",
          f"{status} {headers}")
    status, headers, body = curl("/oauth/auth", "-b", "_portreeve=" + value, host="other.test:4180")
    check(status == 401, "the cookie does not validate on another host")

    for rd, want in [("//evil.test/x", "/"), ("/\\evil.test", "/"), ("/\t/evil.test", "/"), ("https://evil.test/", "/")]:
        status, headers, _ = curl("/oauth/sign_in", "--data-urlencode", "username=alice", "--data-urlencode", "password=secret",
                                  "--data-urlencode", "rd=" + rd)
        check(status == 302 and headers.get("location") == [want], f"the target {rd!r} becomes {want!r}", str(headers))

    spoof = []
    for h in ["X-Forwarded-User: mallory", "X-Forwarded-Email: mallory@evil.test", "X-Forwarded-Access-Token: stolen",
              "Sarrow-Auth: mallory", "X_Forwarded_User: mallory", "x_forwarded_email: mallory@evil.test",
              "X_Forwarded_Access_Token: stolen", "Sarrow_Auth: mallory"]:
        spoof += ["-H", h]
    for what, args in [("a session cookie", ["-b", "_portreeve=" + value]), ("Basic credentials", ["-u", "alice:secret"])]:
        status, _, body = curl("/app/page?q=1", *(args + spoof))
        got = upstream_headers(body) if status == 200 else []
        names = {k.lower() for k, _ in got}
        check(status == 200 and ("X-Forwarded-User", "alice") in got
              and ("Authorization", "Basic " + base64.b64encode(b"alice:").decode()) in got
              and not any("mallory" in v or "stolen" in v for _, v in got) and not any("_" in k for k in names)
              and "x-forwarded-access-token" not in names and "x-forwarded-email" not in names,
              f"with {what} the upstream sees the proxy's identity headers only", str(got))
    status, _, body = curl("/public/file", *spoof)
    got = upstream_headers(body) if status == 200 else []
    check(status == 200 and not any("mallory" in v or "stolen" in v for _, v in got) and not any("_" in k for k, _ in got),
          "on a route without authentication no identity header reaches the upstream", str(got))

    status, headers, _ = curl("/oauth/sign_out", "-b", "_portreeve=" + value)
    value2, line = session_cookie(headers)
    check(status == 302 and headers.get("location") == ["/"] and value2 == "" and "Expires=" in line,
          "sign-out clears the cookie and goes to /", f"{status} {headers}")

    status, _, body = curl("/oauth/callback?error=access_denied")
    check(status == 403 and b"<title>403 Permission Denied</title>" in body and b"<p>access_denied</p>" in body,
          "an error from the authorization server is a 403 error page", body[-400:])
    status, _, body = curl("/oauth/callback?code=abc&state=x:/")
    check(status == 500 and b"<p>Internal Error</p>" in body, "a failed redemption is a 500 error page", body[-300:])
    status, _, body = curl("/oauth/callback?error=%3Cscript%3Ealert(1)%3C/script%3E")
    check(b"<script>alert" not in body and b"&lt;script&gt;alert(1)" in body, "error page messages are escaped", body[-300:])

    status, _, _ = curl("/oauth/healthz", host="bad host")
    check(status == 400, "a malformed Host is answered with 400")
    status, _, _ = curl("/oauth/sign_out", host="a.test;Domain=evil.test")
    check(status == 400, "a Host carrying cookie attributes is answered with 400")

    stop(p)
    err = text_of(p.errfile)
    check("authenticated \"alice\" via basic auth" in err and "authenticated \"alice\" via HtpasswdFile" in err
          and "ErrorPage 403 Permission Denied access_denied" in err, "the log names the sign-ins and error pages", err)
    check("secret" not in err.replace("csecret", "").replace("client-secret", ""), "no password in the log", err)


def custom_templates():
    d = os.path.join(WORK, "tmpl")
    os.mkdir(d)
    write("tmpl/sign_in.html", "<html><body>custom sign-in for <a href=\"{{ProxyPrefix}}/start?rd={{Redirect}}\">x</a></body></html>")
    r = subprocess.run([BIN] + BASE + ["-upstream=http://127.0.0.1:8081/", "-custom-templates-dir=" + d], capture_output=True, text=True, timeout=20)
    check(r.returncode == 1 and "failed parsing template" in r.stderr and "error.html" in r.stderr,
          "a template folder without error.html stops the start", r.stderr[-400:])
    write("tmpl/error.html", "<h1>{{Title}}</h1>")
    p = start([BIN] + BASE + ["-upstream=http://127.0.0.1:8081/", "-custom-templates-dir=" + d], "proxy-b")
    check(wait_ready(p), "the proxy starts with custom templates", text_of(p.errfile))
    status, _, body = curl("/app?a=1&b=2")
    check(status == 403 and body == b'<html><body>custom sign-in for <a href="/oauth/start?rd=%2Fapp%3Fa%3D1%26b%3D2">x</a></body></html>',
          "the custom sign-in page is rendered with escaped values", body)
    stop(p)
    check("using custom template directory" in text_of(p.errfile), "the custom folder is logged")


run.run_steps(fixed_pages_and_sign_in, custom_templates)
