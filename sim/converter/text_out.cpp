// SPDX-License-Identifier: GPL-3.0-or-later
#include "text_out.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace sim {

// Formats text and numbers and hands the characters to put(), without printf or heap allocation
// here. BufferOut's put() fills a fixed buffer and counts what didn't fit. FileOut's put() gathers
// bytes that flush() writes out, opening the file only when there is something to write; what is
// still gathered reaches the file only through a flush() or close().
TextOut& TextOut::operator<<(const char* s)
{
    put(s, std::strlen(s));
    return *this;
}

TextOut& TextOut::dec(uint64_t v)
{
    char buf[20];
    size_t i = sizeof buf;
    // Digits fill the buffer from its end; testing after the first pass makes 0 print as "0".
    // Twenty places hold the largest 64-bit value.
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    put(buf + i, sizeof buf - i);
    return *this;
}

TextOut& TextOut::hex2(unsigned v)
{
    const char* digits = "0123456789ABCDEF";
    char buf[2] = {digits[(v >> 4) & 0xF], digits[v & 0xF]};
    put(buf, 2);
    return *this;
}

TextOut& TextOut::fixed(double v, int decimals)
{
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    // Halves to even, as printf rounds an exact tie.
    double scaled = std::nearbyint(v * (double)scale);
    // Tested after rounding, so -0.001 to 2 decimals prints "0.00" without a sign. Rounding first
    // also carries: 1.996 becomes 200, then "2.00".
    if (scaled < 0) {
        put("-", 1);
        scaled = -scaled;
    }
    uint64_t n = (uint64_t)scaled;
    dec(n / scale);
    if (decimals > 0) {
        char buf[20];
        uint64_t frac = n % scale;
        for (int i = decimals - 1; i >= 0; --i) {
            buf[i] = (char)('0' + frac % 10);
            frac /= 10;
        }
        put(".", 1);
        put(buf, (size_t)decimals);
    }
    return *this;
}

TextOut& TextOut::time(uint64_t ns)
{
    dec(ns / 1000000000u);
    char buf[10];
    buf[0] = '.';
    uint64_t frac = ns % 1000000000u;
    for (int i = 9; i >= 1; --i) {
        buf[i] = (char)('0' + frac % 10);
        frac /= 10;
    }
    put(buf, sizeof buf);
    return *this;
}

void BufferOut::put(const char* s, size_t n)
{
    size_t room = size_ - len_;
    size_t take = n < room ? n : room;
    std::memcpy(buf_ + len_, s, take);
    len_ += take;
    dropped_ += n - take;
}

const char* BufferOut::c_str()
{
    // When the buffer is full, the terminator overwrites its last character.
    buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
    return buf_;
}

void FileOut::setPath(const char* path)
{
    // Closing first sends gathered bytes to the old path. Only the pointer is kept, so the string
    // must outlive its use here.
    close();
    path_ = path && *path ? path : nullptr;
    opened_ = false;
}

void FileOut::put(const char* s, size_t n)
{
    if (!path_)
        return;
    while (n > 0) {
        if (len_ == sizeof buf_)
            flush();
        size_t take = n < sizeof buf_ - len_ ? n : sizeof buf_ - len_;
        std::memcpy(buf_ + len_, s, take);
        len_ += take;
        s += take;
        n -= take;
    }
}

void FileOut::flush()
{
    if (!path_ || len_ == 0)
        return;
    if (fd_ < 0) {
        // Straight to the kernel: an emulated machine's own open() and
        // write() stand in front of the C library's.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opened_ ? O_APPEND : O_TRUNC);
        fd_ = (int)syscall(SYS_openat, AT_FDCWD, path_, flags, 0666);
        if (fd_ < 0) {
            // A failed open discards the gathered bytes, so put() always finds room again.
            len_ = 0;
            return;
        }
        opened_ = true;
    }
    const char* p = buf_;
    size_t n = len_;
    while (n > 0) {
        long w = syscall(SYS_write, fd_, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        n -= (size_t)w;
    }
    len_ = 0;
}

// Keeps path_ and opened_, so later output reopens the file and appends.
void FileOut::close()
{
    flush();
    if (fd_ >= 0)
        syscall(SYS_close, fd_);
    fd_ = -1;
}

} // namespace sim
