// SPDX-License-Identifier: GPL-3.0-or-later
// Text for the trace, the report and the converter's breach details, built
// without the heap or stdio, so that a signal handler can write them even
// when the signal landed inside the program's own malloc or printf: fixed
// buffers, the numbers formatted here, files written with the kernel's
// write(2).
#ifndef TEXT_OUT_H
#define TEXT_OUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class TextOut {
public:
    virtual void put(const char* s, size_t n) = 0;

    TextOut& operator<<(const char* s);
    TextOut& operator<<(char c) { return put(&c, 1), *this; }
    TextOut& dec(uint64_t v);
    TextOut& hex2(unsigned v);              // two upper-case digits
    TextOut& fixed(double v, int decimals); // as printf's %.Nf
    TextOut& time(uint64_t ns);             // seconds, "12.000345678"

protected:
    ~TextOut() = default;
};

// Into a string: the test back door's texts (never in a signal handler).
class StringOut final : public TextOut {
public:
    void put(const char* s, size_t n) override { text.append(s, n); }
    std::string text;
};

// Into a buffer of fixed size; what does not fit is dropped and counted.
class BufferOut final : public TextOut {
public:
    BufferOut(char* buf, size_t size) : buf_(buf), size_(size) {}
    void put(const char* s, size_t n) override;
    const char* data() const { return buf_; }
    size_t size() const { return len_; }
    size_t dropped() const { return dropped_; }
    void clear() { len_ = dropped_ = 0; }
    const char* c_str(); // the text so far, terminated (in place of its last byte if full)

private:
    char* buf_;
    size_t size_;
    size_t len_ = 0, dropped_ = 0;
};

// Into a file, through a buffer of its own. The file is opened at the first
// write: created or truncated the first time, appended to after a close.
class FileOut final : public TextOut {
public:
    void setPath(const char* path); // the string must outlive the file
    void put(const char* s, size_t n) override;
    void flush();
    void close(); // flush, and close the file until the next write

private:
    const char* path_ = nullptr;
    int fd_ = -1;
    bool opened_ = false; // written before: append
    size_t len_ = 0;
    char buf_[32768];
};

} // namespace sim

#endif
