"""libfiligree.so exports exactly its documented functions: nm -D lists the
defined dynamic symbols, which must equal the names below (no private copy of
a library, no C++ symbol)."""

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


if __name__ == "__main__":
    sys.exit(unittest.main())
