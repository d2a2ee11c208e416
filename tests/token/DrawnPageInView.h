// The drawn-page check of the page loaded in an engine view, as the tests
// that judge pages outside the viewer's dialog run it.
#pragma once

#include <optional>
#include <string>

#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "tests/token/EngineView.h"

namespace enginetest {

// The check's verdict on the page the view shows, with the expected text
// when given; nothing when the check did not answer by the deadline.
inline std::optional<secureviewer::DrawnPageVerdict> CheckLoadedPage(
    EngineView& view, const std::optional<std::string>& expected = std::nullopt)
{
    std::optional<secureviewer::DrawnPageVerdict> verdict;
    secureviewer::CheckDrawnPage(view.View(), expected, nullptr,
                                 [&verdict](const secureviewer::DrawnPageVerdict& v) { verdict = v; });
    if (!RunUntil([&verdict] { return verdict.has_value(); }))
        return std::nullopt;
    return verdict;
}

}  // namespace enginetest
