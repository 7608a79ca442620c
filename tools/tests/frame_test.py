"""The command frame through the headless driver: unknown names, malformed lines."""
import sys
import tempfile

from driver import Driver, expect

binary = sys.argv[1]
with tempfile.TemporaryDirectory() as d, Driver(binary, d) as drv:
    expect(drv.call("nope"), (False, "Command nope not found"), "unknown")
    expect(drv.call("Core_open_device", {}), (False, "Command Core_open_device not found"), "case")
    ok, err = drv.call(None, raw="not json")
    expect(ok, False, "malformed line")
    assert err.startswith("malformed request: "), err
    # The driver goes on after a malformed line.
    expect(drv.call("nope2"), (False, "Command nope2 not found"), "after malformed")
print("ok")
