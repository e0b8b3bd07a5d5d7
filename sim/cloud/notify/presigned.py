"""Checks a presigned GET on the object store the way each store checks it: S3 Signature V4 in
the query (canonical query rebuilt from the received parameters), OSS HMAC-SHA1 with Expires and a
security token, Azure's SAS token. Written from the stores' published rules, not from the device."""
import base64
import calendar
import hashlib
import hmac
import time
import urllib.parse

S3_EXPIRES = "60"  # the device's URLs are valid a minute


def _q(s):
    return urllib.parse.quote(s, safe="-_.~")


def _s3(creds, method, path, params, host, now):
    q = dict(params)
    for k in ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
              "X-Amz-SignedHeaders", "X-Amz-Signature", "X-Amz-Security-Token"):
        if k not in q:
            return 403, "missing " + k
    if q["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256" or q["X-Amz-SignedHeaders"] != "host":
        return 403, "algorithm"
    if q["X-Amz-Expires"] != S3_EXPIRES:
        return 403, "expires is not %s" % S3_EXPIRES
    if q["X-Amz-Security-Token"] != creds["token"]:
        return 403, "token"
    amz = q["X-Amz-Date"]
    try:
        t = calendar.timegm(time.strptime(amz, "%Y%m%dT%H%M%SZ"))
    except ValueError:
        return 403, "date"
    if now > t + int(S3_EXPIRES):
        return 403, "expired"
    if t > now + 300:
        return 403, "date in the future"
    scope = "%s/%s/s3/aws4_request" % (amz[:8], creds["region"])
    if q["X-Amz-Credential"] != "%s/%s" % (creds["ak"], scope):
        return 403, "credential"
    canon_q = "&".join("%s=%s" % (_q(k), _q(v)) for k, v in sorted(params) if k != "X-Amz-Signature")
    canon = "%s\n%s\n%s\nhost:%s\n\nhost\nUNSIGNED-PAYLOAD" % (method, path, canon_q, host)
    sts = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz, scope, hashlib.sha256(canon.encode()).hexdigest())

    def h(k, m):
        return hmac.new(k, m.encode(), hashlib.sha256).digest()
    k = h(h(h(h(("AWS4" + creds["sk"]).encode(), amz[:8]), creds["region"]), "s3"), "aws4_request")
    if not hmac.compare_digest(hmac.new(k, sts.encode(), hashlib.sha256).hexdigest(), q["X-Amz-Signature"]):
        return 403, "signature"
    return 200, "ok"


def _oss(creds, method, path, params, now):
    q = dict(params)
    for k in ("Expires", "OSSAccessKeyId", "Signature", "security-token"):
        if k not in q:
            return 403, "missing " + k
    if q["OSSAccessKeyId"] != creds["ak"] or q["security-token"] != creds["token"]:
        return 403, "access key or token"
    try:
        expires = int(q["Expires"])
    except ValueError:
        return 403, "expires"
    if now > expires:
        return 403, "expired"
    sts = "%s\n\n\n%d\n/%s%s?security-token=%s" % (method, expires, creds["bucket"], path, creds["token"])
    want = base64.b64encode(hmac.new(creds["sk"].encode(), sts.encode(), hashlib.sha1).digest()).decode()
    if not hmac.compare_digest(want, q["Signature"]):
        return 403, "signature"
    return 200, "ok"


def _azure(creds, raw_query):
    token = creds["token"].lstrip("?")
    if not raw_query.startswith(token):
        return 403, "sas"
    return 200, "ok"


def check(creds, method, target, host, now):
    """(status, why, object key) of a GET on target ("/path?query") at host."""
    u = urllib.parse.urlsplit(target)
    params = urllib.parse.parse_qsl(u.query, keep_blank_values=True)
    p = creds["provider"]
    if p == "azure":
        st, why = _azure(creds, u.query)
        return st, why, u.path + creds["token"]
    if host != "%s.%s" % (creds["bucket"], creds["endpoint"]):
        return 400, "host", u.path
    if p == "s3":
        st, why = _s3(creds, method, u.path, params, host, now)
    else:
        st, why = _oss(creds, method, u.path, params, now)
    return st, why, u.path
