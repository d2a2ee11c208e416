"""libfiligree.so exports exactly its documented functions: nm -D lists the
defined dynamic symbols, which must equal the names below (no private copy of
a library, no C++ symbol). The work budget's state has its one home below it
and tessera, in libtessera_workbudget.so, which both link."""

import os
import subprocess
import sys
import unittest

SETUP = [
    "XMLDSIG2_Initialize", "XMLDSIG2_Deinitialize", "XMLDSIG2_InitLogging", "XMLDSIG2_InitLoggingWithCallbacks",
    "XMLDSIG2_SetExternal_NetFuncInit", "XMLDSIG2_SetExternal_NetFuncFree", "XMLDSIG2_SetExternal_NetFuncWebCall",
    "XMLDSIG2_SetExternal_NetFuncGetBuffer", "XMLDSIG2_SetExternal_NetFuncGetContentType",
]
BUFFERS = [
    "CreateNativeBuffer", "SetNativeBuffer", "GetNativeBufferSize", "GetNativeBufferData", "ClearNativeBuffer",
    "FreeNativeBuffer",
]
CREATION = [
    "XmlDSigCreate", "XmlDSigInitializeUTF8", "XmlDSigGetKeyBoxIdentifierUTF8", "XmlDSigGetSlNamespaceUTF8",
    "XmlDSigAddFormDataUTF8", "XmlDSigAddUrlDataUTF8", "XmlDSigMakeSignatureUTF8", "XmlDSigGetSigObjectUTF8",
    "XmlDSigGetImageObjectUTF8", "XmlDSigGetXMLResponseUTF8", "XmlDSigGetErrorCode", "XmlDSigCleanUp",
    "XmlDSigInitialize", "XmlDSigAddFormData", "XmlDSigAddUrlData", "XmlDSigMakeSignature", "XmlDSigGetSigObject",
    "XmlDSigGetImageObject", "XmlDSigGetXMLResponse",
]
VERIFICATION = [
    "XmlDSigVerifyCreate", "XmlDSigVerifyInitializeA", "XmlDSigVerifyInitialize", "XmlDSigVerifyAddFormDataA",
    "XmlDSigVerifyAddFormData", "XmlDSigVerifyA", "XmlDSigVerify", "XmlDSigVerifyCleanUp",
]
SCHEMA = ["SetSchemaPath", "LoadSchema", "CheckSchema"]


class ExportedNames(unittest.TestCase):
    def test_exactly_the_documented_names(self):
        library = os.path.join(os.environ["TESSERA_BUILD_DIR"], "lib", "libfiligree.so")
        out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True,
                             timeout=60, check=True).stdout
        names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        self.assertEqual(names, sorted(SETUP + BUFFERS + CREATION + VERIFICATION + SCHEMA))

    def test_one_home_of_the_work_budget(self):
        """The work budget's per-thread state and limits exist once in the
        program: in libtessera_workbudget.so, which tessera and
        libfiligree.so both need, and as no copy in either of them."""
        build = os.environ["TESSERA_BUILD_DIR"]
        home = os.path.join(build, "lib", "libtessera_workbudget.so")
        users = (os.path.join(build, "lib", "libfiligree.so"), os.path.join(build, "bin", "tessera"))
        found = []
        for binary in users + (home,):
            out = subprocess.run(["readelf", "--wide", "--syms", "--demangle", binary], capture_output=True,
                                 text=True, timeout=60, check=True).stdout
            for line in out.splitlines():
                fields = line.split(None, 7)
                if len(fields) == 8 and fields[3] in ("TLS", "OBJECT") and fields[6] != "UND" and (
                        "WorkBudget" in fields[7] and ("::limits" in fields[7] or "::state" in fields[7])):
                    found.append((os.path.basename(binary), fields[3], fields[7]))
        self.assertEqual(sorted(found), [("libtessera_workbudget.so", "OBJECT", "WorkBudget::LimitsInUse()::limits"),
                                         ("libtessera_workbudget.so", "TLS", "WorkBudget::ThisThread()::state")])
        for binary in users:
            out = subprocess.run(["readelf", "--dynamic", binary], capture_output=True, text=True, timeout=60,
                                 check=True).stdout
            self.assertIn("[libtessera_workbudget.so]", out, binary)


if __name__ == "__main__":
    sys.exit(unittest.main())
