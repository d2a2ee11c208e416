// What the request processors (the Security Layer engine and the remote card
// session engine) need of the main object: its shutdown flag. The main object
// in the application layer is an EngineHost; the engine sees nothing else of it.
#pragma once

class EngineHost {
public:
    // Shutdown has begun: the request worker takes no further request, and
    // the processing loop reads the flag between its steps.
    bool bShutdown = false;

protected:
    EngineHost() = default;
    ~EngineHost() = default;
};
