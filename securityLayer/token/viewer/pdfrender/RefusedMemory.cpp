// Memory the kernel refuses ends the render program. Under its address-space
// limit an allocation that does not fit fails, and poppler, cairo and the
// image decoders then leave the picture out and draw the rest of the page: a
// page that hides part of what is signed. Instead the program's allocation
// functions hand every request to the C library's own and end the process
// with kExitOutOfMemory at the first one refused, so the viewer shows the
// part as its notice.
#include <cstddef>
#include <cstdlib>

#include "securityLayer/token/viewer/pdfrender/PdfReply.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

void* Checked(void* block, bool asked)
{
    if (block == nullptr && asked)
        std::_Exit(pdfreply::kExitOutOfMemory);  // no stdio: it may need memory itself
    return block;
}

}  // namespace

extern "C" {

void* malloc(size_t size)
{
    return Checked(__libc_malloc(size), size != 0);
}

void* calloc(size_t count, size_t size)
{
    return Checked(__libc_calloc(count, size), count != 0 && size != 0);
}

void* realloc(void* block, size_t size)
{
    return Checked(__libc_realloc(block, size), size != 0);
}

void free(void* block)
{
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size)
{
    return Checked(__libc_memalign(alignment, size), size != 0);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return Checked(__libc_memalign(alignment, size), size != 0);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0)
        return 22;  // EINVAL
    *out = Checked(__libc_memalign(alignment, size), size != 0);
    return 0;
}

}  // extern "C"
