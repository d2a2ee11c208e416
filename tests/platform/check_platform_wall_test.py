#!/usr/bin/env python3
"""scripts/check-platform-wall on a made-up source tree: it names every
offending include and environment write by file and line, passes allowed
includes and files outside the folders it guards, and passes a clean tree."""
import os
import subprocess
import sys
import tempfile

check = sys.argv[1]

FILES = {
    "securityLayer/app/Bad.cpp": "#include <string>\n#include <unistd.h>\n  #  include <sys/stat.h>\n",
    "libs/x/Bad.h": "#pragma once\n#include <csignal>\n",
    "xmlsig/Net.cpp": "#include <arpa/inet.h>\n",
    "plugin/Env.cpp": "void f() {\n    ::setenv(\"A\", \"b\", 1);\n}\n",
    "securityLayer/app/Allowed.cpp":
        "#include <sys/socket.h>  // platform-wall: allow (the library's callbacks take sockaddr)\n",
    "securityLayer/app/Clean.cpp": "#include <cstdlib>\n#include <climits>\n#include \"platform/FileIo.h\"\n"
                                   "const char* v = std::getenv(\"HOME\");\n",
    "platform/Posix.cpp": "#include <unistd.h>\n",
    "tests/Posix.cpp": "#include <unistd.h>\n",
}
EXPECTED = [
    "libs/x/Bad.h:2:",
    "plugin/Env.cpp:2:",
    "securityLayer/app/Bad.cpp:2:",
    "securityLayer/app/Bad.cpp:3:",
    "xmlsig/Net.cpp:1:",
]

failures = []
with tempfile.TemporaryDirectory() as root:
    for name, text in FILES.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    r = subprocess.run([check, root], capture_output=True, text=True, timeout=30)
    if r.returncode != 1:
        failures.append("exit status %d instead of 1" % r.returncode)
    found = sorted(line.split(" ")[0] for line in r.stdout.splitlines())
    if found != EXPECTED:
        failures.append("offences named:\n  %s\nexpected:\n  %s\noutput:\n%s"
                        % ("\n  ".join(found), "\n  ".join(EXPECTED), r.stdout))

    for name in ("securityLayer/app/Bad.cpp", "libs/x/Bad.h", "xmlsig/Net.cpp", "plugin/Env.cpp"):
        os.remove(os.path.join(root, name))
    r = subprocess.run([check, root], capture_output=True, text=True, timeout=30)
    if r.returncode != 0 or r.stdout:
        failures.append("clean tree: exit status %d, output:\n%s" % (r.returncode, r.stdout))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
