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
    # A blank line is answered too, so a client waiting for one answer per
    # line never hangs.
    for blank in ("", "   ", "\t"):
        expect(drv.call(None, raw=blank), (False, "malformed request: an empty line"), repr(blank))
    expect(drv.call("nope3"), (False, "Command nope3 not found"), "after blank lines")
    # Nesting deeper than the reader allows: one error, whatever the command.
    # The request object is the first level, so its arguments may nest 127.
    for cmd in ("core_epoch", "link_complete", "shell_notify"):
        line = '{"id":1,"cmd":"%s","args":%s}' % (cmd, "[" * 128 + "]" * 128)
        expect(drv.call(None, raw=line),
               (False, "malformed request: JSON nested more than 128 levels deep"), cmd)
    ok, err = drv.call(None, raw='{"id":1,"cmd":"link_code_url","args":{"linkId":%s}}' % ("[" * 126 + "]" * 126))
    expect(ok, False, "at the limit")
    assert err.startswith("invalid args `linkId` for command `link_code_url`: invalid type: sequence"), err
    # A NUL byte ends nothing: the line is refused, whatever follows it.
    expect(drv.call(None, raw='{"id":1,"cmd":"nope"}\0{}'),
           (False, "malformed request: JSON text with a NUL byte at offset 21"), "NUL")
    # A line longer than a request may be is answered without being kept;
    # the next line is read as usual.
    limit = 16 << 20
    filler = '{"id":1,"cmd":"nope","args":{"k":"%s"}}'
    at_limit = filler % ("x" * (limit - len(filler % "")))
    expect(drv.call(None, raw=at_limit), (False, "Command nope not found"), "at the limit")
    expect(drv.call(None, raw=at_limit + " "),
           (False, "malformed request: JSON text longer than 16777216 bytes"), "one byte longer")
    expect(drv.call("nope4"), (False, "Command nope4 not found"), "after a long line")
print("ok")
