// The one home of the work budget's state, and the parsers' memory manager.
#include "libs/workbudget/WorkBudget.h"

#include <cstddef>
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
// whenever and on whichever thread it is freed, and links it into the list of
// the parse that took it (ParseBlocks) while one holds it.
struct alignas(std::max_align_t) BlockHead {
    DocumentAccount* account;
    std::size_t charged;
    BlockLink link;  // not in a list: both null
};

// A list is circular through its head.
void MakeEmpty(BlockLink& list) { list.prev = list.next = &list; }

bool IsEmpty(const BlockLink& list) { return list.next == &list; }

void Unlink(BlockLink& link)
{
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
}

BlockHead* HeadOf(BlockLink* link)
{
    return reinterpret_cast<BlockHead*>(reinterpret_cast<char*>(link) - offsetof(BlockHead, link));
}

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
        head->link = BlockLink{};
        if (BlockLink* list = ThisThread().recording) {
            head->link.prev = list;
            head->link.next = list->next;
            list->next->prev = &head->link;
            list->next = &head->link;
        }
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
        if (head->link.next)
            Unlink(head->link);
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

ParseBlocks::ParseBlocks()
{
    MakeEmpty(parse_);
    MakeEmpty(stopped_);
}

ParseBlocks::~ParseBlocks()
{
    while (!IsEmpty(stopped_))
        ParserMemory().deallocate(HeadOf(stopped_.next) + 1);
}

ParseBlocks::Recording::Recording(ParseBlocks& blocks) : blocks_(blocks), outer_(ThisThread().recording)
{
    ThisThread().recording = &blocks_.parse_;
}

ParseBlocks::Recording::~Recording()
{
    ThisThread().recording = outer_;
    BlockLink& parse = blocks_.parse_;
    blocks_.lastStopped_ = stopped_;
    if (IsEmpty(parse))
        return;
    if (stopped_) {
        // Moved as a whole to the front of the stopped parses' blocks.
        BlockLink& kept = blocks_.stopped_;
        parse.prev->next = kept.next;
        kept.next->prev = parse.prev;
        kept.next = parse.next;
        parse.next->prev = &kept;
    } else {
        for (BlockLink* link = parse.next; link != &parse;) {
            BlockLink* next = link->next;
            link->prev = link->next = nullptr;
            link = next;
        }
    }
    MakeEmpty(parse);
}

void* ParserAllocate(std::size_t size) { return ParserMemory().allocate(size); }

void ParserFree(void* block) { ParserMemory().deallocate(block); }

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace WorkBudget
