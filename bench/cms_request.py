"""The whole 10 MB CreateCMSSignatureRequest through the real tessera: the
request posted (urlencoded), the secure viewer worked by the preloaded dialog
driver (wait until its web view loaded, press Sign), the virtual card signing
with a scripted PIN. Prints the time from posting to the answer, its ratio to
the openssl figure passed in, and the stages as the program's log dates them.
The content goes in as Base64Content with the MIME type given (default
application/octet-stream, shown as a notice; text/plain is shown as text).
Usage: cms_request.py <content file> <openssl ms> [MIME type]"""

import base64
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tessera_harness import Tessera, build_dir  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
STAGES = ["Create_Signature_CMS", "CreateCmsSignatureRequest::_parseDoc", "PKCS11 OpenSession", "SecureViewer::Frame",
          "SecureViewer Sign", "Response signieren", "SecureViewer Success", "CreateCmsSignatureResponse::getResponse()"]


def main():
    content = open(sys.argv[1], "rb").read()
    openssl_ms = float(sys.argv[2])
    mime = sys.argv[3] if len(sys.argv) > 3 else "application/octet-stream"
    chain_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "config", "Commandchain.xml")
    chain = open(chain_path, encoding="utf-8").read().replace(
        "<Commandchain>",
        "<Commandchain>\n  <entry order=\"-1\" class=\"anonym\" identification=\".*\" "
        "request=\"^CreateCMSSignatureRequest$\" action=\"allow\" interaction=\"confirm\"/>", 1)
    tessera = Tessera(dialogs=[{"class": "^SecureViewerCMS$", "wait_loaded": 5032, "press": [5010],
                                "answer": "cancel", "repeat": True}])
    try:
        profile = json.load(open(os.path.join(build_dir(), "data", "virtualcard", "profiles", "starcos-3.4.json")))
        path = os.path.join(tessera.home, "card.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        os.chmod(path, 0o600)
        tessera.env["TESSERA_CARD_PROFILE"] = path
        tessera.place_config("Commandchain.xml", chain)
        tessera.start(wait=True, timeout=120)
        xml = ("<?xml version='1.0' encoding='UTF-8'?><sl:CreateCMSSignatureRequest xmlns:sl='" + SL12 +
               "' Structure='enveloping'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>"
               "<sl:DataObject><sl:MetaInfo><sl:MimeType>" + mime + "</sl:MimeType></sl:MetaInfo>"
               "<sl:Content><sl:Base64Content>" + base64.b64encode(content).decode() +
               "</sl:Base64Content></sl:Content></sl:DataObject></sl:CreateCMSSignatureRequest>")
        profiler = None
        if os.environ.get("PROFILE"):
            # Samples of the program's own process (not the web engine's) during the request.
            profiler = subprocess.Popen(["perf", "record", "-g", "-F", "499", "-o", os.environ["PROFILE"],
                                         "-p", str(tessera.process.pid)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # perf attaches before the request goes out
        start = time.monotonic()
        status, _, body = tessera.post("/http-security-layer-request", {"XMLRequest": xml}, timeout=600)
        elapsed = (time.monotonic() - start) * 1000
        if profiler:
            profiler.send_signal(signal.SIGINT)
            profiler.wait()
        signed = b"CMSSignature" in body
        print("%s, %d bytes" % (mime, len(content)))
        print("whole request     %9.3f ms (status %d, %s)" % (elapsed, status, "signed" if signed else body[:200]))
        print("ratio to openssl  %9.2f" % (elapsed / openssl_ms))
        tessera.stop(timeout=30)
        lines = tessera.log_lines()
        print("stages (log time, seconds):")
        for stage in STAGES:
            for line in lines:
                if stage in line:
                    print("  %-45s %s" % (stage, line[:19]))
                    break
        if os.environ.get("VIEWER_LOG"):
            # Every log line the viewer wrote, from building the window to the signature.
            shown = False
            for line in lines:
                shown = shown or "SecureViewer::Frame" in line
                if shown:
                    print("  | " + line[:160])
                if "SecureViewer Sign" in line:
                    break
    finally:
        tessera.cleanup()


if __name__ == "__main__":
    main()
