#pragma once
// The disk critical-error hook that DOS gave the DOS version of this utility.
//
// A file transfer of the platform layer that fails with a device error calls the registered
// handler before it reports the failure. The handler gets a DOS critical-error code and answers:
//   0  ignore: the failure is returned to the caller (never reported as success),
//   1  retry: the operation is tried again (and may call the handler again),
//   2  abort: the program ends with exit status 2: the file layer throws the FatalStop of
//      platform/fatal.h (status 2, no message), and main gives the terminal back and ends.
// With no handler registered the failure simply returns. The file library and the screen
// library never include each other: the application registers the screen's prompt here. The
// hook is one for the whole process (as it was under DOS): the program sets it before any
// thread uses the files. It is called on the thread whose call failed, so a handler that
// draws on the screen (the program's prompt) suits a program that uses the files from its
// main thread only.

enum CriticalCode : int {
    kCritWriteProtected = 0,
    kCritDriveNotReady = 2,
    kCritWriteFault = 10,
    kCritReadFault = 11,
    kCritGeneralFailure = 12,
};

enum CriticalAnswer : int { kCritIgnore = 0, kCritRetry = 1, kCritAbort = 2 };

using CriticalHandler = int (*)(int code);

// Registers (or, with nullptr, removes) the handler; returns the one it replaces.
CriticalHandler set_critical_handler(CriticalHandler handler);
CriticalHandler critical_handler();
