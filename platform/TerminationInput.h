// Standard input read line by line by a program that also ends on SIGTERM or
// SIGINT, on its one thread: while an object of this class lives, both
// signals are blocked and taken from a signal descriptor, so that neither
// interrupts a call in progress; Next returns Terminated once one arrived.
// Programs started meanwhile through StartDetached get both signals back.
#pragma once

#include <string>

namespace platform {

class TerminationInput {
public:
    TerminationInput();
    ~TerminationInput();
    TerminationInput(const TerminationInput&) = delete;
    TerminationInput& operator=(const TerminationInput&) = delete;

    enum class Event { Line, EndOfInput, Terminated };
    // Waits for the next line of standard input (without its "\n"), the end
    // of the input, or a termination signal. A last line without "\n" counts.
    Event Next(std::string& line);
    // True once a termination signal arrived (does not wait).
    bool Terminated();

private:
    int signalFd_ = -1;
    bool terminated_ = false;
    bool endOfInput_ = false;
    std::string pending_;
};

}  // namespace platform
