"""Two devices in two processes (two data folders) through the headless driver
with the in-memory keychain: a chat's group made, joined, used both ways,
changed, left by removal and joined again, with the history and watermark of
each side."""
import base64
import json
import sys
import tempfile

from driver import Driver, expect

binary = sys.argv[1]


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def ok(drv, cmd, args):
    good, value = drv.call(cmd, args)
    assert good, (cmd, value)
    return value


CHAT = "chat-1"
GROUP = b64(CHAT)
ALICE = {"userId": "alice", "deviceId": "laptop"}
BOB = {"userId": "bob", "deviceId": "desk"}
NULL = (True, None)

with tempfile.TemporaryDirectory() as da, tempfile.TemporaryDirectory() as db, \
        Driver(binary, da) as a, Driver(binary, db) as b:
    ok(a, "core_open_device", {"name": "main", **ALICE})
    ok(b, "core_open_device", {"name": "main", **BOB})
    A = {"name": "main"}
    B = {"name": "main"}

    def receive(drv, seq, message, sealed=False):
        return drv.call("core_receive", {**A, "chatId": CHAT, "seq": seq, "sentAtMs": 1000 + seq,
                                         "message": message, "sealed": sealed})

    def accepted(drv, seq):
        return ok(drv, "core_commit_accepted", {**A, "chatId": CHAT, "seq": seq, "sentAtMs": 1000 + seq})

    def through(drv):
        return ok(drv, "core_handled_through", {**A, "chatId": CHAT})

    # Alice makes the chat's group and adds bob by his key package.
    expect(a.call("core_create_group", {**A, "groupId": GROUP}), NULL, "create")
    kp = ok(b, "core_key_package", B)
    bundle = ok(a, "core_add_members", {**A, "groupId": GROUP, "keyPackages": [kp]})
    assert isinstance(bundle["commit"], str) and isinstance(bundle["welcome"], str), bundle
    entry = accepted(a, 1)
    expect(json.loads(unb64(entry["body"])), {"epoch": 1, "added": [BOB], "removed": []}, "add entry")
    expect(b.call("core_join_chat", {**B, "chatId": CHAT, "welcome": bundle["welcome"], "throughSeq": 1}),
           NULL, "join chat")
    expect(through(b), 1, "bob's watermark after joining")
    expect(ok(b, "core_members", {**B, "groupId": GROUP}), [ALICE, BOB], "members on bob's side")

    # Messages both ways; each side records what it sent.
    hello = ok(a, "core_encrypt", {**A, "groupId": GROUP, "plaintext": b64("hello bob")})
    expect(ok(a, "core_record_sent", {**A, "chatId": CHAT, "seq": 2, "sentAtMs": 1002, "body": b64("hello bob")}),
           True, "record sent")
    got = receive(b, 2, hello, sealed=True)[1]
    expect((got["kind"], unb64(got["body"]), got["senderUserId"], got["sealed"]),
           ("message", b"hello bob", "alice", True), "bob receives")
    expect(got["senderSignatureKey"], ok(a, "core_signature_key", A), "sender's key")
    expect(receive(b, 2, hello), NULL, "delivered twice")
    expect(receive(a, 2, hello), NULL, "alice's own, recorded")

    hi = ok(b, "core_encrypt", {**B, "groupId": GROUP, "plaintext": b64("hi alice")})
    expect(unb64(receive(a, 3, hi)[1]["body"]), b"hi alice", "alice receives")
    own = receive(b, 3, hi)[1]  # bob stopped before recording it
    expect((own["kind"], unb64(own["body"]), own["senderUserId"]),
           ("undecryptable", b"sent from this device, but not recorded before the app stopped", None), "own")
    expect((through(a), through(b)), (3, 3), "watermarks")

    # Both sides derive the same delivery token.
    token = {"groupId": GROUP, "label": "quorin delivery token v1", "context": b64(CHAT), "length": 32}
    expect(ok(a, "core_export_secret", {**A, **token}), ok(b, "core_export_secret", {**B, **token}), "token")

    # A change commit: pending on alice until accepted; bob's entry carries it.
    change = ok(a, "core_commit_change", {**A, "groupId": GROUP, "keyPackages": [], "removed": [],
                                          "change": b64('{"title":"Lunch"}')})
    expect(change["welcome"], None, "no welcome")
    expect(ok(a, "core_export_pending_secret", {**A, **token}) == ok(a, "core_export_secret", {**A, **token}),
           False, "the pending epoch's token differs")
    expect(ok(a, "core_epoch", {**A, "groupId": GROUP}), 1, "alice still at epoch 1")
    accepted(a, 4)
    body = json.loads(unb64(receive(b, 4, change["commit"])[1]["body"]))
    expect(body, {"epoch": 2, "added": [], "removed": [], "change": '{"title":"Lunch"}'}, "change entry")
    expect(ok(b, "core_epoch", {**B, "groupId": GROUP}), 2, "bob at epoch 2")

    # History pages, newest first, without overlap.
    page = ok(b, "core_history", {**B, "chatId": CHAT, "limit": 2})
    expect([e["seq"] for e in page], [4, 3], "first page")
    page = ok(b, "core_history", {**B, "chatId": CHAT, "beforeSeq": 3, "limit": 2})
    expect([e["seq"] for e in page], [2], "next page (1 is from before bob joined)")

    # Alice removes bob.
    removal = ok(a, "core_remove_members", {**A, "groupId": GROUP, "members": [BOB]})
    expect(removal["welcome"], None, "removal has no welcome")
    accepted(a, 5)
    gone = receive(b, 5, removal["commit"])[1]
    expect((gone["kind"], gone["senderUserId"], gone["body"]), ("removed", "alice", ""), "removed entry")
    expect(ok(b, "core_is_active", {**B, "groupId": GROUP}), False, "inactive")
    expect(ok(a, "core_members", {**A, "groupId": GROUP}), [ALICE], "alice alone")

    # Bob comes back: checked against the service's view.
    back = ok(a, "core_add_members", {**A, "groupId": GROUP, "keyPackages": [ok(b, "core_key_package", B)]})
    accepted(a, 6)
    epoch = ok(a, "core_epoch", {**A, "groupId": GROUP})
    expect(b.call("core_join_chat", {**B, "chatId": CHAT, "welcome": back["welcome"], "throughSeq": 6})[1]["code"],
           "protocol", "a plain chat join refuses a group id that is stored")
    wrong = b.call("core_rejoin_chat", {**B, "chatId": CHAT, "welcome": back["welcome"], "throughSeq": 6,
                                        "epoch": epoch + 1, "members": [ALICE, BOB]})
    expect(wrong, (False, {"code": "invalid_input", "message":
                           f"invalid input: a welcome to epoch {epoch} of a group the server has at epoch {epoch + 1}"}),
           "wrong epoch")
    expect(b.call("core_rejoin_chat", {**B, "chatId": CHAT, "welcome": back["welcome"], "throughSeq": 6,
                                       "epoch": epoch, "members": [ALICE, ["bob", "desk"]]}), NULL, "rejoin")
    expect(ok(b, "core_is_active", {**B, "groupId": GROUP}), True, "active again")
    expect(through(b), 6, "watermark after rejoining")
    again = ok(a, "core_encrypt", {**A, "groupId": GROUP, "plaintext": b64("welcome back")})
    expect(unb64(receive(b, 7, again)[1]["body"]), b"welcome back", "after the rejoin")

    # A plain join answers the group id.
    ok(a, "core_open_device", {"name": "carol", "userId": "carol", "deviceId": "d1"})
    ok(a, "core_create_group", {**A, "groupId": b64("sixsix")})
    w = ok(a, "core_add_members", {**A, "groupId": b64("sixsix"),
                                   "keyPackages": [ok(a, "core_key_package", {"name": "carol"})]})["welcome"]
    expect(a.call("core_join", {"name": "carol", "welcome": w}), (True, "c2l4c2l4"), "join answers the id")

    # Closing and opening again keeps the history and the groups.
    expect(b.call("core_close_device", B), NULL, "close")
    ok(b, "core_open_device", {"name": "main", **BOB})
    expect(through(b), 7, "watermark after reopening")
    expect([e["seq"] for e in ok(b, "core_history", {**B, "chatId": CHAT, "limit": 10})], [7, 5, 4, 3, 2],
           "history after reopening")
    expect(ok(b, "core_epoch", {**B, "groupId": GROUP}), epoch, "epoch after reopening")

print("ok")
