// Table-driven tests: every row of a table has a `name`, which names the
// generated test and stands for the row in failure messages. A test file
// brings PrintTo in with `using testing_support::PrintTo;` inside its own
// namespace, where argument-dependent lookup finds it for its rows.
#pragma once

#include <ostream>
#include <string>

namespace testing_support {

template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// For INSTANTIATE_TEST_SUITE_P: the row's name as the test's name.
struct CaseName {
    template <class Info>
    std::string operator()(const Info& info) const
    {
        return std::string(info.param.name);
    }
};

}  // namespace testing_support
