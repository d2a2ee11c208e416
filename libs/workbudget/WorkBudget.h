// The work budget of a request: every parse of the request and of the
// documents it brings, and every evaluation it causes (transforms,
// SignatureLocation, canonical forms, stylesheets), runs under a deadline of
// the worker thread's processor time, a ceiling of wall-clock time and a cap
// of the memory the work holds. A request has one budget for all its work
// (every pass, parse, reference, transform, canonicalisation and stylesheet):
// the program enters one for each request it processes, and the signature
// library's handles work under the request entered on the thread, or else
// under one of their own. Its state has one home, this library
// (libtessera_workbudget.so), which both the program and the signature library
// link, so that both see the same. The answer and identity-link stylesheets
// run under a budget of their own (OutsideRequest).
// The engines take the budget as their memory manager and the parsers take
// ParserMemory(), which charges the budget in force on the thread; both see
// every allocation: past the deadline, the ceiling or the cap, the next
// allocation throws WorkBudget::Exceeded, the engine or parser unwinds and the
// caller answers with its error (4007 for a transform, 4102 for a
// SignatureLocation, 4000 for a parse of the request). Loops of our own around
// the engines (filter steps) call Check(), and the XPath engine's steps over
// nodes and the parsers' elements, which may not allocate for a long time,
// call Tick().
//
// These are the only budget figures of the program: keep them here.
#pragma once

#include <malloc.h>  // platform-wall: allow (blocks are counted by their real size, whichever manager frees them)

#include <time.h>  // platform-wall: allow (the thread's processor clock)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/PlatformUtils.hpp>

// What the budget's library exports; everything else of it stays private.
#define WORKBUDGET_EXPORT __attribute__((visibility("default")))

namespace WorkBudget {

// Processor time of the worker's thread (ThreadCpuClock), three times what
// the largest legitimate request takes (bench/workbudget.sh: the request's
// read, schema validation, parse, references, transforms and canonical forms,
// the most of three runs on an 8-core machine shared with other builds): a
// part of 45 MB (Base64) 14.5 s, a 5 MB signature environment signed in
// place with the enveloped transform 3.8 s, a 5 MB document under two Filter
// 2.0 steps and exclusive canonicalisation 3.1 s, one text node of 30 MB
// 2.4 s, 100,000 siblings (2.6 MB) under Filter 2.0 2.1 s, 300 references
// 0.3 s, 20 documents of 500 KB in one request, each under an XPath transform
// and the canonical form, 6.5 s and up to 14.7 s among other builds (each
// reference's transform costs its own document, not the request's).
constexpr std::chrono::milliseconds kTimeBudget{45000};
// Wall-clock time the work of one request may take (the same work: not the
// time it waits for the user, the card or a download), so that a request
// holds the worker for less than a minute however loaded the machine is. At
// a load of eight times the cores the work gets about a ninth of a
// processor: the requests above of up to 5 s of processor time are still
// signed there (bench/workbudget.sh, LOAD=8: the 5 MB environment in 60 s of
// wall-clock time, of which the ceiling counts its work), the 45 MB part is
// not (it ends at the ceiling; at a load of four times the cores, spread
// over them all, its work took 33 s of wall-clock time). The local
// server's wait for an answer outlasts five of these.
constexpr std::chrono::milliseconds kWallTimeBudget{50000};
constexpr std::size_t kMemoryBudget = std::size_t{512} * 1024 * 1024;  // bytes held at once by the work
// What the XSLT engine may hold at once on top of what its caller holds. The
// engine releases its objects one by one with a search through its arena
// blocks, so tearing down after a stopped run (a template calling itself)
// takes time growing with the square of what it made: 64 MiB took half a
// minute. An identity transform of the 1.2 MB benchmark document needs
// between 8 and 16 MiB.
constexpr std::size_t kXsltMemoryBudget = std::size_t{32} * 1024 * 1024;

// How many allocations (or ticks) pass between two looks at the clocks.
constexpr unsigned kClockEvery = 64;
// Allocations that pass after each throw, for clean-up code that allocates.
constexpr unsigned kGraceAllocations = 4096;

// The processor time of the calling thread: the work of a request runs on its
// worker's thread, and counting that thread's own time only, a busy machine
// does not refuse what an idle one signs.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept
    {
        timespec spent{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
    }
};

using Clock = ThreadCpuClock;
// The clock of the ceiling: time as the user waits for it.
using WallClock = std::chrono::steady_clock;

struct Limits {
    std::chrono::milliseconds time = kTimeBudget;
    std::size_t bytes = kMemoryBudget;
    std::size_t xsltBytes = kXsltMemoryBudget;
    // The clocks the budget reads; unit tests give ones of their own.
    Clock::time_point (*now)() = &Clock::now;
    std::chrono::milliseconds wallTime = kWallTimeBudget;
    WallClock::time_point (*wallNow)() = &WallClock::now;
};

class Budget;
class Request;

// Links a block of the parsers' memory manager into the list of the parser
// it was handed to (ParseBlocks); a list's own link is its head.
struct BlockLink {
    BlockLink* prev = nullptr;
    BlockLink* next = nullptr;
};

struct ThreadState {
    Budget* budget = nullptr;       // the budget the scopes on the thread open on
    Request* request = nullptr;     // the request entered on the thread
    unsigned parses = 0;            // parses running on the thread (Parsing)
    BlockLink* recording = nullptr;  // the list the parse running here adds its blocks to (ParseBlocks)
};

// The budget's state, which has one home in the whole program: this library.
// The limits new budgets get: unit tests lower them to reach the end of a
// budget quickly; the program never changes them.
WORKBUDGET_EXPORT Limits& LimitsInUse();
// The state of the calling thread.
WORKBUDGET_EXPORT ThreadState& ThisThread();

struct Exceeded : std::exception {
    const char* what() const noexcept override { return "work budget exceeded"; }
};

// The memory that documents parsed under a budget hold: counted against the
// budget's cap for as long as they live, and kept (by the blocks that name
// it) until the last of them is freed, also when that comes after the budget
// ended.
struct DocumentAccount {
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> owners{1};  // the budget, and each block charged to it

    void Drop()
    {
        if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

// One budget: a memory manager for the engines and the clocks of its work.
// Memory is taken with operator new like the parser's own default manager,
// so a block either manager frees is accounted for by its real size.
class Budget : public xercesc::MemoryManager {
public:
    Budget() : Budget(LimitsInUse()) {}
    explicit Budget(const Limits& limits)
        : now_(limits.now),
          wallNow_(limits.wallNow),
          deadline_(now_() + limits.time),
          wallDeadline_(wallNow_() + limits.wallTime),
          left_(limits.time),
          wallLeft_(limits.wallTime),
          byteLimit_(limits.bytes),
          xsltBytes_(limits.xsltBytes),
          documents_(new DocumentAccount())
    {
    }
    ~Budget() override { documents_->Drop(); }
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // While a Quiet lives the budget counts and marks as ever, but throws
    // nowhere: the engines allocate while their objects are destroyed, and
    // a throw out of a destructor would end the program.
    class Quiet {
    public:
        explicit Quiet(Budget& budget) : budget_(budget) { ++budget_.quiet_; }
        ~Quiet() { --budget_.quiet_; }
        Quiet(const Quiet&) = delete;
        Quiet& operator=(const Quiet&) = delete;

    private:
        Budget& budget_;
    };

    // True once the deadline, the ceiling or the memory cap was passed.
    bool IsExceeded() const { return exceeded_; }
    const char* Reason() const { return reason_; }

    // Throws Exceeded when the budget is used up (and no exception is
    // already unwinding the work).
    void Check()
    {
        if (!exceeded_)
            LookAtClocks();
        if (exceeded_ && quiet_ == 0 && std::uncaught_exceptions() == 0)
            throw Exceeded();
    }

    // For the engine's own steps between allocations (comparing nodes,
    // moving the context node) and the parsers' elements: looks at the
    // clocks now and then, and throws Exceeded like Check(), at once when
    // the budget is already spent.
    void Tick()
    {
        if (exceeded_ || ++sinceClock_ >= kClockEvery) {
            sinceClock_ = 0;
            Check();
        }
    }

    // Memory that the work holds outside the engines (a canonical form
    // being written, namespace declarations prepared for the engine, a copy
    // of the request's text) counts against the same cap: charged before it
    // is taken, released when given back. Throws Exceeded like Check() once
    // the cap, the deadline or the ceiling is passed.
    void Charge(std::size_t bytes)
    {
        held_ += bytes;
        NotePeak();
        if (!exceeded_ && Held() > byteLimit_)
            Mark("memory");
        Check();
    }
    void Release(std::size_t bytes) { held_ = held_ > bytes ? held_ - bytes : 0; }

    // What the work holds now: the engines' memory, what it charged, and the
    // documents parsed under the budget that are still alive.
    std::size_t Held() const { return held_ + documents_->bytes.load(std::memory_order_relaxed); }
    // The most it held at once (bench/bench_workbudget.cpp reports it).
    std::size_t PeakHeld() const { return peak_; }

    xercesc::MemoryManager* getExceptionMemoryManager() override
    {
        return xercesc::XMLPlatformUtils::fgMemoryManager;
    }

    void* allocate(XMLSize_t size) override
    {
        Admit(size);
        void* block = ::operator new(size);
        held_ += malloc_usable_size(block);
        NotePeak();
        return block;
    }

    void deallocate(void* block) override
    {
        if (!block)
            return;
        const std::size_t size = malloc_usable_size(block);
        held_ = held_ > size ? held_ - size : 0;
        ::operator delete(block);
    }

    // For the parsers' memory manager (ParserMemory): admits an allocation
    // of size bytes for a document as allocate() does while a parse runs,
    // and names the account the block is charged to. Outside a parse it only
    // marks the budget past its limits: a document allocates where nothing
    // may throw (while it is released).
    DocumentAccount& AdmitDocumentBytes(std::size_t size, bool parsing)
    {
        if (parsing)
            Admit(size);
        else
            Look(size);
        return *documents_;
    }
    void NotePeak()
    {
        const std::size_t held = Held();
        if (held > peak_)
            peak_ = held;
    }

private:
    friend class XsltCap;
    friend class Scope;
    friend class Request;

    void Mark(const char* reason)
    {
        exceeded_ = true;
        reason_ = reason;
    }

    // Marks the budget once the running clocks passed their ends (a paused
    // budget only when nothing was left at the pause).
    void LookAtClocks()
    {
        if (!running_) {
            if (left_ <= Clock::duration::zero())
                Mark("time");
            else if (wallLeft_ <= WallClock::duration::zero())
                Mark("wall-clock time");
            return;
        }
        if (now_() > deadline_)
            Mark("time");
        else if (wallNow_() > wallDeadline_)
            Mark("wall-clock time");
    }

    // Looks at the clocks every kClockEvery allocations and at the cap at
    // each, and marks the budget past any of them.
    void Look(std::size_t size)
    {
        if (++sinceClock_ >= kClockEvery) {
            sinceClock_ = 0;
            if (!exceeded_)
                LookAtClocks();
        }
        if (!exceeded_ && Held() + size > byteLimit_)
            Mark("memory");
    }

    // Past the limits the allocation throws. Unwinding code (destructors,
    // error texts) may still allocate, and so may clean-up that runs after
    // the engine caught the exception: a few allocations pass after each
    // throw.
    void Admit(std::size_t size)
    {
        Look(size);
        if (exceeded_ && quiet_ == 0 && std::uncaught_exceptions() == 0) {
            if (grace_ == 0) {
                grace_ = kGraceAllocations;
                throw Exceeded();
            }
            --grace_;
        }
    }

    // The clocks of a request's budget run only while its work does: from
    // the start of an outermost scope to its end.
    void Pause()
    {
        if (!running_)
            return;
        const Clock::time_point now = now_();
        left_ = now < deadline_ ? std::chrono::duration_cast<Clock::duration>(deadline_ - now) : Clock::duration::zero();
        const WallClock::time_point wallNow = wallNow_();
        wallLeft_ = wallNow < wallDeadline_ ? std::chrono::duration_cast<WallClock::duration>(wallDeadline_ - wallNow)
                                            : WallClock::duration::zero();
        running_ = false;
    }
    void Resume()
    {
        if (running_)
            return;
        deadline_ = now_() + left_;
        wallDeadline_ = wallNow_() + wallLeft_;
        running_ = true;
    }

    Clock::time_point (*now_)();
    WallClock::time_point (*wallNow_)();
    Clock::time_point deadline_;
    WallClock::time_point wallDeadline_;
    Clock::duration left_;          // of a paused clock
    WallClock::duration wallLeft_;  // of a paused ceiling
    bool running_ = true;
    unsigned scopes_ = 0;  // scopes open on the budget
    std::size_t byteLimit_;
    std::size_t xsltBytes_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    DocumentAccount* documents_;
    unsigned sinceClock_ = 0;
    unsigned grace_ = 0;
    unsigned quiet_ = 0;
    bool exceeded_ = false;
    const char* reason_ = "";
};

// Holds engine objects made with a budget (the budget is the first argument
// of T's constructor) and destroys them with the budget quiet, on every way
// out of the work: a normal return too, where no exception is unwinding.
template <typename T>
class EngineObjects {
public:
    template <typename... Args>
    explicit EngineObjects(Budget& budget, Args&&... args)
        : budget_(budget), objects_(new T(budget, std::forward<Args>(args)...))
    {
    }
    ~EngineObjects()
    {
        Budget::Quiet quiet(budget_);
        delete objects_;
    }
    EngineObjects(const EngineObjects&) = delete;
    EngineObjects& operator=(const EngineObjects&) = delete;

    T* operator->() { return objects_; }
    T& operator*() { return *objects_; }

private:
    Budget& budget_;
    T* objects_;
};

// Lowers the memory cap of a budget to what the XSLT engine may hold, for
// its lifetime: make it before the engine objects, so they are gone before
// the cap is given back, and end it before the work that follows the
// engine's (the next transform) runs.
class XsltCap {
public:
    explicit XsltCap(Budget& budget) : budget_(budget), saved_(budget.byteLimit_)
    {
        const std::size_t capped = budget.Held() + budget.xsltBytes_;
        if (capped < saved_)
            budget.byteLimit_ = capped;
    }
    ~XsltCap() { budget_.byteLimit_ = saved_; }
    XsltCap(const XsltCap&) = delete;
    XsltCap& operator=(const XsltCap&) = delete;

private:
    Budget& budget_;
    std::size_t saved_;
};

// The budget of the work running on this thread, or null.
inline Budget*& Current() { return ThisThread().budget; }

// Opens a budget for the work of its lifetime: the budget of the request
// entered on the thread (Request::Enter), or else one of its own. A scope
// opened while another is open on the thread shares that one, so the
// outermost scope (a whole transform, an evaluation, a canonical form, a
// parse) bounds everything below it. What the engines allocated with the
// budget must be freed before the scope ends; documents a parse made stay
// counted while they live (ParserMemory). When the outermost scope on a
// request's budget ends, the request's clocks stop until the next one starts,
// and the memory the work held is given back: the engines' objects went with
// it, and a canonical form it wrote is the transform's result, handed on.
class Scope {
public:
    Scope()
    {
        Budget*& current = Current();
        if (!current) {
            own_ = new Budget();
            current = own_;
        }
        budget_ = current;
        if (budget_->scopes_++ == 0) {
            budget_->Resume();
            heldBefore_ = budget_->held_;
        }
    }
    ~Scope()
    {
        if (--budget_->scopes_ == 0) {
            budget_->Pause();
            budget_->held_ = heldBefore_;
        }
        if (own_) {
            Current() = nullptr;
            delete own_;
        }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    Budget& Get() { return *budget_; }

private:
    Budget* own_ = nullptr;
    Budget* budget_ = nullptr;
    std::size_t heldBefore_ = 0;
};

// The request entered on this thread, or null.
inline Request*& CurrentRequest() { return ThisThread().request; }

// The budget of one request: all the parsing, XPath, XSLT and
// canonicalisation work the request causes, over every call of its handle,
// runs under it. The program opens one for each request it processes, around
// all its passes; the library's handles keep one of their own, which counts
// only when no request is entered on the thread (library callers and unit
// tests). Its clocks run only while that work runs (the scopes on it): not
// while the caller works between the calls (reads the card), nor while the
// library downloads what the request references. Its memory cap bounds what
// the work holds at once wherever in the request it runs. Made with the limits
// in use; once it is spent, every further parse and evaluation of the request
// stops.
class Request {
public:
    Request() : work_(LimitsInUse()) { work_.Pause(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Budget& Get() { return work_; }

    // While an Enter lives, the scopes opened on this thread share the
    // request's budget. Make one in each call that works for the request.
    // A request already entered on the thread stays in force: the handle's
    // work is part of that one, and shares its budgets.
    class Enter {
    public:
        explicit Enter(Request& request)
            : outerBudget_(Current()), outerRequest_(CurrentRequest()), inForce_(outerRequest_ ? *outerRequest_ : request)
        {
            if (outerRequest_)
                return;
            Current() = &request.work_;
            CurrentRequest() = &request;
        }
        ~Enter()
        {
            Current() = outerBudget_;
            CurrentRequest() = outerRequest_;
        }
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

        // The budget of the work in force: the outer request's, or else the
        // one entered.
        Budget& Get() { return inForce_.work_; }

    private:
        Budget* outerBudget_;
        Request* outerRequest_;
        Request& inForce_;
    };

private:
    Budget work_;
};

// While it lives, the engine work on this thread runs outside the request
// entered on it: each outermost scope makes a budget of its own, as if no
// request were entered. For the program's own work that runs while a request
// is processed (the answer and identity-link stylesheets, the update check),
// which the request's budget neither counts nor stops.
class OutsideRequest {
public:
    OutsideRequest() : outerBudget_(Current()), outerRequest_(CurrentRequest())
    {
        Current() = nullptr;
        CurrentRequest() = nullptr;
    }
    ~OutsideRequest()
    {
        Current() = outerBudget_;
        CurrentRequest() = outerRequest_;
    }
    OutsideRequest(const OutsideRequest&) = delete;
    OutsideRequest& operator=(const OutsideRequest&) = delete;

private:
    Budget* outerBudget_;
    Request* outerRequest_;
};

// Marks the parse of its lifetime on the thread: while one runs, the
// parsers' memory manager throws Exceeded past the budget, as the engines'
// does; outside one it only marks the budget.
class Parsing {
public:
    Parsing() { ++ThisThread().parses; }
    ~Parsing() { --ThisThread().parses; }
    Parsing(const Parsing&) = delete;
    Parsing& operator=(const Parsing&) = delete;
};

// The blocks the parsers' memory manager handed to the parses of one parser
// that may have been lost. The parser stops inside its own code when the
// budget throws, also halfway through building one object (an attribute of a
// long start tag), and may drop what it took for it without giving it back.
// While a parse runs (Recording) each block it takes goes on a list and
// leaves it when freed. A parse that ends in any other way than the budget's
// Exceeded gives its blocks up (they are the document's and the parser's, and
// may outlive both lists). The blocks of a parse stopped by the budget stay
// listed, and those not freed when the parser and its documents are gone were
// lost: they are freed when the ParseBlocks goes, which is therefore made
// before its parser and destroyed after it, and no document of a stopped
// parse may be taken from the parser (DomParser::adoptDocument). Used on one
// thread at a time, as the parser is.
class WORKBUDGET_EXPORT ParseBlocks {
public:
    ParseBlocks();
    ~ParseBlocks();
    ParseBlocks(const ParseBlocks&) = delete;
    ParseBlocks& operator=(const ParseBlocks&) = delete;

    // True when the last parse recorded was stopped by the budget.
    bool LastStopped() const { return lastStopped_; }

    // One parse of the parser on this thread: the blocks the parsers' memory
    // manager hands out here while it lives go on the list.
    class WORKBUDGET_EXPORT Recording {
    public:
        explicit Recording(ParseBlocks& blocks);
        ~Recording();
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

        // The parse was stopped by the budget (Exceeded).
        void Stopped() { stopped_ = true; }

    private:
        ParseBlocks& blocks_;
        BlockLink* outer_;
        bool stopped_ = false;
    };

private:
    BlockLink parse_;    // blocks of the parse running
    BlockLink stopped_;  // blocks of parses stopped by the budget
    bool lastStopped_ = false;
};

// The memory manager of every parser of the program: it charges what the
// parse makes to the budget in force on the thread, against its cap and on
// its clocks, and counts a document's blocks there for as long as they live.
// Past the budget it throws Exceeded while a parse runs (Parsing), and
// otherwise only marks the budget: a document allocates while it is
// released, where nothing may throw. Without a budget in force it only
// allocates. Lives as long as the process.
WORKBUDGET_EXPORT xercesc::MemoryManager& ParserMemory();
// The same as plain functions, for the request sniffer's node pool.
WORKBUDGET_EXPORT void* ParserAllocate(std::size_t size);
WORKBUDGET_EXPORT void ParserFree(void* block);

// Hands the memory a request freed back to the system (the heap keeps freed
// pages otherwise): called when a request that held much has ended.
WORKBUDGET_EXPORT void ReturnFreedMemory();

}  // namespace WorkBudget
