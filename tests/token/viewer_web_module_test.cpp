// The secure viewer's web view comes from a module loaded when a viewer
// first opens, and its PDF pages from a render program of their own: the
// program links neither the browser engine nor poppler, the module is found only
// at its fixed place beside the program's folder, and a viewer whose module
// cannot be loaded shows nothing and refuses the signature.
#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/webview.h>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/pdfrender/PdfReply.h"
#include "securityLayer/token/viewer/ViewerWebModule.h"
#include "tests/support/DialogDriver.h"
#include "tests/token/TestViewer.h"

namespace fs = std::filesystem;

namespace {

std::string CommandOutput(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        out.append(buffer.data(), n);
    return out;
}

bool NamesAny(const std::string& text, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        std::string lower = text;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find(name) != std::string::npos)
            return true;
    }
    return false;
}

bool NamesEngine(const std::string& text)
{
    return NamesAny(text, {"webkit", "webview", "javascriptcore"});
}

bool NamesPdfRenderer(const std::string& text)
{
    return NamesAny(text, {"poppler"});
}

// Restores the module's own place however a test ends.
struct ModulePath {
    explicit ModulePath(const std::string& path) { secureviewer::SetWebModulePathForTesting(path); }
    ~ModulePath() { secureviewer::SetWebModulePathForTesting({}); }
};

std::unique_ptr<viewertest::TestViewer> NewViewer()
{
    return std::make_unique<viewertest::TestViewer>("http://127.0.0.1/", true,
                                                     std::vector<viewertest::Part>{{CONTENT_TEXT_PLAIN, "to be signed"}});
}

}  // namespace

TEST(ViewerWebModule, TheProgramLinksNoBrowserEngineNorPdfRendererAndTheirModulesDo)
{
    const std::string program = TESSERA_BUILD_DIR + "/bin/tessera";
    const std::string module = TESSERA_BUILD_DIR + "/lib/tessera/" + secureviewer::kWebModuleName;
    const std::string pdfProgram = TESSERA_BUILD_DIR + "/lib/tessera/" + pdfreply::kProgramName;
    ASSERT_TRUE(fs::exists(program));
    ASSERT_TRUE(fs::exists(module));
    ASSERT_TRUE(fs::exists(pdfProgram));

    const std::string needed = CommandOutput("readelf -d '" + program + "'");
    ASSERT_NE(needed.find("NEEDED"), std::string::npos) << needed;
    EXPECT_FALSE(NamesEngine(needed)) << needed;
    EXPECT_FALSE(NamesPdfRenderer(needed)) << needed;
    // Nor through any library it links.
    const std::string loaded = CommandOutput("ldd '" + program + "'");
    ASSERT_NE(loaded.find("libwx_gtk3u_core"), std::string::npos) << loaded;
    EXPECT_FALSE(NamesEngine(loaded)) << loaded;
    EXPECT_FALSE(NamesPdfRenderer(loaded)) << loaded;

    EXPECT_TRUE(NamesEngine(CommandOutput("readelf -d '" + module + "'")));
    EXPECT_TRUE(NamesPdfRenderer(CommandOutput("readelf -d '" + pdfProgram + "'")));
    // No library of the program's folders names poppler either.
    for (const char* folder : {"/lib", "/lib/tessera"}) {
        for (const auto& entry : fs::directory_iterator(TESSERA_BUILD_DIR + folder)) {
            if (entry.path().extension() == ".so") {
                EXPECT_FALSE(NamesPdfRenderer(CommandOutput("readelf -d '" + entry.path().string() + "'")))
                    << entry.path();
            }
        }
    }
}

TEST(ViewerWebModule, FoundBesideTheProgramsFolderWhateverTheWorkingFolder)
{
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string expected =
        fs::weakly_canonical(own / ".." / "lib" / "tessera" / secureviewer::kWebModuleName).string();
    const fs::path before = fs::current_path();
    fs::current_path(fs::temp_directory_path());
    const std::string path = secureviewer::WebModulePath();
    fs::current_path(before);
    EXPECT_EQ(fs::weakly_canonical(path).string(), expected);
    EXPECT_TRUE(fs::path(path).is_absolute());

    std::string error;
    const auto create = secureviewer::LoadWebModule(error);
    ASSERT_NE(create, nullptr) << error;
    EXPECT_EQ(secureviewer::LoadWebModule(error), create);
}

TEST(ViewerWebModule, AViewerShowsItsPartInTheModulesView)
{
    auto viewer = NewViewer();
    viewer->Frame();
    ASSERT_NE(viewer->webView, nullptr);
    // The toolkit's type is the one the program and the dialog driver see.
    EXPECT_EQ(dynamic_cast<wxWebView*>(viewer->FindWindow(SecureViewer::ID_WEBVIEW)), viewer->webView);
    // "Sign" waits for the check of the page the view draws.
    EXPECT_FALSE(viewer->signButton->IsEnabled());
    EXPECT_EQ(viewer->errorCode, 0);
}

TEST(ViewerWebModule, WithoutItsModuleAViewerShowsNothingAndRefusesTheSignature)
{
    const fs::path folder = fs::temp_directory_path() / ("tessera-viewer-web-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path notALibrary = folder / secureviewer::kWebModuleName;
    std::ofstream(notALibrary) << "not a shared object\n";
    // A library without the module's entry point, already in the process.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&popen), &info), 0);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"missing file", (folder / "missing.so").string()},
        {"not a library", notALibrary.string()},
        {"no entry point", fs::canonical(info.dli_fname).string()},
        // The real module, named relative to the working folder (the build
        // folder the tests run in): never looked for there.
        {"relative path", std::string("lib/tessera/") + secureviewer::kWebModuleName},
    };
    ASSERT_TRUE(fs::exists(fs::current_path() / cases[3].path)) << fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModulePath path(c.path);
        std::string error;
        EXPECT_EQ(secureviewer::LoadWebModule(error), nullptr);
        EXPECT_FALSE(error.empty());

        auto viewer = NewViewer();
        viewer->Frame();
        EXPECT_EQ(viewer->webView, nullptr);
        EXPECT_FALSE(viewer->signButton->IsEnabled());
        testsupport::DialogScript script(std::vector<testsupport::DialogStep>{});
        EXPECT_EQ(viewer->ShowModal(), -1);
        EXPECT_TRUE(script.Records().empty());
        EXPECT_EQ(viewer->errorCode, 5000);
        EXPECT_EQ(viewer->signCalls, 0);
    }
    fs::remove_all(folder);

    // Its own place again: the next viewer has its view.
    auto viewer = NewViewer();
    viewer->Frame();
    EXPECT_NE(viewer->webView, nullptr);
}
