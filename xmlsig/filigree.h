// filigree: the XML signature library of tessera. This is its one public
// header; it declares the exported plain functions and the types of the host
// callbacks, and is included by the library and by its hosts alike.
#pragma once

#include <cstdint>

#if defined(FILIGREE_BUILDING)
#define FILIGREE_EXPORT __attribute__((visibility("default")))
#else
#define FILIGREE_EXPORT
#endif

extern "C" {

// A log callback of the host: receives one zero-terminated UTF-8 line.
typedef void (*XMLDSIG2_LogCallback)(const char* text);

// The host's network callbacks, through which the library downloads
// referenced "http..." URIs. Each returns true on success.
//   Init: opens a download; returns a handle, null on failure.
//   Free: releases a handle obtained from Init (also after a failure).
//   WebCall: fetches the URL (zero-terminated) with the handle.
//   GetBuffer: gives the downloaded bytes (pointer owned by the host, valid
//     until Free) and their count.
//   GetContentType: gives the media type text (not terminated) and its length.
typedef void* (*XMLDSIG2_NetFuncInit)();
typedef void (*XMLDSIG2_NetFuncFree)(void* handle);
typedef bool (*XMLDSIG2_NetFuncWebCall)(void* handle, const char* url);
typedef bool (*XMLDSIG2_NetFuncGetBuffer)(void* handle, const unsigned char** data, uint32_t* length);
typedef bool (*XMLDSIG2_NetFuncGetContentType)(void* handle, const char** data, uint32_t* length);

// Initialises the library and the XML, XSLT/XPath, XML Security and crypto
// toolkits it uses; 0 on success, -1 when a toolkit failed to start.
FILIGREE_EXPORT int XMLDSIG2_Initialize();
// Shuts the toolkits down again and forgets the log callbacks; always 0.
FILIGREE_EXPORT int XMLDSIG2_Deinitialize();
// The library writes its error, message (also performance) and debug lines
// through these callbacks; null drops the lines of that kind. Always 0.
FILIGREE_EXPORT int XMLDSIG2_InitLoggingWithCallbacks(XMLDSIG2_LogCallback error,
                                                      XMLDSIG2_LogCallback message,
                                                      XMLDSIG2_LogCallback debug);

// Each setter stores the callback (null empties the slot) and returns it.
FILIGREE_EXPORT XMLDSIG2_NetFuncInit XMLDSIG2_SetExternal_NetFuncInit(XMLDSIG2_NetFuncInit f);
FILIGREE_EXPORT XMLDSIG2_NetFuncFree XMLDSIG2_SetExternal_NetFuncFree(XMLDSIG2_NetFuncFree f);
FILIGREE_EXPORT XMLDSIG2_NetFuncWebCall XMLDSIG2_SetExternal_NetFuncWebCall(XMLDSIG2_NetFuncWebCall f);
FILIGREE_EXPORT XMLDSIG2_NetFuncGetBuffer XMLDSIG2_SetExternal_NetFuncGetBuffer(XMLDSIG2_NetFuncGetBuffer f);
FILIGREE_EXPORT XMLDSIG2_NetFuncGetContentType
XMLDSIG2_SetExternal_NetFuncGetContentType(XMLDSIG2_NetFuncGetContentType f);

}  // extern "C"
