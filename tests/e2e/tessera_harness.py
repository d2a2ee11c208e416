"""Harness for end-to-end tests of the real tessera binary.

Starts build/bin/tessera (the build folder comes from the TESSERA_BUILD_DIR
environment variable, which CTest sets for script tests) in a private home:
HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and
TMPDIR point into a fresh temporary folder, the machine hive is a copy of
build/etc/registry.reg, the user hive is a file of its own, and the card
profile variable (TESSERA_CARD_PROFILE) is set when a profile is given. The
program runs under the current DISPLAY (the suite runs under xvfb-run).

Typical use (stdlib only):

    from tessera_harness import Tessera

    with Tessera() as t:                 # starts and waits until 3495/3496 listen
        status, headers, body = t.get("/favicon.ico")
        status, headers, body = t.get("/favicon.ico", https=True)
        status, headers, body = t.post("/http-security-layer-request",
                                       {"XMLRequest": "<sl:NullOperationRequest .../>"})
    # leaving the block sends SIGTERM and waits for the exit

Useful parts:
    Tessera(machine_values=..., user_values=..., delete_machine_keys=...,
            card_profile=..., extra_env=..., log_level=2)
        machine_values / user_values: {key path: {value name: value}} merged
            into the hives; a str is a text value, an int a dword, None deletes.
        delete_machine_keys: key paths removed from the machine hive.
        prepare: run scripts/prepare-run-home (HTTPS key and certificate).
    t.place_config(name, content, machine=False)   a rule or consent file in
        the user's config folder (or the machine-wide one), before start
    t.start(wait=True, timeout=30)   start (and optionally wait for both ports)
    t.wait_listening(timeout)        True once both ports accept connections
    t.stop(timeout=10)               SIGTERM, wait; returns the exit code
    t.wait_exit(timeout)             exit code, or None while still running
    t.log_path()                     the log file (None while there is none)
    t.log_lines()                    its lines
    t.home, t.env, t.process, t.build_dir
Ports are fixed (3495 HTTP, 3496 HTTPS): tests using this harness must be
registered with LOCK. HTTPS requests do not check the server certificate.
"""

import http.client
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.parse

HTTP_PORT = 3495
HTTPS_PORT = 3496
VENDOR_KEY = "SOFTWARE\\Quillon GmbH\\Velmora"
MIDDLEWARE_KEY = "SOFTWARE\\Quillon GmbH\\calyx Client"
LOG_FILE_NAME = "calyxSecurityLayer.log"


def build_dir():
    path = os.environ.get("TESSERA_BUILD_DIR")
    if not path:
        raise RuntimeError("TESSERA_BUILD_DIR is not set")
    return os.path.abspath(path)


def source_dir():
    path = os.environ.get("TESSERA_SOURCE_DIR")
    if path:
        return os.path.abspath(path)
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def port_open(port, host="127.0.0.1", timeout=0.2):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


class RegFile:
    """A REGEDIT4 file as ordered keys of ordered value lines."""

    def __init__(self, text=""):
        self.keys = {}  # folded path -> [path as written, {folded name: line}]
        current = None
        for raw in text.splitlines():
            line = raw.strip()
            if not line or line == "REGEDIT4":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = self._key(line[1:-1])
            elif current is not None and "=" in line:
                name = line.split("=", 1)[0].strip().strip('"')
                current[1][name.lower()] = line

    def _key(self, full_path):
        return self.keys.setdefault(full_path.lower(), [full_path, {}])

    def set(self, full_path, name, value):
        key = self._key(full_path)
        if value is None:
            key[1].pop(name.lower(), None)
        elif isinstance(value, int):
            key[1][name.lower()] = '"%s"=dword:%08x' % (name, value)
        else:
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            key[1][name.lower()] = '"%s"="%s"' % (name, escaped)

    def delete_key(self, full_path):
        prefix = full_path.lower()
        for folded in list(self.keys):
            if folded == prefix or folded.startswith(prefix + "\\"):
                del self.keys[folded]

    def text(self):
        out = ["REGEDIT4", ""]
        for path, values in self.keys.values():
            out.append("[%s]" % path)
            out.extend(values.values())
            out.append("")
        return "\n".join(out) + "\n"


class Tessera:
    def __init__(self, machine_values=None, user_values=None, delete_machine_keys=(),
                 card_profile=None, extra_env=None, log_level=2, logging=True, prepare=True):
        self.build_dir = build_dir()
        self.binary = os.path.join(self.build_dir, "bin", "tessera")
        self.home = tempfile.mkdtemp(prefix="tessera-e2e-")
        os.chmod(self.home, 0o700)
        self.process = None
        self._output = None

        xdg = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "TMPDIR": os.path.join(self.home, "tmp"),
        }
        for path in xdg.values():
            os.makedirs(path, mode=0o700, exist_ok=True)
        self.machine_hive = os.path.join(self.home, "etc", "registry.reg")
        self.user_hive = os.path.join(xdg["XDG_CONFIG_HOME"], "Quillon GmbH", "registry.reg")
        os.makedirs(os.path.dirname(self.machine_hive), exist_ok=True)
        os.makedirs(os.path.dirname(self.user_hive), mode=0o700, exist_ok=True)

        with open(os.path.join(self.build_dir, "etc", "registry.reg"), encoding="utf-8") as f:
            machine = RegFile(f.read())
        for key in delete_machine_keys:
            machine.delete_key("HKEY_LOCAL_MACHINE\\" + key)
        for key, values in (machine_values or {}).items():
            for name, value in values.items():
                machine.set("HKEY_LOCAL_MACHINE\\" + key, name, value)
        with open(self.machine_hive, "w", encoding="utf-8") as f:
            f.write(machine.text())

        user = RegFile()
        user.set("HKEY_CURRENT_USER\\" + VENDOR_KEY, "Logging", 1 if logging else 0)
        user.set("HKEY_CURRENT_USER\\" + VENDOR_KEY, "LogLevel", log_level)
        for key, values in (user_values or {}).items():
            for name, value in values.items():
                user.set("HKEY_CURRENT_USER\\" + key, name, value)
        with open(self.user_hive, "w", encoding="utf-8") as f:
            f.write(user.text())
        os.chmod(self.user_hive, 0o600)

        self.env = dict(os.environ)
        self.env.update(xdg)
        self.env["TESSERA_MACHINE_HIVE"] = self.machine_hive
        self.env["TESSERA_USER_HIVE"] = self.user_hive
        if card_profile:
            self.env["TESSERA_CARD_PROFILE"] = card_profile
        self.env.update(extra_env or {})
        if prepare:
            script = os.path.join(source_dir(), "scripts", "prepare-run-home")
            subprocess.run(["bash", script, self.build_dir, self.home], env=self.env, check=True)

    # -- configuration files ------------------------------------------------
    def user_config_dir(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "Quillon GmbH", "Velmora", "config")

    def place_config(self, name, content, machine=False):
        """Writes a rule or consent file (text or bytes) before start: into the
        user's config folder, or with machine=True into the config folder of
        the machine-wide data (TESSERA_MACHINE_DATA, set here). Returns its path."""
        if machine:
            root = os.path.join(self.home, "machine-data")
            self.env["TESSERA_MACHINE_DATA"] = root
            folder = os.path.join(root, "config")
        else:
            folder = self.user_config_dir()
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        os.chmod(path, 0o600)
        return path

    # -- process ------------------------------------------------------------
    def start(self, wait=True, timeout=30):
        self._output = open(os.path.join(self.home, "tessera.out"), "wb")
        self.process = subprocess.Popen([self.binary], env=self.env, cwd=self.home,
                                        stdout=self._output, stderr=subprocess.STDOUT)
        if wait and not self.wait_listening(timeout):
            code = self.wait_exit(0)
            self.kill()
            raise RuntimeError("tessera did not start listening (exit code %s):\n%s"
                               % (code, self.output()))
        return self

    def wait_listening(self, timeout=30, ports=(HTTP_PORT, HTTPS_PORT)):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process is not None and self.process.poll() is not None:
                return False
            if all(port_open(p) for p in ports):
                return True
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=10):
        if self.process is None or self.process.poll() is not None:
            return None if self.process is None else self.process.returncode
        self.process.send_signal(signal.SIGTERM)
        code = self.wait_exit(timeout)
        if code is None:
            self.kill()
        return code

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def output(self):
        if self._output:
            self._output.flush()
        try:
            with open(os.path.join(self.home, "tessera.out"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    # -- log ----------------------------------------------------------------
    def log_path(self):
        for root, _dirs, files in os.walk(self.home):
            if LOG_FILE_NAME in files:
                return os.path.join(root, LOG_FILE_NAME)
        return None

    def log_lines(self):
        path = self.log_path()
        if not path:
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    # -- HTTP ---------------------------------------------------------------
    def _connection(self, https, timeout):
        if https:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection("127.0.0.1", HTTPS_PORT, timeout=timeout, context=context)
        return http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=timeout)

    def request(self, method, path, body=None, headers=None, https=False, timeout=30):
        connection = self._connection(https, timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def get(self, path, https=False, headers=None, timeout=30):
        return self.request("GET", path, headers=headers, https=https, timeout=timeout)

    def post(self, path, form, https=False, headers=None, timeout=30):
        body = urllib.parse.urlencode(form).encode("utf-8")
        all_headers = {"Content-Type": "application/x-www-form-urlencoded"}
        all_headers.update(headers or {})
        return self.request("POST", path, body=body, headers=all_headers, https=https, timeout=timeout)

    # -- context manager ----------------------------------------------------
    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.cleanup()
        return False

    def cleanup(self):
        self.kill()
        if self._output:
            self._output.close()
            self._output = None
        if os.environ.get("TESSERA_KEEP_E2E_HOME"):
            print("e2e home kept:", self.home)
            return
        shutil.rmtree(self.home, ignore_errors=True)
