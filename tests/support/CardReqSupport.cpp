/*
 * Implements the card-request fixture. SetUp checks that the virtual card module and its data
 * exist, installs in-memory registry hives that name the module and a client version, routes the
 * module's log lines into static vectors, and gives each test its own work folder and trace file
 * through the environment. UseProfile writes a patched copy of a profile and points
 * TESSERA_CARD_PROFILE at it, and Trace parses the JSON-lines trace back. TearDown destroys the
 * PKCS#11 objects and restores the hives and environment. The free helpers edit a profile document
 * inside a UseProfile patch.
 */
#include "tests/support/CardReqSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "securityLayer/token/commands/CardChannel.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/binding/vxPKCS11.h"
#include "tests/support/CardTestSupport.h"

namespace cardreq {

namespace {

// Both paths come from the build folder's path prefix.
const std::string kCardData = TESSERA_BUILD_DIR + "/data/virtualcard";
const std::string kModule = TESSERA_BUILD_DIR + "/lib/libcalyxp11.so";

// The log hooks append to static vectors that SetUp clears, so ErrorLogged sees only lines logged
// since SetUp.
void CaptureError(const char* text) { CardFixture::errors.emplace_back(text); }
void CaptureMessage(const char* text) { CardFixture::messages.emplace_back(text); }

// A missing or non-string member gives an empty string, so absent trace fields read as empty.
std::string Str(const rapidjson::Value& o, const char* key)
{
    auto it = o.FindMember(key);
    return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : std::string();
}

}  // namespace

std::vector<std::string> CardFixture::errors;
std::vector<std::string> CardFixture::messages;

void CardFixture::SetUp()
{
    cardtest::PrivateRoot();
    // A missing module or missing data fails the test before any state is changed.
    ASSERT_EQ(access(kModule.c_str(), R_OK), 0) << "virtual card module missing: " << kModule;
    ASSERT_EQ(access((kCardData + "/profiles/starcos-3.4.json").c_str(), R_OK), 0) << "virtual card data missing";
    // The machine hive is kept in a member so SetClientVersion can change Version later; the user
    // hive starts empty.
    machine = platform::RegistryHive::InMemory();
    machine->WriteText(Quillon::CALYX_CLIENT_KEY, "ModulePath", kModule);
    machine->WriteText(Quillon::CALYX_CLIENT_KEY, "Version", "1.3.2.10");
    platform::Registry::SetHives(platform::RegistryHive::InMemory(), machine);
    errors.clear();
    messages.clear();
    Quillon::SetPKCS11LogHooks(CaptureError, CaptureMessage);
    // The folder is named after suite and test, with '/' from parameterized names replaced so it
    // stays one component, for example "P/Suite.Case/0" becomes "P_Suite.Case_0".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    workDir = cardtest::PrivateRoot() + "/" + name;
    cardtest::RunCommand({"mkdir", "-p", workDir});
    tracePath = workDir + "/trace.jsonl";
    // Empties the trace so each test reads only its own entries, even in a folder that already
    // existed.
    ClearTrace();
    setenv("TESSERA_CARD_TRACE", tracePath.c_str(), 1);
}

void CardFixture::TearDown()
{
    // Destroys the factory and channel data and finalizes the module, so the next test loads it
    // afresh with its own profile and version.
    Quillon::PKCS11Factory::Destroy();
    Quillon::CardChannelData::Destroy();
    Quillon::vxPKCS11::FinalizeModule();
    Quillon::SetPKCS11LogHooks(nullptr, nullptr);
    platform::Registry::UseDefaultHives();
    unsetenv("TESSERA_CARD_PROFILE");
    unsetenv("TESSERA_CARD_TRACE");
}

void CardFixture::UseProfile(const std::string& name, const std::function<void(rapidjson::Document&)>& patch)
{
    // Parses the generated profile, lets patch edit it, then writes compact JSON into workDir
    // under the same name; the generated file itself is never changed.
    rapidjson::Document d;
    d.Parse(cardtest::ReadFile(kCardData + "/profiles/" + name + ".json").c_str());
    ASSERT_FALSE(d.HasParseError()) << name;
    if (patch)
        patch(d);
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    d.Accept(writer);
    const std::string path = workDir + "/" + name + ".json";
    cardtest::WriteFile(path, std::string(out.GetString(), out.GetSize()));
    setenv("TESSERA_CARD_PROFILE", path.c_str(), 1);
}

void CardFixture::SetClientVersion(const std::string& version)
{
    machine->WriteText(Quillon::CALYX_CLIENT_KEY, "Version", version);
}

std::vector<TraceEntry> CardFixture::Trace(const std::string& fn) const
{
    // Rereads the whole trace on each call; lines that don't parse or aren't objects are skipped,
    // and a non-empty fn keeps only that function's entries.
    std::vector<TraceEntry> entries;
    std::ifstream in(tracePath);
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        if (d.HasParseError() || !d.IsObject())
            continue;
        TraceEntry e;
        e.fn = Str(d, "fn");
        if (!fn.empty() && e.fn != fn)
            continue;
        e.rvName = Str(d, "rvName");
        e.label = Str(d, "label");
        e.name = Str(d, "name");
        e.command = Str(d, "command");
        e.response = Str(d, "response");
        auto attrs = d.FindMember("attributes");
        if (attrs != d.MemberEnd() && attrs->value.IsArray())
            for (const auto& a : attrs->value.GetArray())
                e.attributes.emplace_back(a["type"].GetUint64(), Str(a, "value"));
        entries.push_back(std::move(e));
    }
    return entries;
}

void CardFixture::ClearTrace() const
{
    // A temporary stream opened with trunc empties the file and closes at the end of the
    // statement.
    std::ofstream(tracePath, std::ios::trunc);
}

bool CardFixture::ErrorLogged(const std::string& text) const
{
    // True if any captured error line contains text as a substring.
    for (const std::string& e : errors)
        if (e.find(text) != std::string::npos)
            return true;
    return false;
}

rapidjson::Value& Card(rapidjson::Document& profile, const char* name)
{
    // With a null name, returns the first member of "cards", which is the card AddApdu edits.
    rapidjson::Value& cards = profile["cards"];
    if (name != nullptr)
        return cards[name];
    return cards.MemberBegin()->value;
}

void AddApdu(rapidjson::Document& d, const char* command, const char* response, const char* rv)
{
    // Strings are copied with the document's allocator, so they outlive the caller's pointers.
    rapidjson::Value e(rapidjson::kObjectType);
    e.AddMember("command", rapidjson::Value(command, d.GetAllocator()), d.GetAllocator());
    e.AddMember("response", rapidjson::Value(response, d.GetAllocator()), d.GetAllocator());
    if (rv != nullptr)
        e.AddMember("rv", rapidjson::Value(rv, d.GetAllocator()), d.GetAllocator());
    Card(d)["apdus"].PushBack(e, d.GetAllocator());
}

void SetString(rapidjson::Document& d, rapidjson::Value& object, const char* key, const std::string& value)
{
    // Replaces the member if present, otherwise adds it with a copied key.
    rapidjson::Value v(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), d.GetAllocator());
    if (object.HasMember(key))
        object[key] = v;
    else
        object.AddMember(rapidjson::Value(key, d.GetAllocator()), v, d.GetAllocator());
}

void SetBool(rapidjson::Document& d, rapidjson::Value& object, const char* key, bool value)
{
    if (object.HasMember(key))
        object[key].SetBool(value);
    else
        object.AddMember(rapidjson::Value(key, d.GetAllocator()), rapidjson::Value(value), d.GetAllocator());
}

void SetAnswers(rapidjson::Document& d, const std::vector<std::string>& answers)
{
    // Replaces the whole answers array rather than appending to it.
    rapidjson::Value list(rapidjson::kArrayType);
    for (const std::string& a : answers)
        list.PushBack(rapidjson::Value(a.c_str(), d.GetAllocator()), d.GetAllocator());
    d["answers"] = list;
}

}  // namespace cardreq
