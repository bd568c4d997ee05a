#pragma once
// Table rows print as their name in test output, not as a dump of their bytes. GoogleTest finds
// PrintTo by argument-dependent lookup: rows declared in brivan::test get it as they are; a file
// whose rows live elsewhere declares `using brivan::test::PrintTo;` in the rows' namespace.

#include <ostream>
#include <string>

namespace brivan::test {

template <typename Row>
requires requires(const Row& r) {
    std::string(r.name);
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

} // namespace brivan::test
