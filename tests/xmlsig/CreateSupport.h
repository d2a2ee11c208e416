// Signing in tests as the card would: the virtual card's keys and
// certificates, the host's paste of the signature value, and the oracle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace FiligreeTest {

struct CardKey {
    std::shared_ptr<EVP_PKEY> key;
    std::vector<unsigned char> certificateDer;
    std::string certificateBase64;
    std::string certificatePath;  // PEM
    bool ec = false;
};

// The signature key of a generated key set ("rsa2048", "p256", ...): the
// certificate from certs/, the private key from the card profile holding it.
const CardKey& CardKeyOf(const std::string& keySet);
std::string CaPemPath();

// The signature value as the card gives it (RSA PKCS#1 v1.5; ECDSA as r||s)
// over the bytes, Base64.
std::string SignBase64(const CardKey& key, const std::vector<unsigned char>& data, int hashAlgorithm);

// The host's step: writes value into the empty dsig:SignatureValue with the Id.
bool PasteSignatureValue(std::string& document, const std::string& id, const std::string& value);

// Everything from the first "<dsig:Signature" to its end tag.
std::string SignatureElement(const std::string& document);

// Runs xmlsec1 --verify with the test CA on the document (extra arguments
// before the file); true when it verifies within the scaled deadline of
// seconds. out receives its output.
bool XmlsecVerifies(const std::string& document, const std::vector<std::string>& extra, std::string& out,
                    int seconds = 60);

}  // namespace FiligreeTest
