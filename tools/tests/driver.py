"""A small client of build/bin/quorin-ipc for end-to-end tests."""
import json
import subprocess


class Driver:
    def __init__(self, binary, data_dir, keychain="memory"):
        self.proc = subprocess.Popen(
            [binary, "--data-dir", str(data_dir), "--keychain", keychain],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next_id = 0

    def call(self, cmd, args=None, raw=None):
        """Sends one request; returns (ok, value-or-error)."""
        self.next_id += 1
        req = {"id": self.next_id, "cmd": cmd}
        if args is not None:
            req["args"] = args
        line = raw if raw is not None else json.dumps(req)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = json.loads(self.proc.stdout.readline())
        if raw is None:
            assert out["id"] == self.next_id, out
        return (out["ok"], out["value"] if out["ok"] else out["error"])

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=30)
        assert code == 0, code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def expect(got, want, what=""):
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, want {want!r}")
