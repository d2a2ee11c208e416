// vxPKCS11: module loading, the process-wide function table, the session
// close, the log bridge and the hex conversions.
#include "securityLayer/token/binding/vxPKCS11.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/DynamicLibrary.h"
#include "platform/Registry.h"
#include "securityLayer/base/Paths.h"

namespace Quillon {

namespace {

// Process-wide module state: one module for all wrapper objects.
struct ModuleState {
    // Set only after C_Initialize and C_GetInfo both succeed, so Init's early return never skips a
    // half-initialised module.
    bool loaded = false;
    platform::DynamicLibrary library;
    P11FunctionTable table;
};

// Never destroyed: a module still loaded when the process ends is not
// unloaded behind its back during exit.
ModuleState& Module()
{
    // A function-local static is built on first use, so it does not depend on the order in which
    // other globals are initialised.
    static ModuleState* state = new ModuleState;
    return *state;
}

PKCS11LogHook g_errorHook = nullptr;
PKCS11LogHook g_messageHook = nullptr;

void ResolveTable(const platform::DynamicLibrary& library, P11FunctionTable& t)
{
    auto sym = [&library](const char* name) { return library.Symbol(name); };
    // Every name the middleware offers is looked up in this order; only the
    // ones the wrapper calls are kept.
    static const char* const kAllNames[] = {
        "C_Initialize", "C_GetSlotList", "C_WaitForSlotEvent", "C_GetTokenInfo", "C_GetSlotInfo",
        "C_OpenSession", "C_CloseSession", "C_GetSessionInfo", "C_DigestInit", "C_DigestUpdate",
        "C_DigestFinal", "C_Login", "C_Logout", "C_FindObjectsInit", "C_FindObjects",
        "C_FindObjectsFinal", "C_SignInit", "C_Sign", "C_VerifyInit", "C_Verify", "C_GenerateKey",
        "C_EncryptInit", "C_EncryptUpdate", "C_Encrypt", "C_EncryptFinal", "C_WrapKey",
        "C_UnwrapKey", "C_DecryptInit", "C_DecryptUpdate", "C_Decrypt", "C_DecryptFinal",
        "C_GetAttributeValue", "C_DestroyObject", "C_CreateObject", "C_SetPIN",
        "C_SetAttributeValue", "C_GetInfo", "C_Finalize", "C_SeedRandom", "C_GenerateRandom",
        "C_GetMechanismList", "C_GetMechanismInfo", "C_CardTransmit", "C_CardAttribute",
        "C_Register"};
    // For each name, the kept entries are compared in turn. On a match the pointer is stored and
    // continue skips the remaining checks. Names with no kept entry, such as C_DigestInit, fall
    // through and are dropped.
    for (const char* name : kAllNames) {
        void* p = sym(name);
// decltype casts each symbol to the exact function-pointer type of its table entry.
#define TESSERA_P11_KEEP(fn)                                   \
    if (std::strcmp(name, #fn) == 0) {                         \
        t.fn = reinterpret_cast<decltype(t.fn)>(p);            \
        continue;                                              \
    }
        TESSERA_P11_KEEP(C_Initialize)
        TESSERA_P11_KEEP(C_GetSlotList)
        TESSERA_P11_KEEP(C_GetTokenInfo)
        TESSERA_P11_KEEP(C_GetSlotInfo)
        TESSERA_P11_KEEP(C_OpenSession)
        TESSERA_P11_KEEP(C_CloseSession)
        TESSERA_P11_KEEP(C_GetSessionInfo)
        TESSERA_P11_KEEP(C_FindObjectsInit)
        TESSERA_P11_KEEP(C_FindObjects)
        TESSERA_P11_KEEP(C_FindObjectsFinal)
        TESSERA_P11_KEEP(C_SignInit)
        TESSERA_P11_KEEP(C_Sign)
        TESSERA_P11_KEEP(C_GetAttributeValue)
        TESSERA_P11_KEEP(C_SetAttributeValue)
        TESSERA_P11_KEEP(C_GetInfo)
        TESSERA_P11_KEEP(C_Finalize)
        TESSERA_P11_KEEP(C_CardTransmit)
        TESSERA_P11_KEEP(C_CardAttribute)
#undef TESSERA_P11_KEEP
    }
}

// A fixed-width, blank-padded PKCS#11 text field, cut at a NUL.
std::string FieldText(const unsigned char* field, size_t width)
{
    // strnlen stops at the first NUL or at width, so a blank-padded field without a terminator is
    // read only within its width. A 32-byte field holding six letters and 26 blanks gives 32
    // characters.
    const char* p = reinterpret_cast<const char*>(field);
    return std::string(p, strnlen(p, width));
}

void UnloadHandle()
{
    ModuleState& m = Module();
    // The table is cleared before the library is unloaded, so no entry points into unloaded code.
    m.table = P11FunctionTable();
    m.loaded = false;
    m.library.Unload();
}

}  // namespace

// ---------------------------------------------------------------------------
// Log bridge

void SetPKCS11LogHooks(PKCS11LogHook errorHook, PKCS11LogHook messageHook)
{
    g_errorHook = errorHook;
    g_messageHook = messageHook;
}

void PKCS11LogMessage(const std::string& text)
{
    if (g_messageHook != nullptr)
        g_messageHook(text.c_str());
}

void PKCS11LogValue(const std::string& name, const std::string& value)
{
    // Name and value are joined by one space: "m_Version:" and "2.1" give "m_Version: 2.1".
    PKCS11LogMessage(name + " " + value);
}

void PKCS11LogError(const std::string& text)
{
    if (g_errorHook != nullptr)
        g_errorHook(text.c_str());
}

void PKCS11LogErrorCode(const std::string& text, CK_RV rv)
{
    char buffer[32];
    // The hex follows the text with no separator: text "X " and rv 0x30 give "X 0x30".
    std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(rv));
    PKCS11LogError(text + buffer);
}

// ---------------------------------------------------------------------------
// Hex conversions

int BinData2HexStr(const unsigned char* bytes, size_t length, std::string& text)
{
    // The high nibble comes first, so the byte 0x3A becomes "3A".
    static const char kDigits[] = "0123456789ABCDEF";
    text.clear();
    // A null pointer gives empty text and 0, whatever length says.
    if (bytes == nullptr)
        return 0;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return static_cast<int>(text.size());
}

int BinData2HexStr(const std::vector<unsigned char>& bytes, std::string& text)
{
    return BinData2HexStr(bytes.data(), bytes.size(), text);
}

int HexStr2BinData(const std::string& text, std::vector<unsigned char>& bytes)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Odd length is rejected before any decoding, so text[i + 1] below always exists.
    if (text.size() % 2 != 0)
        return 0;
    // Decoding into a temporary vector means a bad digit midway leaves the caller's vector
    // untouched. For example, "0AZZ" returns 0 with nothing appended.
    std::vector<unsigned char> decoded;
    decoded.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]);
        const int lo = value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;  // bytes sent to the card must be exactly what was written
        decoded.push_back(static_cast<unsigned char>((hi << 4) | lo));
    }
    // Bytes are appended, not replaced, and the result is the total size. A vector of 3 bytes plus
    // "0A0B" returns 5.
    bytes.insert(bytes.end(), decoded.begin(), decoded.end());
    return static_cast<int>(bytes.size());
}

// ---------------------------------------------------------------------------
// Module

bool vxPKCS11::IsModuleLoaded() { return Module().loaded; }

const P11FunctionTable& vxPKCS11::Functions() { return Module().table; }

std::string vxPKCS11::ModulePath()
{
    // A non-empty registry value wins; otherwise the path is built from the install directory.
    auto machine = platform::Registry::Machine();
    if (machine) {
        std::optional<std::string> configured =
            machine->ReadText(CALYX_CLIENT_KEY, CALYX_REGISTRY_VALUE_MODULE_PATH);
        if (configured && !configured->empty())
            return *configured;
    }
    const std::string installDir = FindInstallDir();
    if (installDir.empty())
        return std::string();
    return installDir + "/lib/libcalyxp11.so";
}

void vxPKCS11::FinalizeModule()
{
    ModuleState& m = Module();
    // C_Finalize runs only for a loaded module, but UnloadHandle runs in every case, so a library
    // left half-loaded is released too.
    if (m.loaded && m.table.C_Finalize != nullptr)
        m.table.C_Finalize(nullptr);
    UnloadHandle();
}

// Constructing a wrapper attempts the load. The result is discarded here and is visible through
// IsModuleLoaded.
vxPKCS11::vxPKCS11() { Init(); }

// Only the slot list is freed. Closing the session and unloading the module are left to callers
// such as DestroyP11.
vxPKCS11::~vxPKCS11() { ClearSlots(); }

bool vxPKCS11::Init()
{
    ModuleState& m = Module();
    // When the module is already loaded, this object's m_Module and info fields stay unfilled;
    // only the wrapper that did the load holds them.
    if (m.loaded)
        return true;

    PKCS11LogMessage("PKCS11 INIT");
    PKCS11LogMessage("PKCS11 LoadLibrary");
    // A previous attempt that failed half-way leaves nothing behind.
    UnloadHandle();

    const std::string path = ModulePath();
    // Only an absolute path is loaded: a bare name would be looked up along
    // the library search path. The module finds its card profile itself.
    if (!m.library.Load(path)) {
        std::cerr << "LoadLibrary/GetProcAddress failed" << std::endl;
        PKCS11LogError("PKCS11 LoadLibrary ERROR");
        m_Module = nullptr;
        return false;
    }
    // Identifies the loaded module for this wrapper (the handle stays inside).
    m_Module = &m.library;

    PKCS11LogMessage("PKCS11 Proc_C_Initialize");
    // Of the table's entries, only C_Initialize is required here; every other entry is checked
    // where it is called.
    ResolveTable(m.library, m.table);
    if (m.table.C_Initialize == nullptr) {
        PKCS11LogError("PKCS11 Proc_C_Initialize ERROR");
        UnloadHandle();
        m_Module = nullptr;
        return false;
    }

    CK_RV rv = m.table.C_Initialize(nullptr);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Aufruf Proc_C_Initialize() ERROR", rv);
        UnloadHandle();
        m_Module = nullptr;
        return false;
    }

    CK_INFO info;
    std::memset(&info, 0, sizeof info);
    rv = m.table.C_GetInfo != nullptr ? m.table.C_GetInfo(&info) : CKR_FUNCTION_NOT_SUPPORTED;
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Aufruf Proc_C_GetInfo(&info) ERROR", rv);
        // C_Initialize has already succeeded at this point, so it is undone before the library is
        // unloaded.
        if (m.table.C_Finalize != nullptr)
            m.table.C_Finalize(nullptr);
        UnloadHandle();
        m_Module = nullptr;
        return false;
    }
    m_Manufacturer = FieldText(info.manufacturerID, sizeof info.manufacturerID);
    m_Description = FieldText(info.libraryDescription, sizeof info.libraryDescription);
    char version[32];
    // Major and minor are written without padding: 2 and 5 give "2.5".
    std::snprintf(version, sizeof version, "%d.%d", info.libraryVersion.major, info.libraryVersion.minor);
    m_Version = version;
    PKCS11LogValue("m_Manufacturer:", m_Manufacturer);
    PKCS11LogValue("m_Description:", m_Description);
    PKCS11LogValue("m_Version:", m_Version);

    m_ClientVersion.Read();
    // Set last, so every failure path above returns with the flag still false.
    m.loaded = true;
    return true;
}

bool vxPKCS11::CloseSession()
{
    PKCS11LogMessage("PKCS11 Proc_C_CloseSession");
    const P11FunctionTable& t = Module().table;
    // A zero handle counts as no session, so nothing is sent to the module for it.
    if (Module().loaded && t.C_CloseSession != nullptr && m_Session != 0)
        t.C_CloseSession(m_Session);
    // The handle is dead now; keeping it would let later calls reach the
    // module with a stale handle.
    m_Session = 0;
    m_SlotIndex = -1;
    return true;
}

void vxPKCS11::ClearSlots()
{
    // The wrapper owns the SlotInfo objects in m_Slots and deletes them here.
    for (SlotInfo* slot : m_Slots)
        delete slot;
    m_Slots.clear();
}

bool vxPKCS11::OpenSlotSession(int slotIndex)
{
    PKCS11LogMessage("PKCS11 OpenSession");
    // Rejects an index outside m_Slots: with 2 slots, index 2 logs an error and returns false.
    if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= m_Slots.size()) {
        PKCS11LogError("PKCS11 slotListIndex out of range");
        return false;
    }
    const P11FunctionTable& t = Module().table;
    if (!Module().loaded || t.C_OpenSession == nullptr) {
        PKCS11LogErrorCode("PKCS11 Proc_C_OpenSession ERROR", CKR_CRYPTOKI_NOT_INITIALIZED);
        m_Session = 0;
        return false;
    }
    CK_SESSION_HANDLE session = 0;
    // Only CKF_SERIAL_SESSION is passed, so under PKCS#11 the session is read-only and has no
    // notification callback.
    const CK_RV rv = t.C_OpenSession(m_Slots[static_cast<size_t>(slotIndex)]->slotId, CKF_SERIAL_SESSION,
                                     nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        PKCS11LogErrorCode("PKCS11 Proc_C_OpenSession ERROR", rv);
        m_Session = 0;
        return false;
    }
    // Both fields change only on success. On failure m_Session is zeroed but m_SlotIndex keeps its
    // old value.
    m_Session = session;
    m_SlotIndex = slotIndex;
    return true;
}

}  // namespace Quillon
