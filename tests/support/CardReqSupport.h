// Shared fixture of the card-request tests: a private environment, the
// virtual card module with a copied (and optionally patched) generated
// profile, the module's JSON-lines trace and the wrapper's log lines.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "platform/Registry.h"

namespace cardreq {

// One line of the module's trace.
struct TraceEntry {
    std::string fn;
    std::string rvName;
    std::string label;
    std::string name;      // card attribute
    std::string command;   // APDU
    std::string response;  // APDU
    std::vector<std::pair<unsigned long, std::string>> attributes;  // C_SetAttributeValue: type, value hex
};

class CardFixture : public ::testing::Test {
public:
    // Lines of the wrapper's log bridge since SetUp.
    static std::vector<std::string> errors;
    static std::vector<std::string> messages;

protected:
    void SetUp() override;
    void TearDown() override;

    // Copies a generated profile, lets `patch` change it, and points the
    // module at the copy.
    void UseProfile(const std::string& name, const std::function<void(rapidjson::Document&)>& patch = {});
    // The middleware version the wrapper reads at load time.
    void SetClientVersion(const std::string& version);
    // Trace entries, all or those of one function.
    std::vector<TraceEntry> Trace(const std::string& fn = std::string()) const;
    void ClearTrace() const;
    bool ErrorLogged(const std::string& text) const;

    std::shared_ptr<platform::RegistryHive> machine;
    std::string workDir;
    std::string tracePath;
};

// Sets a member of the first (or named) card of a profile.
rapidjson::Value& Card(rapidjson::Document& profile, const char* name = nullptr);
void SetString(rapidjson::Document& d, rapidjson::Value& object, const char* key, const std::string& value);
void SetBool(rapidjson::Document& d, rapidjson::Value& object, const char* key, bool value);
// Replaces the scripted prompt answers ("ok", "wrong", "cancel", "fail").
void SetAnswers(rapidjson::Document& d, const std::vector<std::string>& answers);
// Adds a row to the first card's APDU answer table; rv (a CKR_ name) may be null.
void AddApdu(rapidjson::Document& d, const char* command, const char* response, const char* rv = nullptr);

}  // namespace cardreq
