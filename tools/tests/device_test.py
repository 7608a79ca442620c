"""Device commands and keychain commands through the headless driver with the
in-memory keychain: open, reopen, identity mismatch, close, delete, commands on
a closed device, and the keychain key rule."""
import os
import sys
import tempfile

from driver import Driver, expect

binary = sys.argv[1]


def err(code, message):
    return (False, {"code": code, "message": message})


NULL = (True, None)
NOT_OPEN = err("invalid_input", "invalid input: device main is not open")

with tempfile.TemporaryDirectory() as d, Driver(binary, d) as drv:
    devices = os.path.join(d, "devices")
    alice = {"userId": "alice", "deviceId": "laptop-2"}

    # Open creates the folder, the database and its key.
    expect(drv.call("core_open_device", {"name": "main", **alice}), (True, alice), "open")
    assert os.path.exists(os.path.join(devices, "main.db")), os.listdir(devices)
    ok, sig = drv.call("core_signature_key", {"name": "main"})
    assert ok and len(sig) == 43, sig  # 32 bytes as base64url

    # Reopening with the same ids answers at once; the open device is kept.
    expect(drv.call("core_open_device", {"name": "main", **alice}), (True, alice), "reopen")
    expect(drv.call("core_signature_key", {"name": "main"}), (True, sig), "same device after reopen")

    # Other ids on the open name: the open identity first.
    expect(drv.call("core_open_device", {"name": "main", "userId": "bob", "deviceId": "desk"}),
           err("identity_mismatch", "the stored identity is alice/laptop-2, not bob/desk"), "other ids, open")

    # Close, then commands on the closed device.
    expect(drv.call("core_close_device", {"name": "main"}), NULL, "close")
    expect(drv.call("core_close_device", {"name": "main"}), NULL, "close again")
    expect(drv.call("core_signature_key", {"name": "main"}), NOT_OPEN, "closed device")

    # The file keeps its identity: other ids fail against the stored one.
    expect(drv.call("core_open_device", {"name": "main", "userId": "bob", "deviceId": "desk"}),
           err("identity_mismatch", "the stored identity is alice/laptop-2, not bob/desk"), "other ids, on file")
    expect(drv.call("core_signature_key", {"name": "main"}), NOT_OPEN, "failed open keeps it closed")
    expect(drv.call("core_open_device", {"name": "main", **alice}), (True, alice), "open from file")
    expect(drv.call("core_signature_key", {"name": "main"}), (True, sig), "same signer from file")

    # Delete an open device: closed, files and key gone.
    expect(drv.call("core_delete_device", {"name": "main"}), NULL, "delete")
    expect(drv.call("core_signature_key", {"name": "main"}), NOT_OPEN, "deleted device")
    leftovers = [f for f in os.listdir(devices) if f.startswith("main.db")]
    expect(leftovers, [], "files after delete")
    expect(drv.call("core_delete_device", {"name": "never-opened"}), NULL, "delete unknown")

    # A new device under the old name gets a new identity and signer.
    expect(drv.call("core_open_device", {"name": "main", "userId": "bob", "deviceId": "desk"}),
           (True, {"userId": "bob", "deviceId": "desk"}), "reuse name")
    ok, sig2 = drv.call("core_signature_key", {"name": "main"})
    assert ok and sig2 != sig

    # Argument and name failures.
    expect(drv.call("core_open_device", {"name": "a.b", **alice}),
           err("invalid_input", "invalid input: a device name is 1 to 64 letters, digits, '-' or '_'"), "name")
    expect(drv.call("core_open_device", {"name": "x", "userId": "", "deviceId": "d"}),
           err("invalid_input", "invalid input: user and device ids must not be empty"), "empty id")
    expect(drv.call("core_open_device", {"name": "x", "userId": "u"}),
           (False, "invalid args `deviceId` for command `core_open_device`: "
                   "command core_open_device missing required key deviceId"), "missing key")

    # Keychain: the web interface's keys only.
    expect(drv.call("keychain_get", {"key": "zorv.token"}), NULL, "get unset")
    expect(drv.call("keychain_set", {"key": "zorv.token", "value": "t0k"}), NULL, "set")
    expect(drv.call("keychain_get", {"key": "zorv.token"}), (True, "t0k"), "get")
    expect(drv.call("keychain_delete", {"key": "zorv.token"}), NULL, "delete key")
    expect(drv.call("keychain_get", {"key": "zorv.token"}), NULL, "get deleted")
    expect(drv.call("keychain_get", {"key": "device-database.main"}),
           err("invalid_input",
               'invalid input: the keychain only holds the app\'s own keys, not "device-database.main"'),
           "device key unreachable")
    expect(drv.call("keychain_delete", {"key": "device-database.main"})[0], False, "device key not deletable")
    # The device key is still there: the device reopens.
    expect(drv.call("core_close_device", {"name": "main"}), NULL, "close bob")
    expect(drv.call("core_open_device", {"name": "main", "userId": "bob", "deviceId": "desk"}),
           (True, {"userId": "bob", "deviceId": "desk"}), "reopen bob")
print("ok")
