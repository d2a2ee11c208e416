// Transformation of an XML text with an XSLT stylesheet text (Xalan-C), used
// for the StylesheetURL of the HTTP binding and for the identity-link answer.
//
// The stylesheet runs shut in: document(), xsl:include and xsl:import resolve
// only to files of the installation's "xslt" folder (by the URI's last path
// segment); any other URI fails the transform, as does a DOCTYPE in the
// document or the stylesheet. Nothing is read from the network.
#pragma once

#include <string>

// The folder whose files a stylesheet may load (start-up: InstallDir/xslt).
// Empty (the default): a stylesheet may load nothing.
void SetXsltDirectory(const std::string& directory);
const std::string& XsltDirectory();

// Start-up calls it when the signature library has already set up the XSLT
// engine for the process, so that it is not set up a second time.
void UseInitialisedXsltEngine();

// Transforms xml with xsl. Empty xml or xsl: false, nothing logged, result
// unchanged. Otherwise result receives the transformer's output whether or not
// it succeeded; true only when the transform ran without error, loaded nothing
// that was refused and neither text holds a DOCTYPE.
bool XsltTransform(std::string& result, const std::string& xml, const std::string& xsl);

// True when the XML text (UTF-8, optionally with a byte order mark) declares
// a DOCTYPE before its first element.
bool XmlTextHasDoctype(const std::string& text);
