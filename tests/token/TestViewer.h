// The secure viewer's test variant: it shows given parts from the viewer
// data store and its Sign succeeds or fails as the test asks.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <wx/webview.h>

#include "securityLayer/token/viewer/SecureViewer.h"

namespace viewertest {

struct Part {
    int contentType = 1;
    std::string data;
    bool isBase64 = false;
    bool isRedirect = false;
    std::vector<secureviewer::SignedImage> images{};  // signed images the part shows
    // The bytes left out of the signature, which data marks.
    std::optional<secureviewer::ExcludedRange> excluded{};
};

class TestViewer : public SecureViewer {
public:
    TestViewer(const std::string& requestUrl, bool qualified, std::vector<Part> parts, int documents = 1)
        : SecureViewer(requestUrl, qualified), parts(std::move(parts)), documents(documents)
    {
    }

    // The results of the calls of Sign in turn; once used up, Sign succeeds.
    std::vector<bool> signResults;
    // Runs inside every Sign, before it answers.
    std::function<void(TestViewer&)> duringSign;
    int signCalls = 0;

    bool Sign() override
    {
        const size_t call = static_cast<size_t>(signCalls++);
        if (duringSign)
            duringSign(*this);
        return call < signResults.size() ? signResults[call] : true;
    }
    int GetPartCount() override { return static_cast<int>(parts.size()); }
    int GetDocumentCount() override { return documents; }
    // True once a load of url has ended (loaded, or failed) in the view.
    bool LoadEnded(const std::string& url) const
    {
        return std::find(loadsEnded.begin(), loadsEnded.end(), url) != loadsEnded.end();
    }

    bool PreparePart(int index) override
    {
        // Frame prepares the parts after it made the view and before it
        // loads the first; the view's events come once the dialog runs.
        if (webView && !watching) {
            watching = true;
            const auto ended = [this](wxWebViewEvent& event) {
                event.Skip();
                loadsEnded.emplace_back(event.GetURL().utf8_str());
            };
            webView->Bind(wxEVT_WEBVIEW_LOADED, ended);
            webView->Bind(wxEVT_WEBVIEW_ERROR, ended);
        }
        const Part& part = parts.at(static_cast<size_t>(index));
        return AddViewerData(index, part.contentType,
                             std::vector<unsigned char>(part.data.begin(), part.data.end()), part.isBase64,
                             part.isRedirect, part.images, nullptr,
                             part.excluded ? &*part.excluded : nullptr);
    }

private:
    std::vector<Part> parts;
    bool watching = false;
    std::vector<std::string> loadsEnded;
    int documents;
};

}  // namespace viewertest
