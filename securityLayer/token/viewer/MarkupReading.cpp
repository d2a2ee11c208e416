/*
 * Reads the tags of XHTML and HTML pages much as an XML parser or the HTML tokenizer would, and
 * rewrites a page so that each table's first footer follows its rows. XmlStartTags, FindXmlEndTag
 * and XmlNamedReferences skip comments, CDATA sections and processing instructions through
 * htmltags::PastTaglessMarkup. XmlStartTags gives up with nullopt on any attribute an XML parser
 * would reject. WithFootersLast merges start and end tags into one list ordered by position and
 * walks it with a stack of open tables to record footer moves. AppendMoved then copies the page
 * with each move made, recursing so that moves nested inside moved stretches are made too.
 */
#include "securityLayer/token/viewer/MarkupReading.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace secureviewer {

size_t FindXmlEndTag(const std::string& page, size_t at, const std::string& name)
{
    // Each '<' either opens a comment, CDATA section or processing instruction, which is skipped
    // whole so that a look-alike end tag inside it is not taken, or is tested in place as an end
    // tag.
    for (size_t i = page.find('<', at); i != std::string::npos; i = page.find('<', i)) {
        const size_t past = htmltags::PastTaglessMarkup(page, i);
        if (past != i) {
            i = past;
            if (i == std::string::npos)
                break;
            continue;
        }
        const size_t after = i + 2 + name.size();
        // The name must be followed by white space or '>', so for name "b" the text "</bx>" is
        // passed over. The page[after] != 0 test keeps strchr from matching its own terminator on
        // a NUL byte, and after < page.size() rejects an end tag cut off at the page's end.
        if (page.compare(i, 2, "</") == 0 && page.compare(i + 2, name.size(), name) == 0 && after < page.size() &&
            page[after] != 0 && std::strchr(" \t\r\n>", page[after]) != nullptr)
            return i;
        ++i;
    }
    return std::string::npos;
}

// Every start tag of a well-formed XML page, in order; nothing when the
// page holds markup read here otherwise than an XML parser reads it.
std::optional<std::vector<MarkupTag>> XmlStartTags(const std::string& page, std::vector<MarkupTag>* endTags)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<MarkupTag> tags;
    const size_t n = page.size();
    size_t i = 0;
    while (i < n) {
        const size_t open = page.find('<', i);
        if (open == std::string::npos)
            break;
        i = open + 1;
        if (const size_t past = htmltags::PastTaglessMarkup(page, open); past != open) {
            i = past;
        } else if (page.compare(i, 1, "!") == 0) {
            i = htmltags::SkipDoctypeDeclaration(page, i + 1);
        } else if (page.compare(i, 1, "/") == 0) {
            const size_t nameFrom = i + 1;
            // MarkupAfter leaves i just past the '>'. The name is read up to the first white
            // space, so "</td >" gives the name "td", with close past the '>'.
            i = htmltags::MarkupAfter(page, i, ">");
            if (endTags != nullptr && i != std::string::npos) {
                MarkupTag tag;
                size_t k = nameFrom;
                while (k < i - 1 && !isSpace(page[k]) && page[k] != '>')
                    ++k;
                tag.name = page.substr(nameFrom, k - nameFrom);
                tag.nameEnd = k;
                tag.close = i;
                endTags->push_back(std::move(tag));
            }
        } else {
            MarkupTag tag;
            size_t k = i;
            while (k < n && !isSpace(page[k]) && page[k] != '/' && page[k] != '>')
                ++k;
            tag.name = page.substr(i, k - i);
            tag.nameEnd = k;
            // Attributes are read until '>' or "/>". Running off the page's end means the tag
            // never closes, so the page is refused.
            for (;;) {
                while (k < n && isSpace(page[k]))
                    ++k;
                if (k >= n)
                    return std::nullopt;
                if (page[k] == '>' || page.compare(k, 2, "/>") == 0) {
                    tag.close = page[k] == '>' ? k + 1 : k + 2;
                    break;
                }
                MarkupAttribute attribute;
                const size_t nameFrom = k;
                while (k < n && !isSpace(page[k]) && page[k] != '=' && page[k] != '>' && page[k] != '/')
                    ++k;
                attribute.name = page.substr(nameFrom, k - nameFrom);
                attribute.nameEnd = k;
                while (k < n && isSpace(page[k]))
                    ++k;
                // Only name="value" or name='value' pass. A bare attribute, one without '=', or an
                // unquoted value gives nullopt where the HTML tokenizer would accept them, so such
                // a page is not read as XML.
                if (attribute.name.empty() || k >= n || page[k] != '=')
                    return std::nullopt;
                ++k;
                while (k < n && isSpace(page[k]))
                    ++k;
                if (k >= n || (page[k] != '"' && page[k] != '\''))
                    return std::nullopt;
                // The value ends at the next matching quote, so a '>' or the other quote inside it
                // does not end the tag.
                const size_t end = page.find(page[k], k + 1);
                if (end == std::string::npos)
                    return std::nullopt;
                attribute.hasValue = attribute.quoted = true;
                attribute.valueFrom = k + 1;
                attribute.valueTo = end;
                k = end + 1;
                tag.attributes.push_back(std::move(attribute));
            }
            // A '<' followed directly by white space, '/' or '>' has no name, and the page is
            // refused.
            if (tag.name.empty())
                return std::nullopt;
            i = tag.close;
            tags.push_back(std::move(tag));
        }
        // npos here means an end tag, declaration or skipped markup that never closes.
        if (i == std::string::npos)
            return std::nullopt;
    }
    return tags;
}

// The named entity references of a well-formed XML text beyond the five of
// XML itself (amp, lt, gt, quot, apos), in order: where each '&' stands
// and the name. Comments, processing instructions, CDATA sections and the
// document type declaration hold none.
std::vector<std::pair<size_t, std::string>> XmlNamedReferences(const std::string& page)
{
    static const char* const predefined[] = {"amp", "lt", "gt", "quot", "apos"};
    std::vector<std::pair<size_t, std::string>> references;
    for (size_t i = 0; i < page.size();) {
        if (const size_t past = htmltags::PastTaglessMarkup(page, i); past != i) {
            i = std::min(past, page.size());
        } else if (page.compare(i, 2, "<!") == 0) {
            i = htmltags::SkipDoctypeDeclaration(page, i + 2);
            if (i == std::string::npos)
                break;
        } else if (page[i] == '&' && i + 1 < page.size() && page[i + 1] != '#') {
            const size_t semi = page.find(';', i + 1);
            // Without a ';', the name runs to the end of the text and the scan stops there: a
            // trailing "&nbsp" gives the name "nbsp".
            const std::string name = page.substr(i + 1, semi == std::string::npos ? std::string::npos : semi - i - 1);
            if (std::find(std::begin(predefined), std::end(predefined), name) == std::end(predefined))
                references.emplace_back(i, name);
            i = semi == std::string::npos ? page.size() : semi + 1;
        } else {
            ++i;
        }
    }
    return references;
}

namespace {

// A table's first footer, to be drawn after its rows: its bytes [from, to)
// go to `at`, where the table's end tag begins.
struct FooterMove {
    // from and to bound the footer's bytes, and at is the '<' of the table's end tag, so from < to
    // <= at.
    size_t from;
    size_t to;
    size_t at;
};

// Appends page[from, to) to out with each move inside it made.
void AppendMoved(const std::string& page, size_t from, size_t to, const std::vector<FooterMove>& moves,
                 std::string& out)
{
    size_t i = from;
    for (;;) {
        // The first move inside the range (the move whose footer the range
        // is reaches past it).
        auto next = std::lower_bound(moves.begin(), moves.end(), i,
                                     [](const FooterMove& move, size_t at) { return move.from < at; });
        // This skips a move whose destination lies past to. When the footer range [move.from,
        // move.to) itself is appended, lower_bound finds that same move again, and without this
        // loop the call would recurse forever.
        while (next != moves.end() && next->from < to && next->at > to)
            ++next;
        if (next == moves.end() || next->from >= to) {
            out.append(page, i, to - i);
            return;
        }
        const FooterMove move = *next;
        // The output order is the bytes before the footer, then the rows after it up to the
        // table's end tag, then the footer, and copying resumes at the end tag. Each stretch is
        // appended recursively so that footers of tables nested in it move too. Example:
        // <table><tfoot>F</tfoot><tr>R</tr></table> becomes
        // <table><tr>R</tr><tfoot>F</tfoot></table>.
        AppendMoved(page, i, move.from, moves, out);
        AppendMoved(page, move.to, move.at, moves, out);
        AppendMoved(page, move.from, move.to, moves, out);
        i = move.at;
    }
}

}  // namespace

std::string WithFootersLast(const std::string& page, bool xml)
{
    std::vector<MarkupTag> starts;
    std::vector<MarkupTag> ends;
    if (xml) {
        std::optional<std::vector<MarkupTag>> read = XmlStartTags(page, &ends);
        // A page that XmlStartTags refuses is returned unchanged.
        if (!read)
            return page;
        starts = std::move(*read);
    } else {
        starts = HtmlStartTags(page, &ends);
    }
    // Every tag in the page's order: where its '<' stands.
    struct Tag {
        size_t from;
        size_t close;
        std::string name;
        bool end;
        bool empty;  // an XML element of a single tag
    };
    std::vector<Tag> tags;
    tags.reserve(starts.size() + ends.size());
    // In XML the prefix is dropped, so h:tfoot counts as tfoot. HTML names stay as read.
    const auto localName = [xml](const std::string& name) {
        const size_t colon = xml ? name.find(':') : std::string::npos;
        return colon == std::string::npos ? name : name.substr(colon + 1);
    };
    // The '<' stands one byte before a start tag's name and two before an end tag's. An XML start
    // tag ending in "/>" has '/' at close - 2 and is a whole element.
    for (const MarkupTag& tag : starts)
        tags.push_back({tag.nameEnd - tag.name.size() - 1, tag.close, localName(tag.name), false,
                        xml && page[tag.close - 2] == '/'});
    for (const MarkupTag& tag : ends)
        tags.push_back({tag.nameEnd - tag.name.size() - 2, tag.close, localName(tag.name), true, false});
    // Sorting by the '<' position interleaves both lists into document order, which the table
    // stack below relies on.
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.from < b.from; });

    // footFrom and footTo bound the table's first footer. footOpen holds while that footer's end
    // is unknown. rowsAfter is set once a tbody or tr starts after the footer has ended.
    struct Table {
        size_t footFrom = std::string::npos;
        size_t footTo = std::string::npos;
        bool footOpen = false;
        bool rowsAfter = false;
    };
    std::vector<Table> tables;  // the open ones, innermost last
    std::vector<FooterMove> moves;
    for (const Tag& tag : tags) {
        if (!tag.end && tag.name == "table") {
            // A self-closing XML <table/> has no content and is not pushed.
            if (!tag.empty)
                tables.emplace_back();
            continue;
        }
        // Tags outside any table are ignored. Inside, only the innermost open table is updated, so
        // rows of a nested table do not count for the outer one.
        if (tables.empty())
            continue;
        Table& table = tables.back();
        if (!tag.end) {
            // The HTML parser ends a footer at the next row group.
            if (!xml && table.footOpen && (tag.name == "tbody" || tag.name == "thead" || tag.name == "tfoot")) {
                table.footTo = tag.from;
                table.footOpen = false;
            }
            // Only the first tfoot is recorded: a later one leaves footFrom as it is, and a thead
            // after the footer does not count as rows.
            if (tag.name == "tfoot" && table.footFrom == std::string::npos) {
                table.footFrom = tag.from;
                table.footOpen = !tag.empty;
                if (tag.empty)
                    table.footTo = tag.close;
            } else if ((tag.name == "tbody" || tag.name == "tr") && table.footTo != std::string::npos &&
                       !table.footOpen) {
                table.rowsAfter = true;
            }
        } else if (tag.name == "tfoot" && table.footOpen) {
            table.footTo = tag.close;
            table.footOpen = false;
        } else if (tag.name == "table") {
            // A footer still open at the table's end tag ends where that tag begins.
            if (table.footOpen)
                table.footTo = tag.from;
            // A footer with no tbody or tr after it already stands last and needs no move. A table
            // whose end tag never comes stays on the stack and records nothing.
            if (table.footFrom != std::string::npos && table.rowsAfter)
                moves.push_back({table.footFrom, table.footTo, tag.from});
            tables.pop_back();
        }
    }
    if (moves.empty())
        return page;
    // AppendMoved's lower_bound needs the moves ordered by from. They were pushed as tables
    // closed, inner tables before outer ones.
    std::sort(moves.begin(), moves.end(), [](const FooterMove& a, const FooterMove& b) { return a.from < b.from; });
    std::string out;
    out.reserve(page.size());
    AppendMoved(page, 0, page.size(), moves, out);
    return out;
}

}  // namespace secureviewer
