"""Harness for end-to-end tests of the real tessera binary.

Starts build/bin/tessera (the build folder comes from the TESSERA_BUILD_DIR
environment variable, which CTest sets for script tests) in a private home:
HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and
TMPDIR point into a fresh temporary folder, the machine hive is a copy of
build/etc/registry.reg, the user hive is a file of its own, and the card
profile variable (TESSERA_CARD_PROFILE) is set when a profile is given. The
program runs under the current DISPLAY (the suite runs under xvfb-run).

LOCK tests run in namespaces of their own (tests/support/netns-run sets
TESSERA_PRIVATE_NETNS=1), where the fixed ports are the test's own. The
harness refuses to start while a program it did not start holds one of them
(PortTakenError names the port), instead of testing that program.

Dialogs: Tessera(dialogs=[...]) runs the program with the dialog driver
preloaded (build/tests/libtessera_dialog_driver_preload.so, see
tests/support/DialogDriver.h for the script format) and the given steps; a
dialog no step expects is ended with Cancel and reported, so dialogs=[] means
"no dialog at all". t.dialogs() returns the records (one dict per dialog),
t.dialog_errors() the failures (unexpected dialogs, unmet steps). Without
dialogs the program runs as it is and its dialogs stay open.

Typical use (stdlib only; CTest puts tests/support on PYTHONPATH):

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
        prepare: seed the home with the shared local CA and server
            certificate set (made once, see run_certificates()), and
            point https_proxy at a closed loopback port so that the update
            check, 10 s after start, fails at once instead of blocking.
    t.place_config(name, content, machine=False)   a rule or consent file in
        the user's config folder (or the machine-wide one), before start
        dialogs: the dialog driver's steps (list of dicts), e.g.
            [{"title": "^CardChannel\\?$", "answer": "yes", "repeat": True}]
    t.start(wait=True, timeout=30)   start (and optionally wait for both ports)
    t.wait_listening(timeout)        True once both ports accept connections
    t.stop(timeout=10)               SIGTERM, wait; returns the exit code
    t.wait_exit(timeout)             exit code, or None while still running
    t.log_path()                     the log file (None while there is none)
    t.log_lines()                    its lines
    t.set_dialogs(steps)             replaces the steps (before start)
    t.dialogs(), t.dialog_errors()   what the driver recorded
    t.home, t.env, t.process, t.build_dir
Ports are fixed (3495 HTTP, 3496 HTTPS): tests using this harness must be
registered with LOCK (they then run in namespaces of their own, or one at a
time where there are none). HTTPS requests verify the server certificate
against the home's "cacert.pem" (t.ca_file()).
"""

import fcntl
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import urllib.parse

from deadlines import scaled, wait_until
from process_status import socket_inodes as _socket_inodes_of
from records import json_records, whole_lines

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


DIALOG_DRIVER = os.path.join("tests", "libtessera_dialog_driver_preload.so")

# Processes the harness started (pid -> Popen), to tell them from foreign listeners.
_started = {}


class PortTakenError(RuntimeError):
    """A fixed port is held by a program this harness did not start."""


def private_network():
    """True when the test runs in a network namespace of its own."""
    return os.environ.get("TESSERA_PRIVATE_NETNS") == "1"


def _listening_inodes(port):
    """Socket inodes listening on the port (IPv4 and IPv6), None if unknown."""
    inodes = set()
    found_table = False
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        found_table = True
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes if found_table else None


def foreign_listeners(ports=None):
    """The ports among `ports` on which a program listens that this harness
    did not start (or that cannot be told apart from one)."""
    ports = ports or (HTTP_PORT, HTTPS_PORT)
    alive = [p for p in _started.values() if p.poll() is None]
    own = set()
    for process in alive:
        own |= _socket_inodes_of(process.pid)
    taken = []
    for port in ports:
        inodes = _listening_inodes(port)
        if inodes is None:
            # No socket table: a listener counts as foreign unless one of ours runs.
            if port_open(port) and not alive:
                taken.append(port)
        elif inodes - own:
            taken.append(port)
    return taken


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


# A proxy address where nothing listens (the discard port on loopback).
CLOSED_PROXY = "http://127.0.0.1:9"
CERTIFICATE_FILES = ("cacert.crt", "cacert.pem", "public.crt", "public.pem", "private.pem", "keyandcert.pem")
_RUN_CERTIFICATES = None


def _set_is_usable(folder):
    """All six files are there and the server certificate has more than 20
    days left (tessera renews below ten)."""
    if not all(os.path.isfile(os.path.join(folder, name)) for name in CERTIFICATE_FILES):
        return False
    check = subprocess.run(["openssl", "x509", "-noout", "-checkend", str(20 * 86400),
                            "-in", os.path.join(folder, "public.pem")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=scaled(60))
    return check.returncode == 0


def _make_certificate_set(folder):
    """Makes a set in the form tessera keeps it, with openssl: RSA 4096-bit
    keys (both made at the same time), SHA-256, the names and extensions of
    tessera's own certificates."""

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=scaled(300))

    keys = [subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096",
                              "-pkeyopt", "rsa_keygen_pubexp:65537", "-out", name],
                             cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
            for name in ("ca.key", "private.pem")]
    for key in keys:
        if key.wait(timeout=scaled(300)) != 0:
            raise RuntimeError("openssl could not make an RSA key")
    token = "".join("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz123456789"[b % 58] for b in os.urandom(32))
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2\n"
                "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1\n")
    openssl("req", "-x509", "-key", "ca.key", "-sha256", "-days", "7320", "-set_serial", "1", "-out", "cacert.pem",
            "-subj", "/C=AT/CN=Quillon BKU (sha256)/serialNumber=" + token,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign")
    openssl("req", "-new", "-key", "private.pem", "-out", "server.csr", "-utf8",
            "-subj", "/C=AT/CN=127.0.0.1/OU=BKU Zertifikat V7/serialNumber=" + token[::-1])
    openssl("x509", "-req", "-in", "server.csr", "-CA", "cacert.pem", "-CAkey", "ca.key", "-sha256",
            "-days", "7320", "-set_serial", "2", "-extfile", "server.ext", "-out", "public.pem")
    openssl("x509", "-in", "cacert.pem", "-outform", "DER", "-out", "cacert.crt")
    openssl("x509", "-in", "public.pem", "-outform", "DER", "-out", "public.crt")
    with open(os.path.join(folder, "keyandcert.pem"), "wb") as out:
        for name in ("public.pem", "private.pem"):
            with open(os.path.join(folder, name), "rb") as f:
                out.write(f.read())
    # The CA's key is never kept, as in tessera's own folder.
    for name in ("ca.key", "server.csr", "server.ext"):
        os.remove(os.path.join(folder, name))
    for name in CERTIFICATE_FILES:
        os.chmod(os.path.join(folder, name), 0o600)


def run_certificates():
    """The folder of the local certificate set that every prepared home gets:
    made once into build/tests/e2e-certificates by the first test that needs
    it (a file lock makes parallel tests wait for that one), kept for later
    runs while it is usable, so that tessera finds a valid set at each start
    and makes no 4096-bit keys of its own."""
    global _RUN_CERTIFICATES
    if _RUN_CERTIFICATES:
        return _RUN_CERTIFICATES
    tests = os.path.join(build_dir(), "tests")
    os.makedirs(tests, exist_ok=True)
    folder = os.path.join(tests, "e2e-certificates")
    with open(os.path.join(tests, "e2e-certificates.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _set_is_usable(folder):
            work = tempfile.mkdtemp(prefix="e2e-certificates-", dir=tests)
            try:
                _make_certificate_set(work)
                shutil.rmtree(folder, ignore_errors=True)
                os.rename(work, folder)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            os.chmod(folder, 0o700)
    _RUN_CERTIFICATES = folder
    return folder


def seed_certificates(certs_dir):
    """Copies the run's certificate set into certs_dir (0700, files 0600)."""
    source = run_certificates()
    os.makedirs(certs_dir, mode=0o700, exist_ok=True)
    os.chmod(certs_dir, 0o700)
    for name in CERTIFICATE_FILES:
        target = os.path.join(certs_dir, name)
        shutil.copyfile(os.path.join(source, name), target)
        os.chmod(target, 0o600)


class Tessera:
    def __init__(self, machine_values=None, user_values=None, delete_machine_keys=(),
                 card_profile=None, extra_env=None, log_level=2, logging=True, prepare=True,
                 dialogs=None):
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
        self.dialog_script = os.path.join(self.home, "dialog-script.json")
        self.dialog_record = os.path.join(self.home, "dialog-record.jsonl")
        if dialogs is not None:
            driver = os.path.join(self.build_dir, DIALOG_DRIVER)
            if not os.path.exists(driver):
                raise RuntimeError("the dialog driver is not built: " + driver)
            self.env["LD_PRELOAD"] = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), driver]))
            # A sanitizer build's runtime would refuse to come after the driver.
            self.env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                              "verify_asan_link_order=0"]))
            self.env["TESSERA_TEST_DIALOG_SCRIPT"] = self.dialog_script
            self.env["TESSERA_TEST_DIALOG_RECORD"] = self.dialog_record
        self.set_dialogs(dialogs or [])
        self.env.update(extra_env or {})
        if prepare:
            seed_certificates(self.certs_dir())
            for name in ("https_proxy", "HTTPS_PROXY"):
                self.env[name] = CLOSED_PROXY
            self.env.update(extra_env or {})

    def certs_dir(self):
        """The private folder of the local CA and server certificate files."""
        return os.path.join(self.env["XDG_DATA_HOME"], "Quillon GmbH", "Velmora", "certs")

    def ca_file(self):
        return os.path.join(self.certs_dir(), "cacert.pem")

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

    # -- dialogs ------------------------------------------------------------
    def set_dialogs(self, steps):
        """The dialog driver's steps for the next start."""
        with open(self.dialog_script, "w", encoding="utf-8") as f:
            json.dump(list(steps), f)

    def _dialog_lines(self):
        try:
            return json_records(self.dialog_record)
        except OSError:
            return []

    def dialogs(self):
        """One dict per dialog the driver met: title, class, texts, style,
        step, note, read, result, answer, unexpected."""
        return [line for line in self._dialog_lines() if "error" not in line]

    def dialog_errors(self):
        """The driver's failures: unexpected dialogs, unmet steps, deadlines."""
        return [line["error"] for line in self._dialog_lines() if "error" in line]

    # -- process ------------------------------------------------------------
    def start(self, wait=True, timeout=30):
        taken = foreign_listeners()
        if taken:
            raise PortTakenError(
                "%s %s %s already taken by a program this test did not start: refusing to test it "
                "(stop that program, or run the test in a network namespace of its own with "
                "tests/support/netns-run)" % ("ports" if len(taken) > 1 else "port",
                                              ", ".join("127.0.0.1:%d" % p for p in taken),
                                              "are" if len(taken) > 1 else "is"))
        self._output = open(os.path.join(self.home, "tessera.out"), "wb")
        self.process = subprocess.Popen([self.binary], env=self.env, cwd=self.home,
                                        stdout=self._output, stderr=subprocess.STDOUT)
        _started[self.process.pid] = self.process
        if wait and not self.wait_listening(timeout):
            code = self.wait_exit(0)
            self.kill()
            raise RuntimeError("tessera did not start listening (exit code %s):\n%s"
                               % (code, self.output()))
        return self

    def wait_listening(self, timeout=30, ports=(HTTP_PORT, HTTPS_PORT)):
        def up():
            if self.process is not None and self.process.poll() is not None:
                return "exited"
            return all(port_open(p) for p in ports)
        return wait_until(up, timeout, poll=0.05) is True

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout=scaled(timeout))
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
        return whole_lines(path, errors="replace")

    # -- HTTP ---------------------------------------------------------------
    def _connection(self, https, timeout):
        if https:
            context = ssl.create_default_context(cafile=self.ca_file())
            return http.client.HTTPSConnection("127.0.0.1", HTTPS_PORT, timeout=scaled(timeout), context=context)
        return http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=scaled(timeout))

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

    def __exit__(self, exc_type, *exc):
        self.stop()
        errors = self.dialog_errors()
        self.cleanup()
        if errors and exc_type is None:
            raise AssertionError("dialog driver: " + "; ".join(errors))
        return False

    def cleanup(self):
        self.kill()
        if self.process is not None:
            _started.pop(self.process.pid, None)
        if self._output:
            self._output.close()
            self._output = None
        if os.environ.get("TESSERA_KEEP_E2E_HOME"):
            print("e2e home kept:", self.home)
            return
        shutil.rmtree(self.home, ignore_errors=True)
