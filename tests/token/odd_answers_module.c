/* A PKCS#11 module with one e-card (Starcos 3.4) whose answers are odd in
 * ways the virtual card never is: its PIN status has no byte, and the value
 * of its identity link claims more bytes than the room given. */
#include <string.h>

#include <p11-kit/pkcs11.h>

/* Blank-pads a fixed-width PKCS#11 text field and copies at most width bytes of text, with no
   terminating NUL. For example, "Test" in the 32-byte manufacturerID gives "Test" followed by 28
   blanks. */
static void Fill(unsigned char* field, size_t width, const char* text)
{
    size_t n = strlen(text);
    memset(field, ' ', width);
    memcpy(field, text, n < width ? n : width);
}

CK_RV C_Initialize(CK_VOID_PTR reserved) { (void)reserved; return CKR_OK; }
CK_RV C_Finalize(CK_VOID_PTR reserved) { (void)reserved; return CKR_OK; }

CK_RV C_GetInfo(CK_INFO_PTR info)
{
    /* Zeroing first leaves the version numbers and flags at zero, so only the text fields below
       carry content. */
    memset(info, 0, sizeof *info);
    Fill(info->manufacturerID, sizeof info->manufacturerID, "Test");
    Fill(info->libraryDescription, sizeof info->libraryDescription, "odd answers");
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    (void)present;
    /* Follows the two-call pattern. A null list only reports the count of one slot, and a list
       with room for fewer than one entry is refused before anything is written. */
    if (list != NULL) {
        if (*count < 1)
            return CKR_BUFFER_TOO_SMALL;
        list[0] = 1;
    }
    *count = 1;
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    (void)slot;
    memset(info, 0, sizeof *info);
    /* Marks the token as present and removable, so callers that list only slots holding a card
       still see this slot. */
    info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
    return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    (void)slot;
    memset(info, 0, sizeof *info);
    /* The label is shorter than its 32-byte field, so Fill pads it with blanks. The serial number
       below fills all 16 bytes of its field, so it gets no padding. */
    Fill(info->label, sizeof info->label, "calyx premium e-card");
    Fill(info->manufacturerID, sizeof info->manufacturerID, "Test");
    Fill(info->model, sizeof info->model, "Starcos SPK 3.4");
    Fill(info->serialNumber, sizeof info->serialNumber, "4711000000000099");
    return CKR_OK;
}

/* Every session gets handle 5, whatever the slot, flags or callback, and C_CloseSession below
   releases nothing. */
CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session)
{
    (void)slot; (void)flags; (void)app; (void)notify;
    *session = 5;
    return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session) { (void)session; return CKR_OK; }

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info)
{
    (void)session;
    memset(info, 0, sizeof *info);
    return CKR_OK;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    (void)session; (void)templ; (void)count;
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maximum, CK_ULONG_PTR count)
{
    (void)session;
    *count = 0;
    /* Ignores the template and keeps no search state: each call that leaves room returns object
       handle 3 and a count of one. */
    if (maximum > 0) {
        objects[0] = 3;
        *count = 1;
    }
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) { (void)session; return CKR_OK; }

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    (void)session; (void)object;
    /* No value is written. Each reported length is the caller's room plus 1000, so a 4096-byte
       buffer comes back claiming 5096 bytes. */
    for (CK_ULONG i = 0; i < count; ++i)
        templ[i].ulValueLen = templ[i].ulValueLen + 1000;
    return CKR_OK;
}

CK_RV C_CardAttribute(CK_SESSION_HANDLE session, const char* name, CK_BYTE_PTR buffer, CK_ULONG_PTR length)
{
    (void)session;
    /* Only "ATR" with room for at least two bytes gets the two-byte answer. A smaller buffer, and
       any other name, falls through to the empty success below. */
    if (strcmp(name, "ATR") == 0 && *length >= 2) {
        buffer[0] = 0x3B;
        buffer[1] = 0x00;
        *length = 2;
        return CKR_OK;
    }
    *length = 0;  /* PIN status and everything else: success without a byte */
    return CKR_OK;
}
