// The paste of the card's signature value into the library's response: a
// file of its own, so that a program that signs without the viewer (the
// signing bench) links it without the command.
#pragma once

#include <cstddef>
#include <string>

namespace Quillon {

// Writes the Base64 signature value into the dsig:SignatureValue element whose
// start tag carries the Id (found as markup only: comments, CDATA sections and
// processing instructions are skipped). keepId false drops the Id attribute.
// False, with an error line, when no such element is found ("error find
// signatureId") or when the response ends within or directly after its start
// tag ("AddSignature: SignatureValueId -> next element not found").
bool PasteSignatureValue(std::string& response, const std::string& id, const std::string& valueBase64,
                         bool keepId);
// Room a response needs beyond its length for the paste: the largest
// signature value (an RSA key of 16384 bits, Base64) and the element's
// markup. A response that has it is pasted without a copy of the document.
constexpr std::size_t kSignatureValueRoom = 4096;

}  // namespace Quillon
