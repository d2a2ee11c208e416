"""A CreateXMLSignatureRequest through the real tessera: a document as
Base64Content (kind "base64": the content file's bytes) or as XMLContent (kind
"text": the content file is the XML document), the request posted
(urlencoded), the secure viewer worked by the preloaded dialog driver (Sign
pressed 2 s after the viewer opened, as the end-to-end test does: the web view
does not report that much text as loaded in time), the virtual card signing
with a scripted PIN. Prints the time from posting to the answer, its ratio to
the xmlsec1 figure passed in (xmlsec1 --sign of the same document signed the
same way), the program's peak resident memory, and the stages as the
program's log dates them.
Usage: xmlsign_request.py <kind> <content file> <xmlsec1 ms>; PROFILE=file
records the program's samples with perf."""

import base64
import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tessera_harness import Tessera, build_dir  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
STAGES = ["CreateXMLSignatureRequest", "PKCS11 OpenSession", "SecureViewer::Frame", "SecureViewer Sign",
          "SecureViewer Success"]


def main():
    kind = sys.argv[1]
    content = open(sys.argv[2], "rb").read()
    xmlsec_ms = float(sys.argv[3])
    chain_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "config", "Commandchain.xml")
    chain = open(chain_path, encoding="utf-8").read().replace(
        "<Commandchain>",
        "<Commandchain>\n  <entry order=\"-1\" class=\"anonym\" identification=\".*\" "
        "request=\"^CreateXMLSignatureRequest$\" action=\"allow\" interaction=\"confirm\"/>", 1)
    tessera = Tessera(dialogs=[{"class": "SecureViewer", "delay_ms": 2000, "answer": 5010, "repeat": True}])
    try:
        profile = json.load(open(os.path.join(build_dir(), "data", "virtualcard", "profiles", "starcos-3.4.json")))
        path = os.path.join(tessera.home, "card.json")
        with open(path, "w") as f:
            json.dump(profile, f)
        os.chmod(path, 0o600)
        tessera.env["TESSERA_CARD_PROFILE"] = path
        tessera.place_config("Commandchain.xml", chain)
        tessera.start(wait=True, timeout=120)
        xml = ("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + SL12 + "'>"
               "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>"
               "<sl:DataObjectInfo Structure='enveloping'><sl:DataObject>" +
               ("<sl:Base64Content>" + base64.b64encode(content).decode() + "</sl:Base64Content>"
                if kind == "base64" else "<sl:XMLContent>" + content.decode() + "</sl:XMLContent>") +
               "</sl:DataObject><sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>" +
               ("text/plain" if kind == "base64" else "application/xml") + "</sl:MimeType></sl:FinalDataMetaInfo>"
               "</sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>")
        profiler = None
        if os.environ.get("PROFILE"):
            # Samples of the program's own process (not the web engine's) during the request.
            profiler = subprocess.Popen(["perf", "record", "-g", "-F", "199", "-o", os.environ["PROFILE"],
                                         "-p", str(tessera.process.pid)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # perf attaches before the request goes out
        # The form is encoded before the clock starts: Python's encoding of a
        # post of tens of MB takes seconds, which are the client's, not the
        # program's.
        form = urllib.parse.urlencode({"XMLRequest": xml}).encode("utf-8")
        start = time.monotonic()
        status, _, body = tessera.request("POST", "/http-security-layer-request", body=form, timeout=900,
                                          headers={"Content-Type": "application/x-www-form-urlencoded"})
        elapsed = (time.monotonic() - start) * 1000
        if profiler:
            profiler.send_signal(signal.SIGINT)
            profiler.wait()
        signed = b"SignatureValue" in body
        print("%d bytes of document as %s, a post of %d bytes" %
              (len(content), "Base64Content" if kind == "base64" else "XMLContent", len(xml)))
        print("whole request     %9.1f ms (status %d, %s), 2000 ms of it the dialog driver's wait" %
              (elapsed, status, "signed" if signed else body[:200]))
        print("xmlsec1 --sign    %9.1f ms" % xmlsec_ms)
        print("ratio to xmlsec1  %9.2f (the driver's wait left out: %.2f)" %
              (elapsed / xmlsec_ms, (elapsed - 2000) / xmlsec_ms))
        with open("/proc/%d/status" % tessera.process.pid) as status:
            peak = next((line.split()[1] for line in status if line.startswith("VmHWM:")), "?")
        print("peak resident     %9s KiB (the program's process)" % peak)
        tessera.stop(timeout=30)
        lines = tessera.log_lines()
        print("stages (log time):")
        for stage in STAGES:
            for line in lines:
                if stage in line:
                    print("  %-30s %s" % (stage, line[:19]))
                    break
    finally:
        tessera.cleanup()


if __name__ == "__main__":
    main()
