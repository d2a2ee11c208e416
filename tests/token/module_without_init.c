/* A shared library that looks like a PKCS#11 module but lacks C_Initialize. */
#include <p11-kit/pkcs11.h>

CK_RV C_GetInfo(CK_INFO_PTR info)
{
    (void)info;
    return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR reserved)
{
    (void)reserved;
    return CKR_OK;
}
