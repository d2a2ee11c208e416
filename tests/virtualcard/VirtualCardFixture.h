// Test fixture for the virtual card module: a private environment, a copy of a
// generated card profile, and the module loaded through C_GetFunctionList the
// way a generic PKCS#11 client loads it.
#pragma once

#include "virtualcard/module/calyx_vendor.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

namespace vctest {

using Bytes = std::vector<unsigned char>;

std::string BuildDir();
std::string GeneratedDir();  // <build>/data/virtualcard
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
Bytes ToBytes(const std::string& s);
// Runs a command line (built only from test-controlled paths); exit status.
int RunCommand(const std::string& commandLine);

class LoadedModule {
 public:
  ~LoadedModule() { Unload(); }
  // Loads lib/<name>.so from the build tree; false when it cannot be loaded.
  bool Load(const std::string& name = "libcalyxp11");
  void Unload();
  void* Symbol(const char* name) const;
  CK_FUNCTION_LIST* f = nullptr;
  CK_C_CardTransmit transmit = nullptr;
  CK_C_CardAttribute attribute = nullptr;

 private:
  void* m_handle = nullptr;
};

class VirtualCardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies profiles/<name>.json into the private folder and points the module at it.
  void UseProfile(const std::string& name);
  // Edits the private profile copy.
  void EditProfile(const std::function<void(rapidjson::Document&)>& edit);
  rapidjson::Document Profile() const;
  void SetAnswers(const std::string& jsonArray);

  // Initialises the module (C_Initialize(NULL)); the result of C_Initialize.
  CK_RV Start(const std::string& lib = "libcalyxp11");
  // C_Finalize and unload, as the wrapper does after every request.
  void Stop();
  CK_SESSION_HANDLE OpenFirstSession();
  CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const std::string& label);
  Bytes Value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type);
  CK_RV Sign(CK_SESSION_HANDLE s, const std::string& keyLabel, CK_MECHANISM_TYPE mech, const Bytes& data,
             Bytes& signature);
  CK_RV CardAttribute(CK_SESSION_HANDLE s, const std::string& name, Bytes& out, CK_ULONG room = 5012);
  CK_RV SetPinAttributes(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                         const std::vector<std::pair<CK_ATTRIBUTE_TYPE, unsigned char>>& attrs);
  // First byte of "SicSig/PIN-Status" (0xFF inactive, 0 blocked, n retries).
  int SigPinStatus(CK_SESSION_HANDLE s);
  std::vector<std::string> TraceLines() const;

  std::string m_dir;
  std::string m_profile;
  std::string m_trace;
  LoadedModule m_module;
  CK_FUNCTION_LIST* f = nullptr;
};

}  // namespace vctest
