# Every dependency is found on the system; nothing is downloaded at build time.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost REQUIRED COMPONENTS thread date_time)
find_package(XercesC REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(wxWidgets REQUIRED COMPONENTS webview html net xml core base)
include(${wxWidgets_USE_FILE})
pkg_check_modules(XMLSEC REQUIRED IMPORTED_TARGET xml-security-c)
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
# The secure viewer's web module (securityLayer/token) sets up its web view
# through the toolkit's WebKit backend; nothing else links the engine.
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.0)
# The secure viewer's PDF render program (securityLayer/token/viewer/pdfrender) renders
# the pages of PDF parts through cairo into PNG pictures; nothing else of the
# program links poppler (tests read its pictures with cairo).
pkg_check_modules(POPPLER_GLIB REQUIRED IMPORTED_TARGET poppler-glib cairo)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
# The secure viewer asks fontconfig which characters the installed fonts draw.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_package(GTest REQUIRED)

find_path(RAPIDXML_INCLUDE_DIR rapidxml.hpp PATH_SUFFIXES rapidxml REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)

# The PKCS#11 header only (no p11-kit library is linked).
add_library(pkcs11_headers INTERFACE)
target_include_directories(pkcs11_headers SYSTEM INTERFACE ${P11KIT_INCLUDE_DIRS})

add_library(rapidxml_headers INTERFACE)
target_include_directories(rapidxml_headers SYSTEM INTERFACE ${RAPIDXML_INCLUDE_DIR})
add_library(rapidjson_headers INTERFACE)
target_include_directories(rapidjson_headers SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

# The toolkit without its web view library, which brings the browser engine
# and its many libraries into every process that links it: only the secure
# viewer's web module (loaded on first use) and test code link wx_webview.
set(_wx_without_webview ${wxWidgets_LIBRARIES})
list(FILTER _wx_without_webview EXCLUDE REGEX "webview")
set(_wx_webview ${wxWidgets_LIBRARIES})
list(FILTER _wx_webview INCLUDE REGEX "webview")
if(NOT _wx_webview)
  message(FATAL_ERROR "wxWidgets has no webview library")
endif()
add_library(wx_all INTERFACE)
target_link_libraries(wx_all INTERFACE ${_wx_without_webview})
add_library(wx_webview INTERFACE)
target_link_libraries(wx_webview INTERFACE ${_wx_webview} wx_all)

# Debian's CivetWeb CMake package references files it does not ship, and Xalan-C
# has no pkg-config file: both are found directly.
find_path(CIVETWEB_INCLUDE_DIR CivetServer.h REQUIRED)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
find_library(CIVETWEB_CPP_LIBRARY civetweb-cpp REQUIRED)
add_library(civetweb_all INTERFACE)
target_include_directories(civetweb_all SYSTEM INTERFACE ${CIVETWEB_INCLUDE_DIR})
target_link_libraries(civetweb_all INTERFACE ${CIVETWEB_CPP_LIBRARY} ${CIVETWEB_LIBRARY})

find_path(XALAN_INCLUDE_DIR xalanc/XalanTransformer/XalanTransformer.hpp REQUIRED)
find_library(XALAN_LIBRARY xalan-c REQUIRED)
find_library(XALAN_MSG_LIBRARY xalanMsg)
add_library(xalan_all INTERFACE)
target_include_directories(xalan_all SYSTEM INTERFACE ${XALAN_INCLUDE_DIR})
target_link_libraries(xalan_all INTERFACE ${XALAN_LIBRARY} XercesC::XercesC)
if(XALAN_MSG_LIBRARY)
  target_link_libraries(xalan_all INTERFACE ${XALAN_MSG_LIBRARY})
endif()
