// Test data: bytes compressed as one gzip stream.
#pragma once

#include <string>
#include <string_view>

namespace lf::test {

std::string gzip(std::string_view data);

}  // namespace lf::test
