/*
 * Runs the separate PDF render program on the signed bytes, within limits of address space,
 * processor time, wall-clock deadline and reply size, and reads its reply into page pictures.
 * RenderPdfInProgram lowers the limits by a test setting, passes them as arguments with a reduced
 * environment, and feeds the reply as it arrives to a PdfReplyReader while WaitStep keeps the
 * toolkit's events moving. The reader takes records of a tag byte and a length read at offset 1,
 * and checks their order: one page count first, then pages within bounds whose PNG headers agree,
 * then an empty end record. Finish gives pages only for a reply that is complete and well formed.
 * Otherwise the outcome carries a log text from Describe.
 */
#include "securityLayer/token/viewer/ViewerPdfModule.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <wx/app.h>
#include <wx/utils.h>

#include "platform/LimitedChild.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/token/viewer/ViewerModules.h"
#include "securityLayer/token/viewer/pdfrender/PdfReply.h"

namespace secureviewer {

namespace {

// Empty means the installed program in the modules' folder.
std::string& ProgramForTesting()
{
    static std::string path;
    return path;
}

// The environment the render program gets: what fontconfig and glib need to
// find fonts and their caches, nothing else (no preloaded library, no
// setting of ours).
std::vector<std::string> ProgramEnvironment()
{
    static const char* const names[] = {"HOME",           "TMPDIR",          "LANG",            "LANGUAGE",
                                        "LC_ALL",         "LC_CTYPE",        "LC_MESSAGES",     "XDG_CACHE_HOME",
                                        "XDG_CONFIG_HOME", "XDG_DATA_HOME",  "XDG_CONFIG_DIRS", "XDG_DATA_DIRS",
                                        "FONTCONFIG_FILE", "FONTCONFIG_PATH", "LD_LIBRARY_PATH"};
    std::vector<std::string> env;
    // Only the variables that are set are passed; an unset one is left out rather than passed
    // empty.
    for (const char* name : names)
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    return env;
}

// The limits lowered by the test setting TESSERA_TEST_PDF_LIMITS.
PdfLimits Lowered(PdfLimits limits)
{
    const char* setting = std::getenv("TESSERA_TEST_PDF_LIMITS");
    if (!setting)
        return limits;
    const std::string text = setting;
    // The setting is comma-separated name=value items, such as "cpu=2,deadline_ms=500". Items
    // without "=", with characters after the digits, below 1 or of an unknown name are skipped,
    // and each limit is only lowered, never raised: cpu=99 over a limit of 30 leaves 30.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = item.substr(0, equals);
        char* last = nullptr;
        const long long value = std::strtoll(item.c_str() + equals + 1, &last, 10);
        if (last == item.c_str() + equals + 1 || *last != '\0' || value < 1)
            continue;
        if (name == "cpu")
            limits.processorSeconds = static_cast<int>(std::min<long long>(limits.processorSeconds, value));
        else if (name == "deadline_ms")
            limits.deadline = std::min(limits.deadline, std::chrono::milliseconds(value));
        else if (name == "as_mib" && value < (1LL << 30))
            limits.addressSpaceBytes = std::min(limits.addressSpaceBytes, static_cast<size_t>(value) << 20);
    }
    return limits;
}

// Between the waits for the render program: the toolkit handles its events
// (the program answers, paints and hears a request to end), and a program
// that is ending stops the rendering.
bool WaitStep()
{
    // wxTheApp is null where no application runs, and then no events are handled. wxSafeYield
    // disables input to the windows while it handles events, and with onlyIfNeeded a nested yield
    // is skipped.
    if (wxTheApp)
        wxSafeYield(nullptr, true);
    return !DialogsRefused();
}

// Names the limit that ended the run with the lowered values actually given to the program. The
// final return covers a value outside the named ones.
std::string Describe(const platform::ChildRun& run, const PdfLimits& limits)
{
    using End = platform::ChildRun::End;
    switch (run.end) {
    case End::NotStarted: return "the render program cannot be started: " + run.error;
    case End::Exited:
        if (run.exitCode == pdfreply::kExitOutOfMemory)
            return "the render program ran out of its address space of " +
                   std::to_string(limits.addressSpaceBytes >> 20) + " MiB";
        return "the render program ended with code " + std::to_string(run.exitCode);
    case End::ProcessorTimeUsed:
        return "the render program used up its processor time of " + std::to_string(limits.processorSeconds) + " s";
    case End::Signalled:
        return "the render program was ended by signal " + std::to_string(run.signal) + " (" +
               std::string(strsignal(run.signal)) + ")";
    case End::DeadlinePassed:
        return "the render program was killed at its deadline of " + std::to_string(limits.deadline.count()) + " ms";
    case End::OutputTooLarge:
        return "the render program was killed past " + std::to_string(limits.maxReplyBytes) + " bytes of pictures";
    case End::Stopped: return "the render program was killed: the program is ending";
    }
    return std::string();
}

// Width and height from a PNG's header; false when it is no PNG.
bool PngSize(const std::vector<unsigned char>& png, uint32_t& width, uint32_t& height)
{
    // The PNG signature followed by the first chunk's length 13 and type IHDR. 33 bytes are 8 of
    // signature, 8 of chunk length and type, 13 of IHDR data and 4 of CRC; width and height are
    // the first two IHDR fields.
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (png.size() < 33 || !std::equal(std::begin(signature), std::end(signature), png.begin()))
        return false;
    width = pdfreply::GetU32(png.data() + 16);
    height = pdfreply::GetU32(png.data() + 20);
    return true;
}

}  // namespace

std::string PdfRenderProgramPath()
{
    return ProgramForTesting().empty() ? ViewerModulePath(pdfreply::kProgramName) : ProgramForTesting();
}

void SetPdfRenderProgramForTesting(const std::string& path)
{
    ProgramForTesting() = path;
}

// logText and notes are held by reference and must outlive the reader.
PdfReplyReader::PdfReplyReader(const PdfLimits& limits, std::string& logText, std::vector<std::string>* notes)
    : limits(limits), logText(logText), notes(notes)
{
}

void PdfReplyReader::Feed(const unsigned char* data, size_t size)
{
    // Once a record is bad, all later input is ignored.
    if (bad)
        return;
    pending.insert(pending.end(), data, data + size);
    size_t at = 0;
    // A record whose body has not all arrived stays in pending for the next call; consumed bytes
    // are erased once per call, not per record.
    while (!bad && pending.size() - at >= pdfreply::kHeadSize) {
        const size_t length = pdfreply::GetU32(pending.data() + at + 1);
        if (pending.size() - at - pdfreply::kHeadSize < length)
            break;
        // A false from Take marks the reply bad for good.
        bad = !Take(pending[at], pending.data() + at + pdfreply::kHeadSize, length);
        at += pdfreply::kHeadSize + length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

bool PdfReplyReader::Take(unsigned char tag, const unsigned char* body, size_t length)
{
    // Nothing may follow the end record.
    if (ended)
        return false;
    switch (tag) {
    case pdfreply::kPageCount: {
        // One count only, of 4 bytes, from 1 to 1000000.
        if (counted || length != 4)
            return false;
        const uint32_t count = pdfreply::GetU32(body);
        if (count < 1 || count > 1000000)
            return false;
        out.pageCount = static_cast<int>(count);
        counted = true;
        return true;
    }
    case pdfreply::kPage: {
        // A page needs the count first, 8 bytes for width and height, and no more pages than
        // counted.
        if (!counted || length < 8 || static_cast<int>(out.pages.size()) >= out.pageCount)
            return false;
        RenderedPage page;
        const uint32_t width = pdfreply::GetU32(body), height = pdfreply::GetU32(body + 4);
        // The largest picture, upright or turned for a page across.
        const auto fits = [&](int most, int other) {
            return width <= static_cast<uint32_t>(most) && height <= static_cast<uint32_t>(other);
        };
        // With limits 1000 by 1400, a 1400 by 1000 page across passes by the second fits.
        if (width < 1 || height < 1 ||
            !(fits(limits.maxPageWidth, limits.maxPageHeight) || fits(limits.maxPageHeight, limits.maxPageWidth)))
            return false;
        page.png.assign(body + 8, body + length);
        uint32_t pngWidth = 0, pngHeight = 0;
        // The PNG's own header must agree with the declared size, so the page's size is that of
        // the picture it carries.
        if (!PngSize(page.png, pngWidth, pngHeight) || pngWidth != width || pngHeight != height)
            return false;
        page.width = static_cast<int>(width);
        page.height = static_cast<int>(height);
        // Flags from a preceding unseen-text record belong to this page only and are cleared here.
        page.textNotSeen = (unseenText & pdfreply::kTextNotSeen) != 0;
        page.textNotDrawn = (unseenText & pdfreply::kTextNotDrawn) != 0;
        unseenText = 0;
        out.pages.push_back(std::move(page));
        return true;
    }
    case pdfreply::kLogLine:
        // The latest log line replaces any earlier one, at most 1000 bytes.
        logText.assign(reinterpret_cast<const char*>(body), std::min<size_t>(length, 1000));
        return true;
    case pdfreply::kSmallText:
    case pdfreply::kSqueezedText: {
        // Only one small- or squeezed-text record per reply. The page number is capped at 1000000,
        // and 0 makes the reply bad.
        if (length != 4 || smallTextPage != 0 || squeezedTextPage != 0)
            return false;
        const int page = static_cast<int>(std::min<uint32_t>(pdfreply::GetU32(body), 1000000));
        (tag == pdfreply::kSmallText ? smallTextPage : squeezedTextPage) = page;
        return page > 0;
    }
    case pdfreply::kUnseenText: {
        // For the page that comes next, and once.
        if (!counted || length != 8 || unseenText != 0 ||
            pdfreply::GetU32(body) != static_cast<uint32_t>(out.pages.size()) + 1)
            return false;
        unseenText = pdfreply::GetU32(body + 4);
        return unseenText != 0 && (unseenText & ~(pdfreply::kTextNotSeen | pdfreply::kTextNotDrawn)) == 0;
    }
    case pdfreply::kConfinementNote:
        // At most 8 notes of 1000 bytes each are kept; more are ignored without making the reply
        // bad.
        if (notes && notes->size() < 8)
            notes->emplace_back(reinterpret_cast<const char*>(body), std::min<size_t>(length, 1000));
        return true;
    case pdfreply::kEnd:
        // An end record with a body is bad.
        ended = length == 0;
        return ended;
    default:
        return false;
    }
}

std::optional<RenderedPdf> PdfReplyReader::Finish()
{
    // Leftover bytes, a missing end, any pending small-text, squeezed-text or unseen-text record,
    // or fewer pages than counted all give nothing.
    if (bad || !pending.empty() || !ended || smallTextPage != 0 || squeezedTextPage != 0 || unseenText != 0 ||
        out.pages.empty() ||
        static_cast<int>(out.pages.size()) != out.pageCount)
        return std::nullopt;
    // out is moved, so the reader is spent after this call.
    return std::move(out);
}

// The whole reply at once, with the same checks as the reading while the program runs.
std::optional<RenderedPdf> ReadPdfReply(const std::vector<unsigned char>& reply, const PdfLimits& limits,
                                        std::string& logText, std::vector<std::string>* notes)
{
    PdfReplyReader reader(limits, logText, notes);
    reader.Feed(reply.data(), reply.size());
    return reader.Finish();
}

PdfRenderOutcome RenderPdfInProgram(const std::vector<unsigned char>& pdf, const PdfLimits& given)
{
    PdfRenderOutcome outcome;
    // An empty PDF gives the default outcome without starting the program.
    if (pdf.empty())
        return outcome;
    // The same lowered limits go to the program and to the reader, so both check the same bounds.
    const PdfLimits limits = Lowered(given);
    const std::string program = PdfRenderProgramPath();
    platform::ChildLimits childLimits;
    childLimits.addressSpaceBytes = limits.addressSpaceBytes;
    childLimits.processorSeconds = limits.processorSeconds;
    childLimits.deadline = limits.deadline;
    childLimits.maxOutputBytes = limits.maxReplyBytes;
    // The scales in thousandths: no decimal point the locale could change.
    const auto milli = [](double scale) { return std::to_string(std::llround(std::clamp(scale, 0.001, 100.0) * 1000)); };
    // Argument order: program, fit width clamped to 1..100000, largest page width and height,
    // least and greatest scale, and optionally the legible pixels.
    std::vector<std::string> argv = {program,
                                     std::to_string(std::clamp(limits.fitWidth, 1, 100000)),
                                     std::to_string(limits.maxPageWidth),
                                     std::to_string(limits.maxPageHeight),
                                     milli(limits.minScale),
                                     milli(limits.maxScale)};
    // Left out when not positive.
    if (limits.legiblePixels > 0)
        argv.push_back(milli(limits.legiblePixels));
    // Each picture is kept once, as it comes: the reply is read record by
    // record, never whole.
    std::string said;
    PdfReplyReader reader(limits, said, &outcome.confinementNotes);
    const platform::ChildRun run =
        platform::RunLimitedChild(program, argv, ProgramEnvironment(), pdf, childLimits, WaitStep,
                                  [&reader](const unsigned char* data, size_t size) { reader.Feed(data, size); });
    // Finished even for a failed run, so its small- and squeezed-text pages can be read.
    std::optional<RenderedPdf> pages = reader.Finish();
    // Pages count only with both a clean exit code 0 and a well-formed reply; either alone gives
    // the notice.
    if (run.end == platform::ChildRun::End::Exited && run.exitCode == 0 && pages) {
        outcome.pdf = std::move(pages);
        return outcome;
    }
    if (run.end == platform::ChildRun::End::Exited && run.exitCode == pdfreply::kExitTextTooSmall) {
        // These are 0 when the program gave no such record before it exited.
        outcome.smallTextPage = reader.SmallTextPage();
        outcome.squeezedTextPage = reader.SqueezedTextPage();
    }
    outcome.logName = "SecureViewer: the PDF is shown as its notice";
    outcome.logText = Describe(run, limits);
    // The program's last log line, if any, follows the reason.
    if (!said.empty())
        outcome.logText += ": " + said;
    return outcome;
}

}  // namespace secureviewer
