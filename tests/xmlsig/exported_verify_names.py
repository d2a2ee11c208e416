"""libfiligree.so exports only documented names (no private copy of a library,
no C++ symbol), and among them the whole start-up, verification and schema
families with their UTF-16 variants."""

import os
import subprocess
import sys
import unittest

SETUP = [
    "XMLDSIG2_Initialize", "XMLDSIG2_Deinitialize", "XMLDSIG2_InitLoggingWithCallbacks",
    "XMLDSIG2_SetExternal_NetFuncInit", "XMLDSIG2_SetExternal_NetFuncFree", "XMLDSIG2_SetExternal_NetFuncWebCall",
    "XMLDSIG2_SetExternal_NetFuncGetBuffer", "XMLDSIG2_SetExternal_NetFuncGetContentType",
]
VERIFICATION = [
    "XmlDSigVerifyCreate", "XmlDSigVerifyInitializeA", "XmlDSigVerifyInitialize", "XmlDSigVerifyAddFormDataA",
    "XmlDSigVerifyAddFormData", "XmlDSigVerifyA", "XmlDSigVerify", "XmlDSigVerifyCleanUp",
]
SCHEMA = ["SetSchemaPath", "LoadSchema", "CheckSchema"]
# The rest of the documented interface: the own log file, byte buffers, creation.
OTHERS = [
    "XMLDSIG2_InitLogging",
    "CreateNativeBuffer", "SetNativeBuffer", "GetNativeBufferSize", "GetNativeBufferData", "ClearNativeBuffer",
    "FreeNativeBuffer",
    "XmlDSigCreate", "XmlDSigInitializeUTF8", "XmlDSigInitialize", "XmlDSigGetKeyBoxIdentifierUTF8",
    "XmlDSigGetSlNamespaceUTF8", "XmlDSigAddFormDataUTF8", "XmlDSigAddFormData", "XmlDSigAddUrlDataUTF8",
    "XmlDSigAddUrlData", "XmlDSigMakeSignatureUTF8", "XmlDSigMakeSignature", "XmlDSigGetSigObjectUTF8",
    "XmlDSigGetSigObject", "XmlDSigGetImageObjectUTF8", "XmlDSigGetImageObject", "XmlDSigGetXMLResponseUTF8",
    "XmlDSigGetXMLResponse", "XmlDSigGetErrorCode", "XmlDSigCleanUp",
]


class ExportedVerificationNames(unittest.TestCase):
    def test_documented_names_only_and_verification_complete(self):
        library = os.path.join(os.environ["TESSERA_BUILD_DIR"], "lib", "libfiligree.so")
        out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True,
                             timeout=60, check=True).stdout
        names = set(line.split()[-1] for line in out.splitlines() if line.strip())
        self.assertEqual(sorted(names - set(SETUP + VERIFICATION + SCHEMA + OTHERS)), [])
        self.assertEqual(sorted(set(SETUP + VERIFICATION + SCHEMA) - names), [])


if __name__ == "__main__":
    sys.exit(unittest.main())
