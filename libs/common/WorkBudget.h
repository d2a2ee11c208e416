// The work budget of the XPath and XSLT engines: every evaluation a request
// causes (transforms, SignatureLocation) runs under a deadline of the worker
// thread's processor time and a cap of the memory the engines hold. A request
// has one budget for all its work (every pass, reference, transform,
// canonicalisation and stylesheet): the program enters one for each request
// it processes, and the signature library's handles work under the request
// entered on the thread, or else under one of their own. Its state has one
// home, in the signature library (XmlDSigWorkBudgetThreadState), so that both
// see the same. The answer and identity-link stylesheets run under a budget
// of their own (OutsideRequest).
// The engines take the budget as their memory manager, which sees every
// allocation: past the deadline or the cap, the next allocation throws
// WorkBudgetExceeded, the engine unwinds and the caller answers with its
// error (4007 for a transform, 4102 for a SignatureLocation). Loops of our own
// around the engines (filter steps) call Check(), and the XPath engine's steps
// over nodes, which may not allocate for a long time, call Tick().
//
// These are the only budget figures of the program: keep them here.
#pragma once

#include <malloc.h>  // platform-wall: allow (blocks are counted by their real size, whichever manager frees them)

#include <time.h>  // platform-wall: allow (the thread's processor clock)

#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>

#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace WorkBudget {

// Processor time of the worker's thread (ThreadCpuClock), three times what
// the largest legitimate requests take (bench/bench_workbudget.cpp, the
// library's calls of one request, most of three runs on an 8-core machine
// shared with other builds): 20 documents of 500 KB each under an XPath
// transform and canonicalisation 12.8 s, a 5 MB signature environment
// signed in place with the enveloped transform 4.4 s, a 5 MB document under
// two Filter 2.0 steps and exclusive canonicalisation 2.4 s, 100,000
// siblings (2.6 MB) under Filter 2.0 1.4 s.
constexpr std::chrono::milliseconds kTimeBudget{40000};
constexpr std::size_t kMemoryBudget = std::size_t{512} * 1024 * 1024;  // bytes held at once by the engines
// What the XSLT engine may hold at once on top of what its caller holds. The
// engine releases its objects one by one with a search through its arena
// blocks, so tearing down after a stopped run (a template calling itself)
// takes time growing with the square of what it made: 64 MiB took half a
// minute. An identity transform of the 1.2 MB benchmark document needs
// between 8 and 16 MiB.
constexpr std::size_t kXsltMemoryBudget = std::size_t{32} * 1024 * 1024;

// How many allocations pass between two looks at the clock.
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

struct Limits {
    std::chrono::milliseconds time = kTimeBudget;
    std::size_t bytes = kMemoryBudget;
    std::size_t xsltBytes = kXsltMemoryBudget;
    // The clock the budget reads; unit tests give one of their own.
    Clock::time_point (*now)() = &Clock::now;
};

class Budget;
class Request;

// The budget's state has one home in the whole program: the signature library
// keeps it and exports these accessors (xmlsig/filigree.h), so the work the
// program enters and the work of the library's handles see the same request
// and the same limits, though the library's other code is private to it.
extern "C" {
// The limits new budgets get (a Limits).
__attribute__((visibility("default"))) void* XmlDSigWorkBudgetLimits();
// The state of the calling thread (a ThreadState).
__attribute__((visibility("default"))) void* XmlDSigWorkBudgetThreadState();
}

struct ThreadState {
    Budget* budget = nullptr;    // the budget the scopes on the thread open on
    Request* request = nullptr;  // the request entered on the thread
};

// The limits new budgets get. Unit tests lower them to reach the end of a
// budget quickly; the program never changes them.
inline Limits& LimitsInUse()
{
    return *static_cast<Limits*>(XmlDSigWorkBudgetLimits());
}

struct Exceeded : std::exception {
    const char* what() const noexcept override { return "work budget exceeded"; }
};

// One budget: a memory manager for the engines and the clock of its work.
// Memory is taken with operator new like the parser's own default manager,
// so a block either manager frees is accounted for by its real size.
class Budget : public xercesc::MemoryManager {
public:
    Budget() : Budget(LimitsInUse()) {}
    explicit Budget(const Limits& limits)
        : now_(limits.now),
          deadline_(now_() + limits.time),
          left_(limits.time),
          byteLimit_(limits.bytes),
          xsltBytes_(limits.xsltBytes)
    {
    }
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

    // True once the deadline or the memory cap was passed.
    bool IsExceeded() const { return exceeded_; }
    const char* Reason() const { return reason_; }

    // Throws Exceeded when the budget is used up (and no exception is
    // already unwinding the work).
    void Check()
    {
        if (!exceeded_ && now_() > deadline_)
            Mark("time");
        if (exceeded_ && quiet_ == 0 && std::uncaught_exceptions() == 0)
            throw Exceeded();
    }

    // For the engine's own steps between allocations (comparing nodes,
    // moving the context node): looks at the clock now and then, and throws
    // Exceeded like Check().
    void Tick()
    {
        if (++sinceClock_ >= kClockEvery) {
            sinceClock_ = 0;
            Check();
        }
    }

    // Memory that the work holds outside the engines (a canonical form
    // being written, namespace declarations prepared for the engine) counts
    // against the same cap: charged before it is taken, released when given
    // back. Throws Exceeded like Check() once the cap or the deadline is passed.
    void Charge(std::size_t bytes)
    {
        held_ += bytes;
        if (!exceeded_ && held_ > byteLimit_)
            Mark("memory");
        Check();
    }
    void Release(std::size_t bytes) { held_ = held_ > bytes ? held_ - bytes : 0; }

    xercesc::MemoryManager* getExceptionMemoryManager() override
    {
        return xercesc::XMLPlatformUtils::fgMemoryManager;
    }

    void* allocate(XMLSize_t size) override
    {
        if (++sinceClock_ >= kClockEvery) {
            sinceClock_ = 0;
            if (!exceeded_ && now_() > deadline_)
                Mark("time");
        }
        if (!exceeded_ && held_ + size > byteLimit_)
            Mark("memory");
        // Unwinding code (destructors, error texts) may still allocate, and
        // so may clean-up that runs after the engine caught the exception:
        // a few allocations pass after each throw.
        if (exceeded_ && quiet_ == 0 && std::uncaught_exceptions() == 0) {
            if (grace_ == 0) {
                grace_ = kGraceAllocations;
                throw Exceeded();
            }
            --grace_;
        }
        void* block = ::operator new(size);
        held_ += malloc_usable_size(block);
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

private:
    friend class XsltCap;
    friend class Scope;
    friend class Request;

    void Mark(const char* reason)
    {
        exceeded_ = true;
        reason_ = reason;
    }

    // The clock of a request's budget runs only while its work does: from
    // the start of an outermost scope to its end.
    void Pause()
    {
        if (!running_)
            return;
        const Clock::time_point now = now_();
        left_ = now < deadline_ ? std::chrono::duration_cast<Clock::duration>(deadline_ - now) : Clock::duration::zero();
        running_ = false;
    }
    void Resume()
    {
        if (running_)
            return;
        deadline_ = now_() + left_;
        running_ = true;
    }

    Clock::time_point (*now_)();
    Clock::time_point deadline_;
    Clock::duration left_;  // of a paused clock
    bool running_ = true;
    unsigned scopes_ = 0;   // scopes open on the budget
    std::size_t byteLimit_;
    std::size_t xsltBytes_;
    std::size_t held_ = 0;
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
        const std::size_t capped = budget.held_ + budget.xsltBytes_;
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

// The budget of the engine work running on this thread, or null.
inline Budget*& Current()
{
    return static_cast<ThreadState*>(XmlDSigWorkBudgetThreadState())->budget;
}

// Opens a budget for the work of its lifetime: the budget of the request
// entered on the thread (Request::Enter), or else one of its own. A scope
// opened while another is open on the thread shares that one, so the
// outermost scope (a whole transform, an evaluation, a canonical form) bounds
// everything below it. What the engines allocated with the budget must be
// freed before the scope ends. When the outermost scope on a request's budget
// ends, the request's clock stops until the next one starts, and the memory
// the work held is given back: the engines' objects went with it, and a
// canonical form it wrote is the transform's result, handed on.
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
inline Request*& CurrentRequest()
{
    return static_cast<ThreadState*>(XmlDSigWorkBudgetThreadState())->request;
}

// The budget of one request: all the XPath, XSLT and canonicalisation work
// the request causes, over every call of its handle, runs under it. The
// program opens one for each request it processes, around all its passes;
// the library's handles keep one of their own, which counts only when no
// request is entered on the thread (library callers and unit tests). Its clock
// runs only while that work runs (the scopes on it): not while the caller
// works between the calls (reads the card), nor while the library parses the
// request or downloads what it references. Its memory cap bounds what the
// work holds at once wherever in the request it runs. Made with the limits in
// use; once it is spent, every further evaluation of the request stops.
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

}  // namespace WorkBudget
