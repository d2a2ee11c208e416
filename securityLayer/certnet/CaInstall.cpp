/*
 * Installs the local CA into NSS databases by running certutil as a child process.
 * InstallCaCertificates first makes sure the certificates exist. It then reads the Certstore
 * records and handles the shared database and the Firefox profiles listed in profiles.ini when
 * their records are not set, writing the records back afterwards. For each database, every
 * certificate holding the CA's nickname is deleted, then the CA file is added with fixed trust
 * flags. FirefoxProfileFolders works on the text of profiles.ini alone and touches no files.
 */
#include "securityLayer/certnet/CaInstall.h"

#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/RunProgram.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/LocalCa.h"

namespace {

// The trust argument passed to certutil -t on every add.
constexpr const char* kTrustFlags = "TCu,Ccu";

// Runs certutil with args and logs its exit code; true when it exited 0.
bool RunCertutil(const std::string& certutil, const std::vector<std::string>& args)
{
    // argv[0] is the certutil path found on PATH, and RunProgram waits at most kCertutilTimeoutMs.
    std::vector<std::string> argv{certutil};
    argv.insert(argv.end(), args.begin(), args.end());
    const platform::ProgramResult result = platform::RunProgram(argv, kCertutilTimeoutMs);
    // The log names the operation and the database, taken from args[0] and args[2]: for example
    // "certutil -D sql:/home/u/.pki/nssdb: exit code 0".
    std::string line = "certutil " + (args.empty() ? std::string() : args[0]) + " " +
                       (args.size() > 2 ? args[2] : std::string()) + ": ";
    if (!result.started)
        line += "not started";
    else if (result.timedOut)
        line += "stopped after the wait";
    else
        line += "exit code " + std::to_string(result.exitCode);
    Logger::getHandle()->Message(line);
    // A program that did not start, or was stopped after the wait, counts as a failure whatever
    // its exit code.
    return result.started && !result.timedOut && result.exitCode == 0;
}

// Deletes the CA's nickname from the database (until none is left), then adds
// the CA file under it. True when the add succeeded.
bool ReplaceCaInDatabase(const std::string& certutil, const std::string& database, const std::string& caFile)
{
    // Each delete ends before the next step starts; NSS refuses an add while
    // another certificate holds the nickname.
    for (int i = 0; i < 8; ++i)
        if (!RunCertutil(certutil, {"-D", "-d", database, "-n", kLocalCaName}))
            break;
    // The add runs even when the first delete failed, which is the usual case once no certificate
    // holds the nickname. Up to eight deletes clear up to eight duplicates.
    return RunCertutil(certutil, {"-A", "-d", database, "-i", caFile, "-t", kTrustFlags, "-n", kLocalCaName});
}

std::string Trim(const std::string& text)
{
    // Only spaces, tabs and carriage returns are trimmed; that also handles CRLF files split on
    // '\n'.
    const size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return std::string();
    const size_t end = text.find_last_not_of(" \t\r");
    // Example: "  Path=x \r" becomes "Path=x".
    return text.substr(start, end - start + 1);
}

// The shared NSS database: made when missing, then the CA put in.
bool InstallIntoSharedDatabase(const std::string& certutil, const std::string& caFile)
{
    const std::string home = platform::HomeDir();
    if (certutil.empty() || home.empty())
        return false;
    const std::string folder = home + "/.pki/nssdb";
    if (!platform::MakePrivateFolder(folder, 0700))
        return false;
    const std::string database = "sql:" + folder;
    // A database is created, with an empty password, only when cert9.db is missing; an existing
    // one is reused.
    if (!platform::PathExists(folder + "/cert9.db") &&
        !RunCertutil(certutil, {"-N", "-d", database, "--empty-password"}))
        return false;
    return ReplaceCaInDatabase(certutil, database, caFile);
}

}  // namespace

std::string GetOperaPath() { return std::string(); }

std::vector<std::string> FirefoxProfileFolders(const std::string& iniText, const std::string& base)
{
    std::vector<std::string> folders;
    bool inProfile = false;
    std::string path;
    bool relative = false;
    // Closes the current section: a profile section with a Path adds one folder. The state is then
    // reset for the next section.
    auto finish = [&] {
        if (inProfile && !path.empty())
            folders.push_back(relative ? base + "/" + path : path);
        inProfile = false;
        path.clear();
        relative = false;
    };
    size_t start = 0;
    while (start < iniText.size()) {
        size_t end = iniText.find('\n', start);
        if (end == std::string::npos)
            end = iniText.size();
        const std::string line = Trim(iniText.substr(start, end - start));
        // end + 1 passes the text's end after a last line that has no newline, which ends the
        // loop.
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            finish();
            // "[Profile0]" (10 characters) qualifies, while "[Profile]" (9) does not. Other
            // sections, such as "[General]", clear inProfile, so their keys are ignored.
            inProfile = line.size() > 9 && line.compare(0, 8, "[Profile") == 0 && line.back() == ']';
            continue;
        }
        const size_t equals = line.find('=');
        if (!inProfile || equals == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        // Keys are case-sensitive, and a later Path in the same section replaces an earlier one.
        if (key == "Path")
            path = value;
        else if (key == "IsRelative")
            relative = value == "1";
    }
    // The last section has no header after it, so it is closed here.
    finish();
    return folders;
}

bool InstallFirefoxProfiles()
{
    Logger* log = Logger::getHandle();
    const std::string home = platform::HomeDir();
    const std::string base = home + "/.mozilla/firefox";
    std::string ini;
    if (home.empty() || !platform::ReadWholeFile(base + "/profiles.ini", ini)) {
        log->Message("no Firefox profiles.ini");
        return false;
    }
    const std::string certutil = platform::FindProgramOnPath("certutil");
    if (certutil.empty()) {
        log->Error("certutil not found");
        return false;
    }
    const std::string caFile = Paths::getHandle()->GetCertFile("cacert.pem");
    bool allAdded = true;
    for (const std::string& folder : FirefoxProfileFolders(ini, base)) {
        // Only absolute paths of profile folders that exist; a name with a
        // line break cannot come from one line of the file.
        if (folder.empty() || folder[0] != '/' || !platform::PathExists(folder) || platform::IsRegularFile(folder)) {
            log->Message("Firefox profile skipped: " + folder);
            continue;
        }
        // One failed profile does not stop the rest; it only makes the result false.
        if (!ReplaceCaInDatabase(certutil, "sql:" + folder, caFile))
            allAdded = false;
    }
    return allAdded;
}

bool InstallCaCertificates()
{
    Logger* log = Logger::getHandle();
    // Failing to make the certificates is the only way to return false.
    if (!EnsureLocalCertificates())
        return false;
    const std::string caPem = Paths::getHandle()->GetCertFile("cacert.pem");
    // With installing disabled, nothing is touched, including the records.
    if (SettingsStore::getHandle()->DisableCertInstall)
        return true;

    // The Opera record is read and written back unchanged, since nothing is installed for Opera.
    bool firefox = GetCertstoreFirefox();
    const bool opera = GetCertstoreOpera();
    bool shared = GetCertstoreMicrosoft();

    if (!shared) {
        log->Message("CA Zertifikat zu Microsoft Rootstore hinzufügen");
        // The record read by GetCertstoreMicrosoft stands for the shared NSS database here.
        shared = InstallIntoSharedDatabase(platform::FindProgramOnPath("certutil"), caPem);
    }
    // A failed install is recorded as false, so a later start tries again.
    SetCertstoreMicrosoft(shared, false);

    // Opera reads the shared database on this platform: nothing of its own.

    if (!firefox) {
        InstallFirefoxProfiles();
        // Firefox is recorded as done even when InstallFirefoxProfiles returned false. It is not
        // tried again until the record is cleared.
        firefox = true;
    }
    SetCertstoreFirefox(firefox);
    SetCertstoreOpera(opera);
    return true;
}
