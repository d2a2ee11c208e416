// Texts of the Security Layer engine: message ids looked up in the program's
// translation catalogue and handed on as UTF-8, and the XML escaping of texts
// that go into response documents.
#pragma once

#include <string>

// The translation of a message id (UTF-8) from the loaded catalogue, as
// UTF-8; the id itself when the catalogue lacks it.
std::string TranslateText(const std::string& messageId);

// The text with "&", "<", ">", '"' and "'" written as character entities, so
// that it can stand in element content or in an attribute value.
std::string XmlEscape(const std::string& text);
