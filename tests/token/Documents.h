// The documents of tests/token/documents: pages written the way the sites
// of the ecosystem write them, read byte for byte.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace viewertest {

// The bytes of a document by its file name; empty when it cannot be read.
inline std::string Document(const std::string& name)
{
    std::ifstream in(TESSERA_SOURCE_DIR + "/tests/token/documents/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The login-data form as XML content of a request holds it: its element,
// without the XML declaration and the doctype before it.
inline std::string LoginFormElement()
{
    const std::string form = Document("login-form.xhtml");
    const size_t html = form.find("<html");
    return html == std::string::npos ? std::string() : form.substr(html);
}

}  // namespace viewertest
