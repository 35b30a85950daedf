/*
 * Holds the fixed table that pairs command-line options with the subdomain, the token and the
 * exact REGISTER line they must lead to. The table is built on the first call, and later calls
 * return a reference to the same one.
 */
#include "support/register_lines.hpp"

namespace testing_support {

const std::vector<RegisterCase>& registerCases()
{
    // An empty token leaves out " token=" altogether, while an empty subdomain keeps its place:
    // "-subdomain=" with "-token t" gives "REGISTER", two spaces, then "token=t". "random" stands
    // only where no subdomain option was given.
    static const std::vector<RegisterCase> cases = {
        {"Defaults", {}, {}, "random", "", "REGISTER random\n"},
        {"Subdomain", {"-subdomain", "quiet-lake"}, {}, "quiet-lake", "", "REGISTER quiet-lake\n"},
        {"Token", {"-token", "tvt_abc123"}, {}, "random", "tvt_abc123", "REGISTER random token=tvt_abc123\n"},
        {"TokenWithEquals", {"--token=tvt_abcde"}, {}, "random", "tvt_abcde", "REGISTER random token=tvt_abcde\n"},
        {"SubdomainAndToken", {"--subdomain=app", "-token=t0k"}, {}, "app", "t0k", "REGISTER app token=t0k\n"},
        {"CustomSubdomainWithToken", {"-subdomain", "test-app", "-token", "t"}, {}, "test-app", "t",
         "REGISTER test-app token=t\n"},
        {"EmptyToken", {"-token="}, {}, "random", "", "REGISTER random\n"},
        {"EmptySubdomain", {"-subdomain="}, {}, "", "", "REGISTER \n"},
        {"EmptySubdomainAndToken", {"-subdomain=", "-token", "t"}, {}, "", "t", "REGISTER  token=t\n"},
        {"ValuesVerbatim", {"-subdomain", "a b", "-token", "x=y z\r"}, {}, "a b", "x=y z\r",
         "REGISTER a b token=x=y z\r\n"},
        {"SubdomainTwiceLastWins", {"-subdomain", "one", "-subdomain=two"}, {}, "two", "", "REGISTER two\n"},
        {"SubdomainLooksLikeAnOption", {"-subdomain", "-token"}, {}, "-token", "", "REGISTER -token\n"},
        {"TokenAfterThePortIsIgnored", {}, {"-token", "x", "extra"}, "random", "", "REGISTER random\n"},
        {"PortAfterDoubleDash", {"-subdomain", "app", "--"}, {"-h"}, "app", "", "REGISTER app\n"},
    };
    return cases;
}

}  // namespace testing_support
