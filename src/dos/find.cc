#include "dos/find.h"

#include <algorithm>
#include <cstring>

namespace dos {

void Listing::add(std::string_view name, uint8_t attrib) {
  // Eight bytes at once, read as a big-endian number: their order is the bytes' order.
  unsigned char b[8] = {};
  std::memcpy(b, name.data(), std::min<size_t>(name.size(), 8));
  uint64_t head = 0;
  for (unsigned char c : b) head = head << 8 | c;
  items.push_back(
      {head, static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), attrib});
  names.append(name);
}

void Listing::sort() {
  std::sort(items.begin(), items.end(), [&](const Item& x, const Item& y) {
    if (x.head != y.head) return x.head < y.head;  // no name holds a NUL: padding sorts first
    return name(x) < name(y);
  });
}

int64_t step_of(int64_t t) {
  int64_t step = 1;
  while (step < 1'000'000'000 && t % (step * 10) == 0) step *= 10;
  if (step == 1'000'000'000 && t % 2'000'000'000 == 0) step *= 2;
  return step;
}

}  // namespace dos
