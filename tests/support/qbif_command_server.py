"""The scripted QBIF command server of the remote-session end-to-end tests
(tests/remote/qbif_server.py), started for one scenario (a list of rounds)."""

import json
import os
import subprocess
import sys
import time

from deadlines import scaled, wait_until
from records import json_records
from tessera_harness import source_dir

SERVER = os.path.join(source_dir(), "tests", "remote", "qbif_server.py")


class CommandServer:
    """The server for one scenario; what the program posted is recorded."""

    def __init__(self, folder, scenario):
        self.records = os.path.join(folder, "records-%d.jsonl" % time.monotonic_ns())
        scenario_file = self.records + ".scenario.json"
        with open(scenario_file, "w") as f:
            json.dump(scenario, f)
        open(self.records, "w").close()
        self.process = subprocess.Popen([sys.executable, SERVER, folder, scenario_file, self.records],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError("command server did not start")
        self.port = int(line.split()[1])

    def url(self, path="/cmd"):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def posts(self):
        # The server appends while the test looks: whole records only.
        return json_records(self.records)

    def wait_posts(self, count, timeout=60):
        wait_until(lambda: len(self.posts()) >= count, timeout)
        return self.posts()

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=scaled(10))
        self.process.stdout.close()
