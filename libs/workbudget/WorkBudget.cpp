// The one home of the work budget's state, and the parsers' memory manager.
#include "libs/workbudget/WorkBudget.h"

#include <cstdint>

namespace WorkBudget {

Limits& LimitsInUse()
{
    static Limits limits;
    return limits;
}

ThreadState& ThisThread()
{
    thread_local ThreadState state;
    return state;
}

namespace {

// Each block names the account it was charged to (none without a budget in
// force) and the size charged, so that freeing it gives back exactly that,
// whenever and on whichever thread it is freed.
struct alignas(std::max_align_t) BlockHead {
    DocumentAccount* account;
    std::size_t charged;
};

class ParserMemoryManager : public xercesc::MemoryManager {
public:
    xercesc::MemoryManager* getExceptionMemoryManager() override
    {
        return xercesc::XMLPlatformUtils::fgMemoryManager;
    }

    void* allocate(XMLSize_t size) override
    {
        Budget* budget = Current();
        DocumentAccount* account =
            budget ? &budget->AdmitDocumentBytes(size + sizeof(BlockHead), ThisThread().parses > 0) : nullptr;
        void* raw = ::operator new(size + sizeof(BlockHead));
        auto* head = static_cast<BlockHead*>(raw);
        head->account = account;
        head->charged = 0;
        if (account) {
            head->charged = malloc_usable_size(raw);
            account->owners.fetch_add(1, std::memory_order_relaxed);
            account->bytes.fetch_add(head->charged, std::memory_order_relaxed);
            budget->NotePeak();
        }
        return head + 1;
    }

    void deallocate(void* block) override
    {
        if (!block)
            return;
        BlockHead* head = static_cast<BlockHead*>(block) - 1;
        if (DocumentAccount* account = head->account) {
            account->bytes.fetch_sub(head->charged, std::memory_order_relaxed);
            account->Drop();
        }
        ::operator delete(head);
    }
};

}  // namespace

xercesc::MemoryManager& ParserMemory()
{
    // Never destroyed: documents and readers may outlive static destruction.
    static ParserMemoryManager* manager = new ParserMemoryManager();
    return *manager;
}

void* ParserAllocate(std::size_t size) { return ParserMemory().allocate(size); }

void ParserFree(void* block) { ParserMemory().deallocate(block); }

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace WorkBudget
