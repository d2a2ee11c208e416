#!/usr/bin/env python3
"""A generic PKCS#11 client (opensc's pkcs11-tool) lists the virtual cards and
their objects through C_GetFunctionList."""
import os
import shutil
import subprocess
import sys
import tempfile

build = os.environ["TESSERA_BUILD_DIR"]
module = os.path.join(build, "lib", "libcalyxp11.so")
tool = shutil.which("pkcs11-tool")
if not tool:
    print("pkcs11-tool (opensc) is not installed")
    sys.exit(1)

with tempfile.TemporaryDirectory() as tmp:
    env = {k: v for k, v in os.environ.items() if not k.startswith("TESSERA_CARD")}
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
        env[name] = os.path.join(tmp, name.lower())
        os.makedirs(env[name])
    env["TESSERA_USER_HIVE"] = os.path.join(tmp, "user.reg")
    env["TESSERA_MACHINE_HIVE"] = os.path.join(tmp, "machine.reg")
    profile = os.path.join(tmp, "card.json")
    shutil.copy(os.path.join(build, "data", "virtualcard", "profiles", "two-cards.json"), profile)
    env["TESSERA_CARD_PROFILE"] = profile

    failures = []

    def run(*args):
        r = subprocess.run([tool, "--module", module, *args], env=env, capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            failures.append("pkcs11-tool %s failed: %s" % (" ".join(args), r.stderr))
        return r.stdout

    slots = run("--list-slots")
    for text in ("calyx premium e-card", "Starcos SPK 3.4", "calyx token", "CardOS 5.3"):
        if text not in slots:
            failures.append("slot list lacks %r:\n%s" % (text, slots))

    for slot, key_kind in (("0", "RSA"), ("1", "EC")):
        objects = run("--slot-index", slot, "--list-objects")
        for text in ("Private Key Object; " + key_kind, "label:      SK.CH.SIG", "label:      SK.CH.EKEY",
                     "label:      C.CH.SIG", "label:      C.CH.EKEY", "'PERSONENBINDUNG'"):
            if text not in objects:
                failures.append("slot %s objects lack %r:\n%s" % (slot, text, objects))

    mechanisms = run("--slot-index", "1", "--list-mechanisms")
    if "ECDSA" not in mechanisms:
        failures.append("EC card lists no ECDSA mechanism:\n" + mechanisms)

    # Without the variable the module finds its profile in the user hive's
    # "CardProfile" value, on its own: the client knows nothing of it.
    del env["TESSERA_CARD_PROFILE"]
    hive_profile = os.path.join(tmp, "from-hive.json")
    shutil.copy(os.path.join(build, "data", "virtualcard", "profiles", "atos-5.3.json"), hive_profile)
    with open(env["TESSERA_USER_HIVE"], "w") as hive:
        hive.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Quillon GmbH\\calyx Client]\n"
                   '"CardProfile"="%s"\n' % hive_profile)
    slots = run("--list-slots")
    if "ATOS 5.3" not in slots:
        failures.append("profile named in the user hive not used:\n" + slots)

    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)
