#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin::osmera {

/// The UTF-8 text of an HTML named character reference, its name given without '&' and ';'
/// ("copy" gives "©"); empty for an unknown name. Names are case-sensitive. Thread-safe.
std::string_view namedReferenceText(std::string_view name);

/// The number of names in the table.
std::size_t namedReferenceCount();

}  // namespace tavrin::osmera
