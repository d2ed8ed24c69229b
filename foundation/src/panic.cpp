// Raising a panic: report it on standard error in one write, then unwind.
#include "zun_foundation/panic.hpp"

#include <cstring>
#include <unistd.h>

#include "zun_foundation/text.hpp"
#include "zun_memory/host_allocator.hpp"
#include "zun_memory/memory.hpp"

namespace zun {

// The exception owns a byte-for-byte copy of the message, without a terminator, so the caller's
// view need not outlive the unwinding.
Panic::Panic(std::string_view message)
    : text_(static_cast<char *>(memory::allocate_or_fail(message.size(), 1))), length_(message.size()) {
  std::memcpy(text_, message.data(), message.size());
}

// Emptying the source matters: its destructor still runs, and would otherwise release the buffer
// this object now owns.
Panic::Panic(Panic &&other) noexcept : text_(other.text_), length_(other.length_) {
  other.text_ = nullptr;
  other.length_ = 0;
}

Panic::~Panic() { memory::release(text_, length_, 1); }

namespace {

void write_all(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // taken.
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0)
      return; // nowhere to report to; the panic goes on regardless
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

} // namespace

void panic(std::string_view message, std::source_location where) {
  {
    // The inner scope frees the report before the throw, where Panic allocates its own copy.
    host_string report("panic at ");
    report.append(where.file_name());
    report.append(":");
    append_decimal(report, where.line());
    report.append(":");
    append_decimal(report, where.column());
    report.append(": ");
    report.append(message.data(), message.size());
    report.append("\n");
    write_all(2, report.data(), report.size());
  }
  throw Panic(message);
}

} // namespace zun
