/*
 * Helpers behind the virtual card tests: plain file and command utilities, a loader that opens the
 * PKCS#11 module with dlopen and takes its function list and two vendor entry points, and the
 * fixture methods built on them. SetUp places every test in a private folder and directs the
 * module's trace there; UseProfile copies a generated card profile into that folder and points the
 * module at it. Tests edit the profile before Start and read it back after Stop, and Start/Stop
 * load and unload the module each time. The remaining methods wrap common PKCS#11 call sequences
 * and return the module's result codes.
 */
#include "tests/virtualcard/VirtualCardFixture.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/support/TestFiles.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace vctest {

// TESSERA_BUILD_DIR is set at compile time, so modules and generated data are found in the build
// tree, whatever the working directory.
std::string BuildDir() { return TESSERA_BUILD_DIR; }
std::string GeneratedDir() { return BuildDir() + "/data/virtualcard"; }

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncating and writing in binary mode keeps the bytes exactly, which the signature and DER files
// need.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

int RunCommand(const std::string& commandLine) {
  // Output is discarded; a command ended by a signal returns -1, so it never looks like success.
  int status = std::system((commandLine + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LoadedModule::Load(const std::string& name) {
  // Any previous module is closed first, so each Start gets a freshly loaded copy.
  Unload();
  m_handle = dlopen((BuildDir() + "/lib/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
  if (!getList || getList(&f) != CKR_OK) return false;
  // The two vendor entry points are optional: a library without them still loads, and the pointers
  // stay null.
  transmit = reinterpret_cast<CK_C_CardTransmit>(dlsym(m_handle, "C_CardTransmit"));
  attribute = reinterpret_cast<CK_C_CardAttribute>(dlsym(m_handle, "C_CardAttribute"));
  return true;
}

void LoadedModule::Unload() {
  if (m_handle) dlclose(m_handle);
  // All pointers are cleared together, so nothing still points into a closed library.
  m_handle = nullptr;
  f = nullptr;
  transmit = nullptr;
  attribute = nullptr;
}

void* LoadedModule::Symbol(const char* name) const { return m_handle ? dlsym(m_handle, name) : nullptr; }

void VirtualCardTest::SetUp() {
  // The module keeps its per-user card copy below XDG_DATA_HOME (<dir>/data).
  testsupport::PrivateLayout layout;
  layout.config = "config";
  layout.data = "data";
  layout.state = "state";
  layout.userHive = "user.reg";
  layout.machineHive = "machine.reg";
  m_dir = testsupport::EnterPrivateEnvironment("vctest", layout);
  ASSERT_FALSE(m_dir.empty());
  m_profile = m_dir + "/card.json";
  m_trace = m_dir + "/trace.jsonl";
  setenv(CALYX_ENV_CARD_TRACE, m_trace.c_str(), 1);
  // Until UseProfile runs, the module is pointed at no profile.
  unsetenv(CALYX_ENV_CARD_PROFILE);
}

void VirtualCardTest::TearDown() {
  // Finalizing before the folder is removed lets the module finish with its files first.
  Stop();
  unsetenv(CALYX_ENV_CARD_PROFILE);
  unsetenv(CALYX_ENV_CARD_TRACE);
  testsupport::RemovePrivateFolder(m_dir);
}

void VirtualCardTest::UseProfile(const std::string& name) {
  std::string source = GeneratedDir() + "/profiles/" + name + ".json";
  ASSERT_TRUE(fs::exists(source)) << source;
  // Overwriting resets the card state on each call, which loops that run several cases with one
  // profile depend on.
  fs::copy_file(source, m_profile, fs::copy_options::overwrite_existing);
  setenv(CALYX_ENV_CARD_PROFILE, m_profile.c_str(), 1);
}

rapidjson::Document VirtualCardTest::Profile() const {
  rapidjson::Document d;
  d.Parse(ReadFile(m_profile).c_str());
  return d;
}

// A read-modify-write of the whole file; the edit only takes effect when the module next reads the
// profile.
void VirtualCardTest::EditProfile(const std::function<void(rapidjson::Document&)>& edit) {
  rapidjson::Document d = Profile();
  edit(d);
  rapidjson::StringBuffer sb;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
  d.Accept(w);
  WriteFile(m_profile, sb.GetString());
}

void VirtualCardTest::SetAnswers(const std::string& jsonArray) {
  EditProfile([&](rapidjson::Document& d) {
    rapidjson::Document answers(&d.GetAllocator());
    answers.Parse(jsonArray.c_str());
    // Replaces the value of the profile's existing answers member, so the profile must already
    // have one.
    d["answers"].CopyFrom(answers, d.GetAllocator());
  });
}

CK_RV VirtualCardTest::Start(const std::string& lib) {
  // If loading fails, f keeps its old value and the module is never initialised.
  if (!m_module.Load(lib)) return CKR_GENERAL_ERROR;
  f = m_module.f;
  return f->C_Initialize(nullptr);
}

// Can be called when nothing is loaded, as TearDown does after tests that already stopped.
void VirtualCardTest::Stop() {
  if (f) f->C_Finalize(nullptr);
  m_module.Unload();
  f = nullptr;
}

CK_SESSION_HANDLE VirtualCardTest::OpenFirstSession() {
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  // Asks only for slots with a token present, up to 8, and opens a session without CKF_RW_SESSION
  // on the first one.
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  EXPECT_GT(count, 0u);
  if (count == 0) return 0;
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  return s;
}

CK_OBJECT_HANDLE VirtualCardTest::Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label) {
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  EXPECT_EQ(f->C_FindObjectsInit(s, templ, 2), CKR_OK);
  EXPECT_EQ(f->C_FindObjects(s, &h, 1, &n), CKR_OK);
  EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
  // Asks for at most one handle; 0 means no object matched class and label.
  return n == 1 ? h : 0;
}

Bytes VirtualCardTest::Value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  // The usual two-call pattern: the first call only reports the length, the second fills the
  // buffer; any failure on the first gives empty bytes.
  if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
  Bytes v(a.ulValueLen);
  a.pValue = v.data();
  EXPECT_EQ(f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
  return v;
}

CK_RV VirtualCardTest::Sign(CK_SESSION_HANDLE s, const std::string& keyLabel, CK_MECHANISM_TYPE mech,
                            const Bytes& data, Bytes& signature) {
  CK_OBJECT_HANDLE key = Find(s, CKO_PRIVATE_KEY, keyLabel);
  if (!key) return CKR_KEY_HANDLE_INVALID;
  CK_MECHANISM m = {mech, nullptr, 0};
  CK_RV rv = f->C_SignInit(s, &m, key);
  if (rv != CKR_OK) return rv;
  CK_ULONG len = 0;
  // Length query first, so the buffer is sized by the module; the result is then cut to the length
  // the real call reports.
  rv = f->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), nullptr, &len);
  if (rv != CKR_OK) return rv;
  signature.assign(len, 0);
  rv = f->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), signature.data(), &len);
  if (rv == CKR_OK) signature.resize(len);
  return rv;
}

CK_RV VirtualCardTest::CardAttribute(CK_SESSION_HANDLE s, const std::string& name, Bytes& out, CK_ULONG room) {
  out.assign(room, 0);
  CK_ULONG len = room;
  CK_RV rv = m_module.attribute(s, name.c_str(), out.data(), &len);
  // On failure out is empty, so callers can test emptiness.
  out.resize(rv == CKR_OK ? len : 0);
  return rv;
}

CK_RV VirtualCardTest::SetPinAttributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                        const std::vector<std::pair<CK_ATTRIBUTE_TYPE, unsigned char>>& attrs) {
  std::vector<unsigned char> values;
  // The reserve keeps push_back from reallocating, so each &values.back() stored in the template
  // stays valid until the call.
  values.reserve(attrs.size());
  std::vector<CK_ATTRIBUTE> templ;
  for (const auto& [type, value] : attrs) {
    values.push_back(value);
    templ.push_back({type, &values.back(), 1});
  }
  return f->C_SetAttributeValue(s, o, templ.data(), templ.size());
}

int VirtualCardTest::SigPinStatus(CK_SESSION_HANDLE s) {
  Bytes b;
  // Five bytes of room; -1 means the attribute could not be read or was empty.
  if (CardAttribute(s, CALYX_CARD_ATTR_SICSIG_PIN_STATUS, b, 5) != CKR_OK || b.empty()) return -1;
  return b[0];
}

std::vector<std::string> VirtualCardTest::TraceLines() const {
  std::vector<std::string> lines;
  std::istringstream in(testfiles::ReadWholeRecords(m_trace));
  // Each line of the trace file is one record, searched as text by the tests.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace vctest
