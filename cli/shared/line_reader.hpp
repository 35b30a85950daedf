// A buffered reader over one connection. Once a connection has a line
// reader, every later read of it goes through the reader: it may already
// hold bytes beyond the line it returned.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "shared/asio_compat.hpp"
#include "shared/stream.hpp"

namespace tunnel {

inline constexpr std::size_t lineReaderBufferSize = 4096;

struct LineReader {
    Stream* stream;
    // Allocated by the first read and released once the held bytes have
    // been handed on, so an idle connection costs no buffer.
    std::unique_ptr<char[]> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct LineRead {
    std::error_code ec;  // asio::error::eof when the stream ended first
    std::string line;    // with its line feed; empty on error
    bool complete = true;  // false when `limit` bytes came without a line feed
};

// Reads up to and including the next line feed, however long the line is.
// Bytes that arrive before the end of the stream without a line feed count
// as an error. With a limit, at most `limit` bytes are taken: if no line
// feed has come by then, they are returned with `complete` false.
Task<LineRead> readLine(LineReader& reader, std::size_t limit = std::string::npos);

// What the reader holds beyond the lines it returned.
std::string_view heldBytes(const LineReader& reader);

// Gives the buffer back once the held bytes have been used.
void releaseBuffer(LineReader& reader);

// When the reader holds nothing, reads what the connection has into it
// (at least one byte); the read's error otherwise. With `waitFirst` it
// waits for the connection to be readable before it reads: right after
// its bytes were used up the connection is most likely drained, and a
// read would find nothing; a fresh connection's first bytes have usually
// come already.
enum class FillWait { waitFirst, readFirst };
Task<std::error_code> fillReader(LineReader& reader, FillWait wait = FillWait::waitFirst);

// Drops the first `count` held bytes, which the caller has used; an empty
// reader gives its buffer back.
void consumeHeld(LineReader& reader, std::size_t count);

}  // namespace tunnel
