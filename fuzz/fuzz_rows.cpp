// Request rows built from what public clients and the local server send:
// nothing that could steer the terminal gets through, and the columns keep
// their widths.
//
// Input: [pad width][request line] NUL [status line] NUL [method] NUL [path] NUL [status text]
#include <array>

#include "fuzz_support.hpp"
#include "shared/escape.hpp"
#include "shared/trim.hpp"
#include "tunnel/bridge.hpp"
#include "tunnel/dashboard.hpp"

using fuzzing::check;
using namespace tunnel;

namespace {

constexpr std::array<std::string_view, 11> knownSequences = {
    color::reset, color::red,  color::green, color::yellow,     color::magenta,    color::cyan,
    color::cyanUnderlined, color::white, color::grey, color::brightWhite, color::clearScreen,
};

std::size_t knownSequenceAt(std::string_view text)
{
    for (auto sequence : knownSequences)
        if (text.starts_with(sequence)) return sequence.size();
    return 0;
}

// No control character, DEL or C1 control (encoded, or as a lone byte that
// an 8-bit terminal would take for one) outside the row's own colour codes
// and its final line feed.
void checkTerminalSafe(std::string_view row, bool endsWithLineFeed)
{
    for (std::size_t at = 0; at < row.size();) {
        const auto byte = static_cast<unsigned char>(row[at]);
        if (byte == 0x1B) {
            const std::size_t length = knownSequenceAt(row.substr(at));
            check(length != 0, "an escape byte only starts a known colour code");
            at += length;
            continue;
        }
        if (byte < 0x20) {
            check(endsWithLineFeed && byte == '\n' && at == row.size() - 1, "no control byte but the final line feed");
            ++at;
            continue;
        }
        check(byte != 0x7F, "no DEL");
        const fuzzing::Sequence s = fuzzing::wellFormed(row.substr(at));
        if (s.length == 0) {
            check(byte < 0x80 || byte > 0x9F, "no lone C1 byte");
            ++at;
        } else {
            check(s.value < 0x80 || s.value > 0x9F, "no encoded C1 control");
            at += s.length;
        }
    }
}

// The row with its colour codes taken out: what the developer reads.
std::string visibleText(std::string_view row)
{
    std::string out;
    for (std::size_t at = 0; at < row.size();) {
        const std::size_t length = row[at] == '\033' ? knownSequenceAt(row.substr(at)) : 0;
        if (length == 0) out += row[at++];
        else at += length;
    }
    return out;
}

void checkPadded(std::string_view text, std::size_t width)
{
    const std::string padded = padRight(text, width);
    const std::size_t before = fuzzing::codePoints(text);
    check(padded.starts_with(text), "padding keeps the text whole");
    check(padded.find_first_not_of(' ', text.size()) == std::string::npos, "padding is spaces");
    const std::size_t after = fuzzing::codePoints(padded);
    check(after >= width, "a padded field fills its width");
    check(before >= width ? padded.size() == text.size() : after == width, "a shorter text is filled to the width");
}

void checkRow(std::string_view method, std::string_view path, std::string_view status)
{
    const std::string row = requestRow(method, path, status);
    checkTerminalSafe(row, true);
    const std::string safeMethod = rowSafe(method), safePath = rowSafe(path), safeStatus = rowSafe(status);
    check(visibleText(row) == padRight(safeMethod, 7) + " " + padRight(safePath, 40) + " " + safeStatus + "\n",
          "the row reads method, path and status in their columns");
    check(row.starts_with(color::green) && row.ends_with(std::string(color::reset) + "\n"),
          "the row starts green and ends reset");
}

void checkSafe(std::string_view text)
{
    const std::string safe = terminalSafe(text);
    checkTerminalSafe(safe, false);
    check(terminalSafe(safe) == safe, "safe text stays as it is");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return -1;
    const std::size_t width = data[0] % 64;
    std::vector<std::string> pieces = fuzzing::splitAtNul(fuzzing::asText(data + 1, size - 1));
    pieces.resize(std::max<std::size_t>(pieces.size(), 5));
    const std::string& requestLine = pieces[0];
    const std::string& statusLine = pieces[1];

    // The row as a bridge makes it from the two first lines.
    const RequestFields fields = requestFields(requestLine);
    const std::string status = statusText(statusLine);
    checkRow(fields.method, fields.path, status);
    const std::string_view trimmedRequest = trimmedLine(requestLine);
    if (fields.method != "GET" || fields.path != "/") {
        const std::string start = fields.method + " " + fields.path;
        check(fields.method.find(' ') == std::string::npos && fields.path.find(' ') == std::string::npos,
              "method and path are single fields");
        check(trimmedRequest.starts_with(start) &&
                  (trimmedRequest.size() == start.size() || trimmedRequest[start.size()] == ' '),
              "method and path are the request line's first two fields");
    }
    const std::string_view trimmedStatus = trimmedLine(statusLine);
    if (trimmedStatus.find(' ') == std::string_view::npos) {
        check(status == "---", "a status line of one field shows ---");
    } else {
        check(trimmedStatus.ends_with(status) && trimmedStatus[trimmedStatus.size() - status.size() - 1] == ' ' &&
                  trimmedStatus.find(' ') == trimmedStatus.size() - status.size() - 1,
              "the status text is everything after the first field");
    }

    // Any method, path and status at all.
    checkRow(pieces[2], pieces[3], pieces[4]);
    for (const auto& piece : pieces) {
        checkSafe(piece);
        checkPadded(piece, width);
    }
    return 0;
}
