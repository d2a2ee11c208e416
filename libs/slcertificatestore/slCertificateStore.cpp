/*
 * Keeps the trusted CA certificates in a map from subject-name hash text to the certificates with
 * that hash. It builds issuer chains by looking up each certificate's issuer hash and taking the
 * first candidate whose chain-model check passes. The free functions list, name, save and
 * deduplicate the certificate files of a folder. ListDirectoryFiles feeds both LoadFromDirectory
 * and RemoveDuplicateCertificates.
 */
#include "libs/slcertificatestore/slCertificateStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libs/common/StringHelpers.h"
#include "platform/FileIo.h"

namespace Quillon {

namespace {

// getHandle creates this instance and Destroy deletes and nulls it, so a later getHandle starts
// with an empty store.
slCertificateStore* g_store = nullptr;

std::string IssuerHashOf(const slCertificate& certificate) { return certificate.GetIssuerHash(); }

bool IsSelfIssued(const slCertificate& certificate)
{
    return !certificate.IsEmpty() && certificate.GetIssuerHash() == certificate.GetSubjectHash();
}

// Names in ASCII-case-insensitive order; names equal but for case by bytes.
bool NameLess(const std::string& a, const std::string& b)
{
    // Example: "b", "a", "A" sort to "A", "a", "b". The case-blind compare ties a and A, and the
    // byte comparison then puts 0x41 first.
    const int order = StrCompareNoCase(a, b);
    return order != 0 ? order < 0 : a < b;
}

// Replaces every byte that could end the name, leave the folder, or confuse
// a shell or file manager with "_", then cuts the result to 20 characters
// (whole UTF-8 characters).
std::string CleanFileName(const std::string& name)
{
    // Example: "CA/Root.2" becomes "CA_Root_2". Control bytes and 0x7F are replaced as well.
    static const std::string kReplaced = "!\"#$%'()*+.:;<>?[]`{}~/\\";
    std::string cleaned;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // section sign and acute accent, as UTF-8 characters
        if (c == 0xC2 && i + 1 < name.size() &&
            (static_cast<unsigned char>(name[i + 1]) == 0xA7 || static_cast<unsigned char>(name[i + 1]) == 0xB4)) {
            cleaned += '_';
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F || kReplaced.find(static_cast<char>(c)) != std::string::npos)
            cleaned += '_';
        else
            cleaned += static_cast<char>(c);
    }
    // Only lead bytes (those not of the form 10xxxxxx) are counted, and the text is cut before the
    // 21st lead byte, so no UTF-8 sequence is split. Example: 25 ASCII letters keep the first 20.
    size_t characters = 0;
    for (size_t i = 0; i < cleaned.size(); ++i) {
        if ((static_cast<unsigned char>(cleaned[i]) & 0xC0) != 0x80) {
            if (characters == 20)
                return cleaned.substr(0, i);
            ++characters;
        }
    }
    return cleaned;
}

}  // namespace

// ---------------------------------------------------------------- the store

slCertificateStore* slCertificateStore::getHandle()
{
    if (g_store == nullptr)
        g_store = new slCertificateStore();
    return g_store;
}

bool slCertificateStore::Exists() { return g_store != nullptr; }

void slCertificateStore::Destroy()
{
    delete g_store;
    g_store = nullptr;
}

size_t slCertificateStore::Count() const
{
    size_t n = 0;
    for (const auto& entry : m_lists)
        n += entry.second.size();
    return n;
}

bool slCertificateStore::LoadFromDirectory(const std::string& directory)
{
    std::vector<std::string> files;
    if (!ListDirectoryFiles(directory, files))
        return false;
    // A failing file makes the result false, but later files are still loaded and added.
    bool all = true;
    for (const std::string& file : files) {
        slCertificate certificate;
        if (!certificate.LoadPEMFile(file) || !AddCertificate(certificate))
            all = false;
    }
    return all;
}

bool slCertificateStore::AddCertificate(const slCertificate& certificate)
{
    if (certificate.IsEmpty())
        return false;
    slCertificate copy(certificate);
    // A copy that comes out empty is refused, so no stored entry is empty.
    if (copy.IsEmpty())
        return false;
    // Certificates with the same hash share one list in insertion order; duplicates are not
    // detected.
    m_lists[copy.GetSubjectHash()].push_back(std::move(copy));
    return true;
}

const slCertificateList* slCertificateStore::FindCertBySKI(const std::string& key) const
{
    slCertLogDebug("FindCertBySKI=" + key);
    const auto found = m_lists.find(key);
    if (found == m_lists.end() || found->second.empty()) {
        slCertLogError("Cert nicht gefunden ski=" + key);
        return nullptr;
    }
    return &found->second;
}

slCertificateList slCertificateStore::FindCertByKeyHash(const std::vector<unsigned char>& hash) const
{
    slCertificateList result;
    if (hash.size() != SHA_DIGEST_LENGTH) {
        slCertLogError("FindCertByKeyHash: invalid key hash size");
        return result;
    }
    for (const auto& entry : m_lists) {
        for (const slCertificate& certificate : entry.second) {
            unsigned char digest[SHA_DIGEST_LENGTH];
            unsigned int length = 0;
            // The digest is taken over each certificate's public key bits, the value an OCSP
            // by-key responder id carries. Every list is scanned because the map is keyed by name,
            // not by key.
            if (X509_pubkey_digest(certificate.GetX509(), EVP_sha1(), digest, &length) == 1 &&
                length == SHA_DIGEST_LENGTH && std::equal(hash.begin(), hash.end(), digest))
                result.push_back(certificate);
        }
    }
    return result;
}

bool slCertificateStore::VerifyCert(const slCertificate* certificate, const slCertificate* issuer)
{
    if (certificate == nullptr || issuer == nullptr || certificate->IsEmpty() || issuer->IsEmpty())
        return false;
    X509* cert = certificate->GetX509();
    X509* iss = issuer->GetX509();
    // X509_check_issued compares the names and, where present, the key identifiers and key usage.
    if (X509_check_issued(iss, cert) != X509_V_OK) {
        slCertLogError("VerifyCert: openssl issuer check failed");
        return false;
    }
    slCertLogMessage("VerifyCert: chain model");
    // Chain model: the certificate's notBefore, taken as its issuing time, must lie within the
    // issuer's validity, whatever the current time. Example: an issuer valid from T1 to T2 still
    // passes, after T2, for a certificate with T1 < notBefore < T2.
    const int64_t issued = Asn1TimeToTime(X509_get0_notBefore(cert));
    const int64_t issuerFrom = Asn1TimeToTime(X509_get0_notBefore(iss));
    const int64_t issuerTo = Asn1TimeToTime(X509_get0_notAfter(iss));
    // A time that cannot be read (0) fails the link instead of counting as 1970.
    if (issued == 0 || issuerFrom == 0 || issuerTo == 0 || issued < issuerFrom || issued > issuerTo) {
        slCertLogError("VerifyCert: validfrom time-check failed (chain-model)");
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(iss);
    if (key == nullptr || X509_verify(cert, key) <= 0) {
        slCertLogError("VerifyCert: signature check failed");
        return false;
    }
    return true;
}

bool slCertificateStore::BuildChain(const slCertificate& certificate, slCertificateChain& chain) const
{
    std::set<const slCertificate*> visited;
    const slCertificate* current = &certificate;
    for (size_t depth = 0; depth < kMaxChainLength; ++depth) {
        // Candidates come from the current certificate's issuer-name hash. The first one that
        // passes VerifyCert is taken, and no other candidate is tried if the chain above it fails.
        const slCertificateList* candidates = FindCertBySKI(IssuerHashOf(*current));
        if (candidates == nullptr)
            return false;
        const slCertificate* issuer = nullptr;
        for (const slCertificate& candidate : *candidates) {
            if (VerifyCert(current, &candidate)) {
                issuer = &candidate;
                break;
            }
        }
        if (issuer == nullptr)
            return false;
        if (!visited.insert(issuer).second) {
            slCertLogError("BuildChain: certificate met twice, chain refused");
            return false;
        }
        // On a false return, the chain keeps the issuers appended before the failure.
        chain.push_back(issuer);
        if (IsSelfIssued(*issuer))
            return true;
        current = issuer;
    }
    slCertLogError("BuildChain: chain too long");
    return false;
}

// ---------------------------------------------------------------- files

std::string CombinePath(const std::string& directory, const std::string& name)
{
    // One leading separator of name is dropped: ("dir", "/a.cer") and ("dir/", "a.cer") both give
    // "dir/a.cer".
    std::string rest = name;
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\'))
        rest.erase(0, 1);
    if (directory.empty())
        return rest;
    const char last = directory.back();
    if (last == '/' || last == '\\')
        return directory + rest;
    return directory + "/" + rest;
}

bool ListDirectoryFiles(const std::string& directory, std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    if (!platform::ListNonFolderEntries(directory, names))
        return false;
    // Paths are appended rather than replacing what the vector holds. RemoveDuplicateCertificates
    // relies on this to list two folders into one vector.
    std::sort(names.begin(), names.end(), NameLess);
    for (const std::string& name : names)
        paths.push_back(CombinePath(directory, name));
    return true;
}

std::string CaCertificateFileName(const slCertificate& certificate, int n)
{
    // The name part falls back from commonName to givenName, then surname, then
    // organizationalUnitName.
    std::string name = certificate.GetSubjectEntry(13);
    if (name.empty())
        name = certificate.GetSubjectEntry(99);
    if (name.empty())
        name = certificate.GetSubjectEntry(100);
    if (name.empty())
        name = certificate.GetSubjectEntry(18);
    // Example: serial "0x1A2B", commonName "My CA" and n 2 give "0x1A2B_My CA_2", returned as
    // "1A2B_My CA_2".
    std::string file = certificate.GetSerialNumber() + "_" + CleanFileName(name);
    if (n > 0)
        file += "_" + std::to_string(n);
    if (file.compare(0, 2, "0x") == 0)
        file.erase(0, 2);
    return file;
}

bool SaveCaCertificate(std::string& outPath, const slCertificate& certificate, const std::string& directory)
{
    if (certificate.IsEmpty())
        return false;
    // Tries n from 0 to 20. A taken name moves on to the next n, any other write failure returns
    // false, and 21 taken names also return false.
    for (int n = 0; n <= 20; ++n) {
        const std::string path = CombinePath(directory, CaCertificateFileName(certificate, n) + ".cer");
        BIO* pem = BIO_new(BIO_s_mem());
        if (pem == nullptr)
            return false;
        std::string text;
        if (PEM_write_bio_X509(pem, certificate.GetX509()) == 1) {
            char* data = nullptr;
            const long length = BIO_get_mem_data(pem, &data);
            if (length > 0)
                text.assign(data, static_cast<size_t>(length));
        }
        BIO_free(pem);
        if (text.empty())
            return false;
        const platform::CreateResult created = platform::WriteNewFile(path, text, 0644);
        if (created == platform::CreateResult::Exists)
            continue;
        if (created != platform::CreateResult::Created)
            return false;
        outPath = path;
        return true;
    }
    return false;
}

bool RemoveDuplicateCertificates(const std::string& first, const std::string& second)
{
    std::vector<std::string> files;
    // Files of first come before those of second, each folder sorted by name. The first file of a
    // matching pair in that order is kept.
    if (!ListDirectoryFiles(first, files) || !ListDirectoryFiles(second, files))
        return false;
    std::set<std::string> seen;
    for (const std::string& file : files) {
        slCertificate certificate;
        if (!certificate.LoadPEMFile(file))
            continue;
        // One issuer gives a serial number once: a second file with the
        // same pair holds the same certificate, whatever its bytes.
        if (!seen.insert(certificate.GetSerialNumber() + certificate.GetIssuerOneline()).second) {
            // A failed delete is only logged; the result stays true.
            if (std::remove(file.c_str()) != 0)
                slCertLogError("RemoveDuplicateCertificates: cannot delete " + file);
        }
    }
    return true;
}

}  // namespace Quillon
