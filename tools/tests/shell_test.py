"""The shell commands through the headless driver, which has no window, tray
or notification service: window and tray steps are skipped, not failures."""
import sys
import tempfile

from driver import Driver, expect

binary = sys.argv[1]
with tempfile.TemporaryDirectory() as d, Driver(binary, d) as drv:
    ok, info = drv.call("shell_app_info", {})
    expect(ok, True, "app info")
    expect(list(info), ["version", "ciphersuite", "os", "updates"], "app info keys")
    expect((info["version"], info["os"], info["updates"]), ("0.1.0", "linux", False), "app info")
    expect(drv.call("shell_set_unread", {"count": 3}), (True, None), "unread")
    ok, err = drv.call("shell_set_unread", {"count": 1.5})
    expect(ok, False, "fractional count")
    ok, err = drv.call("shell_notify", {"title": "t", "body": "b"})
    expect((ok, err["code"]), (False, "invalid_input"), "notify without a service")
    assert err["message"].startswith("invalid input: notification: "), err
    expect(drv.call("shell_install_update", {}),
           (False, {"code": "no_pending_update", "message": "no update is waiting to be installed"}),
           "install without update")
print("ok")
