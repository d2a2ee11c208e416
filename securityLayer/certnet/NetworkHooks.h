// The network functions handed to the certificate library (URI download and
// OCSP) and to filigree (its five download callbacks). Each request goes
// through the HTTP facade with the process-wide network settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

std::string UriDownloadNetworkFunction(const std::string& uri);
std::string OcspNetworkFunction(const std::string& url, const std::string& request);

// The handle of one filigree download.
struct NetFuncHandle {
    unsigned char* body = nullptr;
    uint32_t bodyLength = 0;
    char* contentType = nullptr;
    uint32_t contentTypeLength = 0;
};

void* NetFuncInit();
void NetFuncFree(void* handle);
bool NetFuncWebCall(void* handle, const char* url);
bool NetFuncGetBuffer(void* handle, const unsigned char** data, uint32_t* length);
bool NetFuncGetContentType(void* handle, const char** data, uint32_t* length);

// The download of a CMS request's http(s) content reference.
bool CmsReferenceNetworkFunction(const std::string& url, std::vector<unsigned char>& body);

// Hands the five callbacks to filigree, then the two hooks to the store.
void InstallNetworkHooks();
