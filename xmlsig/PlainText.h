// Text read eight UTF-16 units at a time, for the writers of text in bulk
// (the serialiser's text, the canonical form): the printable ASCII
// characters at the start of a group that no writer escapes in text are
// taken as they are, one byte each; the first other character goes on its own.
#pragma once

#include <cstdint>
#include <cstring>

#include <xercesc/util/XercesDefs.hpp>

namespace Filigree {

using TextUnits = std::uint16_t __attribute__((vector_size(16)));
using NarrowUnits = std::uint8_t __attribute__((vector_size(8)));
constexpr XMLSize_t kTextGroup = 8;

// The characters at the start of the group at data (kTextGroup units) from
// U+0020 to U+007F other than "&", "<", ">" and '"', narrowed into narrow (the
// whole group, of which only those count); kTextGroup when all of them are.
inline unsigned PlainPrefix(const XMLCh* data, NarrowUnits& narrow)
{
    TextUnits group;
    std::memcpy(&group, data, sizeof group);
    const auto odd = (group < 0x20) | (group > 0x7F) | (group == u'&') | (group == u'<') | (group == u'>') |
                     (group == u'"');
    const NarrowUnits oddBytes = __builtin_convertvector(odd, NarrowUnits);
    std::uint64_t mask;
    std::memcpy(&mask, &oddBytes, sizeof mask);
    narrow = __builtin_convertvector(group, NarrowUnits);
    if (!mask)
        return kTextGroup;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<unsigned>(__builtin_ctzll(mask)) / 8;
#else
    return static_cast<unsigned>(__builtin_clzll(mask)) / 8;
#endif
}

}  // namespace Filigree
