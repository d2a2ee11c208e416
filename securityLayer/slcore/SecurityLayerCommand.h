// The command interface of the Security Layer engine and the factory that
// creates the command for a request kind. The processing loop drives a
// command through Init, Parse, (card preselection), Check, the access
// decision (Confirm or NotifyDenied), Work and Release, in that order; each
// operation after Init runs only when all earlier ones succeeded. Release and
// deletion always follow.
#pragma once

class RequestData;
class wxCloseEvent;

class iSecurityLayerCommand {
public:
    virtual ~iSecurityLayerCommand() = default;
    // Attaches the request record; the command keeps the pointer, not the record.
    virtual bool Init(int mode, RequestData* data) = 0;
    // Reads the request document into the command's request model.
    virtual bool Parse() = 0;
    // Tests the preconditions of the parsed request.
    virtual bool Check() = 0;
    // Executes: writes the response document into the record, or sets
    // errorCode and errorInfo on failure.
    virtual bool Work() = 0;
    // Frees the parsed request and any viewer or dialog still held.
    virtual bool Release() = 0;
    // Called by the access decision when it allows the request: none shows
    // nothing, info a notification, confirm and confirmWithSecret ask the
    // user. True means go on.
    virtual bool Confirm(int interaction) = 0;
    // Called by the access decision when it refuses the request. The result
    // is not used.
    virtual int NotifyDenied(int interaction) = 0;
    // Whether the card selection may also offer an empty token.
    virtual bool AllowEmptyCards() = 0;
};

// Shared bodies of the commands that attach the record in Init ("record
// variant": the mode is not kept) and need no parsing, checking or releasing.
class RecordCommand : public iSecurityLayerCommand {
public:
    bool Init(int mode, RequestData* data) override;
    bool Parse() override { return true; }
    bool Check() override { return true; }
    bool Release() override { return true; }
    bool AllowEmptyCards() override { return false; }

protected:
    RequestData* data = nullptr;
};

// Creates a new command, owned by the caller.
using CommandCreator = iSecurityLayerCommand* (*)();

// Enters the creator of a request kind into the factory's table; a later
// entry for the same kind replaces the earlier one, null removes it. The
// table starts with the engine's own commands (InfoboxAvailable,
// NullOperation, GetProperties); start-up adds those of the subsystems
// (the card commands and GetStatus), so that the engine never includes them.
void RegisterCommandCreator(int kind, CommandCreator creator);

// Creates the command of a request kind from the table, owned by the caller;
// null for kinds without a creator (the loop answers them with error 4011).
iSecurityLayerCommand* _CommandFactory(int kind);

// Window-close handler shared by dialogs and notification frames that simply
// close: the window destroys itself.
void CloseByDestroy(wxCloseEvent& event);
