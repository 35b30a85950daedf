// Lines as the gateway or a local server could send them: trimming and
// keyword recognition.
#include "fuzz_support.hpp"
#include "shared/trim.hpp"
#include "tunnel/protocol.hpp"

using fuzzing::check;

namespace {

// True when `text` is nothing but well-formed white-space characters.
bool onlyWhiteSpace(std::string_view text)
{
    while (!text.empty()) {
        const fuzzing::Sequence s = fuzzing::wellFormed(text);
        if (s.length == 0 || !tunnel::isWhiteSpace(s.value)) return false;
        text.remove_prefix(s.length);
    }
    return true;
}

// The line trimmed by decoding from the front only: runs of white space
// at either end are removed, anything ill-formed stops the trim.
std::string_view referenceTrim(std::string_view line)
{
    std::size_t begin = 0, end = 0, at = 0;
    bool seenOther = false;
    while (at < line.size()) {
        const fuzzing::Sequence s = fuzzing::wellFormed(line.substr(at));
        const std::size_t length = s.length ? s.length : 1;
        const bool space = s.length != 0 && tunnel::isWhiteSpace(s.value);
        if (!space) {
            if (!seenOther) begin = at;
            seenOther = true;
            end = at + length;
        }
        at += length;
    }
    return seenOther ? line.substr(begin, end - begin) : line.substr(line.size());
}

void checkKeyword(std::string_view trimmed, std::string_view keyword)
{
    const auto argument = tunnel::keywordArgument(trimmed, keyword);
    check(argument.has_value() == trimmed.starts_with(keyword), "recognised exactly when the line starts with it");
    if (!argument) return;
    check(argument->data() == trimmed.data() + keyword.size() && argument->size() == trimmed.size() - keyword.size(),
          "the argument is the rest of the line, unchanged");
    check(!argument->empty(), "a trimmed line leaves no empty argument");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(fuzzing::asText(data, size));  // owned, so ASan sees the exact bounds
    const std::string_view trimmed = tunnel::trimmedLine(line);

    check(trimmed.data() >= line.data() && trimmed.data() + trimmed.size() <= line.data() + line.size(),
          "the trimmed line is a view into the line");
    const std::size_t front = static_cast<std::size_t>(trimmed.data() - line.data());
    const std::size_t back = line.size() - front - trimmed.size();
    check(onlyWhiteSpace(std::string_view(line).substr(0, front)), "only white space is removed in front");
    check(onlyWhiteSpace(std::string_view(line).substr(line.size() - back)), "only white space is removed behind");
    const std::string_view again = tunnel::trimmedLine(trimmed);
    check(again.data() == trimmed.data() && again.size() == trimmed.size(), "trimming twice changes nothing");
    check(trimmed == referenceTrim(line), "the same as trimming by decoding from the front");

    for (auto keyword : {tunnel::pendingAuthKeyword, tunnel::successKeyword, tunnel::openKeyword,
                         tunnel::registerKeyword, tunnel::dataKeyword})
        checkKeyword(trimmed, keyword);
    check(tunnel::pendingAuthSession(trimmed) == tunnel::keywordArgument(trimmed, tunnel::pendingAuthKeyword),
          "PENDING_AUTH session");
    check(tunnel::successSubdomain(trimmed) == tunnel::keywordArgument(trimmed, tunnel::successKeyword),
          "SUCCESS subdomain");
    check(tunnel::openConnectionId(trimmed) == tunnel::keywordArgument(trimmed, tunnel::openKeyword),
          "OPEN connection id");

    // A connection id that trimming leaves whole at its end comes back
    // unchanged from the line the gateway would send, and goes out in DATA.
    if (!trimmed.empty() && back == 0) {
        const std::string sent = "OPEN " + line + "\r\n";
        const auto id = tunnel::openConnectionId(tunnel::trimmedLine(sent));
        check(id && *id == line, "an OPEN line gives back its connection id");
        check(tunnel::buildDataLine(*id) == "DATA " + line + "\n", "DATA carries the id verbatim");
    }
    return 0;
}
