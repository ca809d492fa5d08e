#pragma once
// Fatal stops. A layer that cannot go on (the file library's page stack is full, the screen
// library has no memory, the terminal is gone, the operator chose Abort at a disk error) does
// not end the program itself: it throws a FatalStop, and only the program's main catches it.
// main gives the terminal back, writes the message to the stream named and ends the program
// with the status. Nothing below main catches it, and it deliberately is no std::exception, so
// that no handler for ordinary errors can swallow it by accident. A thread that runs library
// calls of its own catches it at its top and ends as it sees fit.
#include <string>
#include <utility>

struct FatalStop {
    enum class Stream { Error, Output };
    int status;           // the program's exit status
    std::string message;  // written as it stands (line ends included); may be empty
    Stream stream = Stream::Error;
};

[[noreturn]] inline void fatal_stop(int status, std::string message = {},
                                    FatalStop::Stream stream = FatalStop::Stream::Error) {
    throw FatalStop{status, std::move(message), stream};
}
