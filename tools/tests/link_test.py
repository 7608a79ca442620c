"""Device linking through the headless driver: begin, code URL, a sealed
approval that completes once and only once, and the argument errors that
leave a pending link alone."""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile

from driver import Driver, expect

binary = sys.argv[1]
# The phone's part: a test tool built next to the driver.
sealer = os.path.join(os.path.dirname(binary), "link_seal_approval")

EXPIRED = {"code": "link_expired", "message": "the link expired"}
B64 = "[A-Za-z0-9_-]"


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def seal(url, link_id, approval):
    m = re.fullmatch(rf"quorin://link\?v=1&id={link_id}&k=({B64}{{43}})&s=({B64}{{22}})", url)
    assert m, url
    out = subprocess.run([sealer, m.group(1), link_id, m.group(2), json.dumps(approval)],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


transfer_key = base64.urlsafe_b64encode(bytes(range(32))).decode().rstrip("=")
approval = {"v": 1, "userId": "alice", "linkId": "aaaaaaaa", "transferKey": transfer_key}

with tempfile.TemporaryDirectory() as d, Driver(binary, d) as drv:
    expect(drv.call("link_code_url", {"linkId": "aaaaaaaa"}), (False, EXPIRED), "url before begin")
    expect(drv.call("link_code_url", {}),
           (False, "invalid args `linkId` for command `link_code_url`: "
                   "command link_code_url missing required key linkId"), "url without linkId")

    ok, key = drv.call("link_begin")
    expect(ok, True, "begin")
    assert re.fullmatch(f"{B64}{{43}}", key), key
    expect(len(b64decode(key)), 32, "public key size")

    ok, url = drv.call("link_code_url", {"linkId": "aaaaaaaa"})
    expect(ok, True, "url")
    assert re.fullmatch(rf"quorin://link\?v=1&id=aaaaaaaa&k={re.escape(key)}&s={B64}{{22}}", url), url
    expect(drv.call("link_code_url", {"linkId": "aaaa.aaa"}),
           (False, {"code": "invalid_input",
                    "message": "invalid input: a link id is 8 to 64 URL-safe characters"}), "bad link id")

    sealed = seal(url, "aaaaaaaa", approval)
    args = {"linkId": "aaaaaaaa", "userId": "alice", "sealed": sealed}

    # Argument errors stop before the link is taken.
    expect(drv.call("link_complete", dict(args, sealed="+" + sealed)),
           (False, "invalid args `sealed` for command `link_complete`: Invalid symbol 43, offset 0."),
           "sealed not base64url")
    ok, err = drv.call("link_complete", dict(args, userId=7))
    expect(ok, False, "userId a number")
    assert err.startswith("invalid args `userId` for command `link_complete`: invalid type: integer `7`"), err

    expect(drv.call("link_complete", args),
           (True, {"userId": "alice", "transferKey": transfer_key}), "complete")
    expect(drv.call("link_complete", args), (False, EXPIRED), "complete again")
    expect(drv.call("link_code_url", {"linkId": "aaaaaaaa"}), (False, EXPIRED), "url after complete")

    # A rejected approval also uses the link up.
    drv.call("link_begin")
    ok, url = drv.call("link_code_url", {"linkId": "aaaaaaaa"})
    sealed = seal(url, "aaaaaaaa", dict(approval, v=2))
    expect(drv.call("link_complete", dict(args, sealed=sealed)),
           (False, {"code": "link_rejected", "message": "the link approval is not valid: version 2"}), "v 2")
    expect(drv.call("link_complete", dict(args, sealed=sealed)), (False, EXPIRED), "after a rejection")

    expect(drv.call("link_cancel"), (True, None), "cancel with nothing pending")
    drv.call("link_begin")
    expect(drv.call("link_cancel", {"ignored": 1}), (True, None), "cancel")
    expect(drv.call("link_code_url", {"linkId": "aaaaaaaa"}), (False, EXPIRED), "url after cancel")
print("ok")
