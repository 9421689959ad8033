#pragma once
// Secrets and identifiers from the kernel's random source (getrandom). Throws system error text in
// the unlikely case the kernel refuses.

#include <cstddef>
#include <string>

namespace zezido::host {

void fillRandom(unsigned char* data, std::size_t size);
std::string randomHex(std::size_t byteCount);  // 2 * byteCount lower-case hex digits
std::string newUuidV4();                        // canonical lower-case, hyphenated, 36 characters

}  // namespace zezido::host
