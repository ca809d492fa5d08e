#pragma once
// A stream buffer that hands on what is written a whole line at a time (and whatever is
// flushed): the lines of a set worked on beside others, and of a run whose progress line shares
// the terminal, each arrive whole where they go.
#include <algorithm>
#include <streambuf>
#include <string>

class LineBuf : public std::streambuf {
protected:
    // Gets the text gathered: one or more whole lines, or what a flush found. A derived class
    // calls push() in its destructor, so that a last line without its end goes on too.
    virtual void deliver(const std::string& text) = 0;

    void push() {
        if (pending_.empty()) return;
        deliver(pending_);
        pending_.clear();
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_ += traits_type::to_char_type(c);
        if (c == '\n') push();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<size_t>(n));
        if (std::find(s, s + n, '\n') != s + n) push();
        return n;
    }
    int sync() override {
        push();
        return 0;
    }

private:
    std::string pending_;
};
