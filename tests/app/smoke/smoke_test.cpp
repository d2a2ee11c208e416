#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

// The build tree must be a runnable installation: the shared libraries the
// program loads at run time live in <build>/lib.
TEST(BuildTree, SslShimIsStagedAndExportsThePeerCertificateCall)
{
    const std::string path = std::string(TESSERA_BUILD_DIR) + "/lib/libtessera_sslshim.so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "SSL_get_peer_certificate"), nullptr);
    dlclose(h);
}
