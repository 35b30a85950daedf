// The approval page's query strings and form bodies. The input is an
// encoded text, a NUL and a field name.
#include "fuzz_support.hpp"
#include "gateway/approval/form.hpp"

using fuzzing::check;
using namespace tunnel;

namespace {

std::string percentEncoded(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pieces = fuzzing::splitAtNul(fuzzing::asText(data, size));
    const std::string& encoded = pieces[0];
    const std::string name = pieces.size() > 1 ? pieces[1] : "session";

    auto decoded = urlDecode(encoded);
    if (decoded) check(decoded->size() <= encoded.size(), "decoding never lengthens");
    check(urlDecode(percentEncoded(encoded)) == encoded, "every byte survives its escape");

    auto value = formValue(encoded, name);
    // A field put in front is the one found.
    check(formValue(percentEncoded(name) + "=" + percentEncoded(encoded) + "&" + encoded, name) == encoded,
          "the first field of a name wins");
    if (value) check(value->size() <= encoded.size(), "a value comes from the text");

    const Target target = splitTarget(encoded);
    check(target.path.find('?') == std::string_view::npos, "the path ends at the first question mark");
    return 0;
}
